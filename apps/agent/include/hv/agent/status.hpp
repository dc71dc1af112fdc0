#pragma once
// What a request on the agent pipe does: the status for any client the pipe admits, changes
// only for the launcher the agent watches, in a trusted folder, with a launcher seat.
#include <cstdint>

#include "hv/agent/run.hpp"
#include "hv/proto/agent_pipe.hpp"
#include "hv/proto/agent_status.hpp"

namespace hv::agent {

using proto::read_agent_ask;

// Runs on the pipe thread, one request at a time; `client_pid` is 0 when unknown.
proto::AgentAnswer answer_agent_ask(AgentShared& shared, const proto::AgentAsk& ask, std::uint32_t client_pid);

// The status answer's record, read anew from the shared state and hv-boot's slots.
proto::AgentStatus agent_status(AgentShared& shared, std::uint32_t client_pid);

}  // namespace hv::agent
