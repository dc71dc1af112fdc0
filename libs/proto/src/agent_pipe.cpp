/*
 * Converts the agent pipe's ask and answer messages to JSON text and back; both readers share one
 * nesting limit of 128, while the encoders take no options.
 */
#include "hv/proto/agent_pipe.hpp"

namespace hv::proto {
namespace {

constexpr json::ParseOptions pipe_options{.max_depth = 128};

}  // namespace

std::string encode_agent_ask(const AgentAsk& ask) { return json::encode(ask); }
std::string encode_agent_answer(const AgentAnswer& answer) { return json::encode(answer); }

Result<AgentAsk> read_agent_ask(std::string_view text) { return json::decode<AgentAsk>(text, pipe_options); }
Result<AgentAnswer> read_agent_answer(std::string_view text) { return json::decode<AgentAnswer>(text, pipe_options); }

}  // namespace hv::proto
