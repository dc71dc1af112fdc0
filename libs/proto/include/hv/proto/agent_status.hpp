#pragma once
// The session agent's status as the launcher forwards it in its report: whether the agent
// answered, its own slot and trials, the launcher slots it keeps, settings it set again and
// its returns of the kiosk session to the console. The same records serve the agent pipe,
// the server and the operator tools.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hv/json/codec.hpp"
#include "hv/proto/app_slot.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/identity_json.hpp"

namespace hv::proto {

// The slot a build was started from.
enum class AgentRole { Trial, Current, Previous, Bundled, Unknown };
HV_NAMES(AgentRole, "trial", "current", "previous", "bundled", "unknown");
// A role named exactly, letter case included; Unknown is the readers' catch-all, never a name.
std::optional<AgentRole> agent_role_from_str(std::string_view text);

enum class TrialResult { Confirmed, Reverted, Unknown };
HV_NAMES(TrialResult, "confirmed", "reverted", "unknown");

// How the trial of a new launcher or agent build ended.
struct TrialOutcome {
    ReleaseVersion version;
    TrialResult result{};
    std::optional<std::string> detail;
    std::int64_t at = 0;
    friend bool operator==(const TrialOutcome&, const TrialOutcome&) = default;
};
HV_RECORD(TrialOutcome, "TrialOutcome", HV_FIELD(version), HV_FIELD(result), HV_FIELD(detail, hv::json::defaulted),
          HV_FIELD(at));

// A trial request that was refused.
struct TrialRefusal {
    ReleaseVersion version;
    std::string detail;
    std::int64_t at = 0;
    friend bool operator==(const TrialRefusal&, const TrialRefusal&) = default;
};
HV_RECORD(TrialRefusal, "TrialRefusal", HV_FIELD(version), HV_FIELD(detail), HV_FIELD(at));

// One lockdown setting the agent found changed and set again.
struct Drift {
    std::string setting;
    std::uint64_t count = 0;
    friend bool operator==(const Drift&, const Drift&) = default;
};
HV_RECORD(Drift, "Drift", HV_FIELD(setting), HV_FIELD(count));

// The agent's last return of the kiosk session to the console after a remote desktop session.
struct ConsoleReturn {
    std::int64_t at = 0;
    std::uint32_t session = 0;
    std::uint32_t attempt = 0;
    std::optional<std::string> error;  // absent when the return succeeded
    friend bool operator==(const ConsoleReturn&, const ConsoleReturn&) = default;
};
HV_RECORD(ConsoleReturn, "ConsoleReturn", HV_FIELD(at), HV_FIELD(session), HV_FIELD(attempt),
          HV_FIELD(error, hv::json::defaulted));

// The launcher that runs now.
struct RunningLauncher {
    AgentRole role{};
    AppSlot slot;
    std::optional<std::string> note;
    friend bool operator==(const RunningLauncher&, const RunningLauncher&) = default;
};
HV_RECORD(RunningLauncher, "RunningLauncher", HV_FIELD(role), HV_FIELD(slot), HV_FIELD(note, hv::json::defaulted));

// The launcher builds the agent keeps. Every member may be missing; `current` is then the
// build installed with the programs.
struct LauncherSeat {
    AppSlot current = AppSlot(AppSlotBundled{});
    std::optional<AppSlot> previous;
    std::optional<ReleaseVersion> trial;
    std::optional<TrialOutcome> last_trial;
    std::optional<TrialRefusal> refused;
    std::optional<ReleaseVersion> staging;
    std::optional<RunningLauncher> running;
    friend bool operator==(const LauncherSeat&, const LauncherSeat&) = default;
};
HV_RECORD(LauncherSeat, "LauncherSeat", HV_FIELD(current, hv::json::defaulted), HV_FIELD(previous, hv::json::defaulted),
          HV_FIELD(trial, hv::json::defaulted), HV_FIELD(last_trial, hv::json::defaulted),
          HV_FIELD(refused, hv::json::defaulted), HV_FIELD(staging, hv::json::defaulted),
          HV_FIELD(running, hv::json::defaulted));

// The agent's own state, answered on the agent pipe.
struct AgentStatus {
    std::string agent_version;  // not a release version: any text
    std::optional<ReleaseVersion> release;
    std::optional<AgentRole> role;
    std::optional<std::string> note;
    std::optional<ReleaseVersion> trial;
    std::optional<TrialOutcome> last_trial;
    std::optional<TrialRefusal> refused;
    std::optional<std::string> slot_problem;
    std::vector<Drift> drift;
    std::optional<std::string> untrusted;
    std::optional<LauncherSeat> launcher;
    std::optional<ReleaseVersion> agent_staging;
    std::optional<TrialRefusal> agent_refused;
    std::optional<ConsoleReturn> console_return;
    friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};
HV_RECORD(AgentStatus, "AgentStatus", HV_FIELD(agent_version), HV_FIELD(release, hv::json::defaulted),
          HV_FIELD(role, hv::json::defaulted), HV_FIELD(note, hv::json::defaulted),
          HV_FIELD(trial, hv::json::defaulted), HV_FIELD(last_trial, hv::json::defaulted),
          HV_FIELD(refused, hv::json::defaulted), HV_FIELD(slot_problem, hv::json::defaulted),
          HV_FIELD(drift, hv::json::defaulted), HV_FIELD(untrusted, hv::json::defaulted),
          HV_FIELD(launcher, hv::json::defaulted), HV_FIELD(agent_staging, hv::json::defaulted),
          HV_FIELD(agent_refused, hv::json::defaulted), HV_FIELD(console_return, hv::json::defaulted));

// The launcher's text of why it has no status from the agent.
struct Unanswered {
    std::string reason;
    friend bool operator==(const Unanswered&, const Unanswered&) = default;
};
HV_VARIANT_RECORD(Unanswered, "AgentReport::Unanswered", HV_FIELD(reason));

// Whether the agent answered: its status inline beside `state`, or the reason it did not.
struct AgentReport : std::variant<AgentStatus, Unanswered, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(AgentReport, "AgentReport", "state", hv::json::inline_alt<AgentStatus>("answered"),
          hv::json::member_alt<Unanswered>("unanswered"), hv::json::unknown_alt());

}  // namespace hv::proto
