#pragma once
// The default run: the service agent that hv-boot starts without arguments.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/agent/launcher_slots.hpp"
#include "hv/agent/settings.hpp"
#include "hv/agent/tries.hpp"
#include "hv/async/locked.hpp"
#include "hv/error.hpp"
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

// What the service loop and the pipe thread share for the life of the process. The folder,
// identity and untrusted reason are fixed; each of the rest has its own lock or is atomic,
// and no one holds two of those locks at once except a status request, in its fixed order.
struct AgentShared {
    std::filesystem::path agent_dir;
    AgentIdentity identity;
    std::optional<std::string> untrusted;  // why the agent folder is not trusted
    std::shared_ptr<std::atomic<bool>> pipe_open = std::make_shared<std::atomic<bool>>(false);
    async::Locked<std::vector<Reverted>> drift;
    async::Locked<std::optional<proto::ConsoleReturn>> console_return;
    // None in the untrusted mode; attached before the pipe thread starts, never replaced after.
    std::shared_ptr<SharedLauncherSeat> seat;
    std::atomic<bool> launcher_seen{false};
    // The copy and its time limit of the try workers; tests give their own.
    TrySeams try_seams;
};

std::shared_ptr<AgentShared> new_agent_shared(std::filesystem::path agent_dir, AgentIdentity identity,
                                              std::optional<std::string> untrusted);
void attach_launcher_seat(AgentShared& shared, std::shared_ptr<SharedLauncherSeat> seat);
// Replaces the drift list with the state's reverts.
void publish_drift(AgentShared& shared, const std::vector<Reverted>& reverts);

// The pipe's access rule: the local system and the kiosk account; a SID not of the form
// "S-1-" and digits and hyphens is refused.
Result<std::string> agent_pipe_sddl(std::string_view sid);
// For an agent folder that is not trusted: the local system and the interactive users.
inline constexpr std::string_view untrusted_pipe_sddl = "D:P(A;;GA;;;SY)(A;;GRGW;;;IU)";

}  // namespace hv::agent
