#pragma once
// Which build of a seat to start: the trial while it is young and verifies, else current,
// else a release previous, else the bundled build. hv-boot chooses agent builds and hv-agent
// launcher builds by the same rules; only how a release is verified differs.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "hv/proto/agent_status.hpp"
#include "hv/slots/records.hpp"

namespace hv::slots {

using proto::AgentRole;

struct SlotChoice {
    AgentRole role = AgentRole::Bundled;
    AppSlot slot = AppSlot(AppSlotBundled{});
    std::optional<std::string> note;  // why a preferred build was passed over
    friend bool operator==(const SlotChoice&, const SlotChoice&) = default;
};

using BarredVersions = std::set<std::string>;
// The verifier's text for a stored release that may not be started, none when it may.
using ReleaseCheck = std::function<std::optional<std::string>(const ReleaseVersion&)>;

// A trial is started at most this many times before it is given up.
inline constexpr std::uint32_t trial_launch_limit = 3;

// None for a slot that may be started: bundled always; an unknown kind, a barred release or
// one the verifier refuses gives the reason.
std::optional<std::string> slot_problem(const BarredVersions& barred, const ReleaseCheck& verify, const AppSlot& slot);
// May count a trial launch or revert the trial (without a log line); the caller saves.
SlotChoice choose_slot(Slots& slots, const BarredVersions& barred, const ReleaseCheck& verify, std::int64_t now);

}  // namespace hv::slots
