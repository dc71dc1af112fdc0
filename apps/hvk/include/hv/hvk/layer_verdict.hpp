#pragma once
// How a change of one kiosk's agent or launcher ended, judged from its reports alone: what the
// layer runs, the layer's update and trial state copied out of a report, the verdict after a
// swap was sent (only parts that are new against the copy taken before sending count), and the
// verdict of a command that was never delivered.
#include <optional>
#include <string>

#include "hv/error.hpp"
#include "hv/hvk/rollout.hpp"
#include "hv/proto/agent_status.hpp"
#include "hv/proto/operator.hpp"
#include "hv/proto/report.hpp"

namespace hv::hvk {

// Owned copies, so the fleet view they came from may go.
struct LayerTrialState {
    std::optional<proto::LauncherUpdate> update;
    std::optional<proto::TrialOutcome> last_trial;
    std::optional<proto::TrialRefusal> refused;
    std::optional<proto::TrialRefusal> agent_refused;  // the agent's own refusal; never for the launcher
    friend bool operator==(const LayerTrialState&, const LayerTrialState&) = default;
};

// True when the report shows `version` settled in the layer: no trial open, the running build
// the release of that version (for the agent, started as trial or current).
bool layer_runs_version(Layer layer, const proto::DeviceView& device, const proto::ReleaseVersion& version);
LayerTrialState layer_trial_result(Layer layer, const proto::DeviceView& device);

// What a roll-out step hands back for one kiosk.
struct Verdict {
    std::string detail;
    std::string result;  // the verdict name
    int code = 0;        // the exit code when this is the command's last word
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// None while undecided. `device` is the kiosk in the newest fleet view, none once it is no
// longer listed; `before` is the layer's state just before the swap was sent.
std::optional<Verdict> layer_verdict(Layer layer, const proto::DeviceView* device, const proto::ReleaseVersion& wanted,
                                     const LayerTrialState& before);

// The verdict of a command request that failed: "unsupported" for a kiosk that cannot take it,
// else "send_failed" with the code the failure carries.
Verdict send_failure_outcome(const Error& error);

}  // namespace hv::hvk
