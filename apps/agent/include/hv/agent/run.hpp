#pragma once
// The default run: the service agent that hv-boot starts without arguments.
#include <optional>
#include <string>

#include "hv/proto/agent_status.hpp"
#include "hv/proto/identity.hpp"

namespace hv::agent {

// Who hv-boot says this build is. A value that does not read is taken as not given, without
// a message: a build started by hand has none of them.
struct AgentIdentity {
    std::optional<proto::ReleaseVersion> version;  // HV_AGENT_VERSION
    std::optional<std::string> note;               // HV_AGENT_NOTE
    std::optional<proto::AgentRole> role;          // HV_AGENT_ROLE
    friend bool operator==(const AgentIdentity&, const AgentIdentity&) = default;
};

AgentIdentity read_agent_identity();

}  // namespace hv::agent
