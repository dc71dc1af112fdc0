#include "hv/agent/run.hpp"

#include <cstdlib>
#include <string_view>

#include "hv/text.hpp"

namespace hv::agent {
namespace {

// Unset, empty or not UTF-8: none.
std::optional<std::string_view> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !hv::is_utf8(v)) return std::nullopt;
    return std::string_view(v);
}

}  // namespace

AgentIdentity read_agent_identity() {
    AgentIdentity identity;
    if (auto role = env_text("HV_AGENT_ROLE")) identity.role = proto::agent_role_from_str(*role);
    if (auto version = env_text("HV_AGENT_VERSION")) {
        if (auto v = proto::release_version_from_str(*version)) identity.version = std::move(*v);
    }
    if (auto note = env_text("HV_AGENT_NOTE")) identity.note = std::string(*note);
    return identity;
}

}  // namespace hv::agent
