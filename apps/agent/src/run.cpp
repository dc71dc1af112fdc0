/*
 * Gathers what the service needs at its start: an identity read from the environment, the
 * AgentShared object that the pipe answers are made from, and the access string for the pipe.
 * Identity values that are missing or do not parse are passed over without an error.
 */
#include "hv/agent/run.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "hv/agent/machine.hpp"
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
        // A version that does not parse leaves the field as it was, just like an unset variable.
        if (auto v = proto::release_version_from_str(*version)) identity.version = std::move(*v);
    }
    if (auto note = env_text("HV_AGENT_NOTE")) identity.note = std::string(*note);
    return identity;
}

std::shared_ptr<AgentShared> new_agent_shared(std::filesystem::path agent_dir, AgentIdentity identity,
                                              std::optional<std::string> untrusted) {
    auto shared = std::make_shared<AgentShared>();
    shared->agent_dir = std::move(agent_dir);
    shared->identity = std::move(identity);
    shared->untrusted = std::move(untrusted);
    return shared;
}

void attach_launcher_seat(AgentShared& shared, std::shared_ptr<SharedLauncherSeat> seat) {
    shared.seat = std::move(seat);
}

// Replaces the whole list under the lock; earlier drift is not kept or merged.
void publish_drift(AgentShared& shared, const std::vector<Reverted>& reverts) { *shared.drift.lock() = reverts; }

Result<std::string> agent_pipe_sddl(std::string_view sid) {
    // The SID is pasted into the string as text, so it is checked first: a stray parenthesis would
    // change the access list.
    if (!sid_is_valid(sid)) return fail(fmt::format("계정의 SID 가 이상하다: {}", sid));
    // The list is protected from inheritance (P). SYSTEM gets full access, the given account only
    // generic read and write, and nobody else has an entry.
    return fmt::format("D:P(A;;GA;;;SY)(A;;GRGW;;;{})", sid);
}

}  // namespace hv::agent
