#pragma once
// A scripted launcher: a kiosk on a thread of its own that behaves as a launcher does, as far
// as a scenario needs. It follows its channel's application target (fetching, then staged, or
// a fetch problem), answers apply_release and rollback_release, and reports whatever its
// script says for other commands (launcher and agent update phases, trial outcomes). Each
// scenario picks its own script.
//
// It follows the channel's media target too when its script says how (`on_media_target`).
//
// It never decides anything by time: the reports after an answer go at once, after a delay of
// their own, or one by one when the test says so (`step`), so a test can stand between two
// polls of the tool it watches.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hv/proto/command.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/report.hpp"
#include "hv/testing/kiosk.hpp"

namespace hv::testing {

// One change of the launcher's report, sent as a report of its own.
struct ReportStep {
    std::function<void(proto::LauncherReport&)> change;
    std::chrono::milliseconds delay{0};  // real time waited before the change is made and sent
};

// The launcher's answer to one device command and the reports around it.
struct Reaction {
    proto::CommandReply reply = proto::CommandReplyDone{};
    std::vector<ReportStep> before;  // sent before the answer
    std::vector<ReportStep> after;   // sent after it
    bool held = false;               // each report of `after` waits for the test's `step()`
};

using ApplyScript = std::function<Reaction(const proto::ReleaseVersion&, const proto::LauncherReport&)>;
using CommandScript = std::function<Reaction(const proto::DeviceCommand&, const proto::LauncherReport&)>;

// ---- reactions and steps a scenario puts together ----

// apply_release as a launcher does it: the version starts in the checking phase (the
// application starting), then runs and is applied.
Reaction applies(const proto::ReleaseVersion& version, const proto::LauncherReport& now);
// The same start, then the launcher goes back to the slot it ran before and says why.
Reaction rolls_back(const proto::ReleaseVersion& version, const proto::LauncherReport& now, std::string detail);
// A refusal in the launcher's words; nothing changes.
Reaction refuses(std::string reason);
// Done with this output, and no report follows (an apply whose verdict never comes).
Reaction answers(std::optional<std::string> output);

// The patch part's apply switched to `version` in the checking phase, the application starting.
void start_checking(proto::LauncherReport& report, const proto::ReleaseVersion& version);
// The checked version runs: applied.
void finish_applied(proto::LauncherReport& report, const proto::ReleaseVersion& version);
// Back to the slot before, with the rollback record of `version`.
void finish_rolled_back(proto::LauncherReport& report, const proto::ReleaseVersion& version, std::string detail);

// The report's media state set to `sync`.
ReportStep media_state(proto::MediaSync sync);

// ---- launcher and agent swaps ----

enum class Swapped { Launcher, Agent };

// The report's `launcher_update` or `agent_update` in `phase`.
ReportStep update_phase(Swapped layer, const proto::ReleaseVersion& version, proto::LauncherUpdatePhase phase,
                        std::optional<std::string> detail = std::nullopt, std::int64_t started_at = 1'750'000'000'000);
// The layer's last trial (the agent status's, or its launcher seat's).
ReportStep trial_outcome(Swapped layer, proto::TrialOutcome outcome);
// The layer's refusal: hv-boot's of an agent, the agent's of a launcher; `agents_own` puts an
// agent refusal in `agent_refused` instead.
ReportStep refusal(Swapped layer, proto::TrialRefusal refusal, bool agents_own = false);
// The layer settled on `version`: no trial open, the release of that version running.
ReportStep runs(Swapped layer, const proto::ReleaseVersion& version);
// The answered agent status the steps above change, made when the report has none.
proto::AgentStatus& agent_status(proto::LauncherReport& report);

// A swap as the launcher takes it on, built from the steps above: answered done with `output`,
// then the update fetching and handed on. What the trial comes to is the test's next report.
Reaction takes_swap(const proto::DeviceCommand& command, std::string output = "받아서 넘깁니다");
// The steps above made at once on `report`: a confirmed trial and the layer settled on `version`;
// a reverted trial; a refusal (`by_agent`: the agent's own refusal of an agent).
void swap_confirmed(proto::LauncherReport& report, bool agent, const proto::ReleaseVersion& version, std::int64_t at);
void swap_reverted(proto::LauncherReport& report, bool agent, const proto::ReleaseVersion& version, std::string detail,
                   std::int64_t at);
void swap_refused(proto::LauncherReport& report, bool agent, const proto::ReleaseVersion& version, std::string detail,
                  std::int64_t at, bool by_agent = false);

struct LauncherScript {
    // The first report after the welcome. Its patch part, when it has none, starts empty.
    proto::LauncherReport report = sample_report();

    // How a new application target is followed: fetched and staged, fetched and failed with
    // `fetch_problem`, or left fetching.
    enum class Fetch { Stage, Fail, Stay };
    Fetch fetch = Fetch::Stage;
    std::string fetch_problem = "보관소에서 받지 못했다";

    // A new media target of the channel, taken up only while the report's media says it
    // follows the target: the reports that follow; none: nothing changes.
    std::function<std::vector<ReportStep>(const proto::ReleaseVersion&, const proto::LauncherReport&)> on_media_target;

    // apply_release; none: `applies`.
    ApplyScript on_apply;
    // rollback_release; none: back to the previous slot with "운영자가 되돌렸다", or refused
    // with "되돌릴 이전 버전이 없다" without one.
    std::function<Reaction(const proto::LauncherReport&)> on_rollback;
    // Every other command; none: answered unsupported.
    CommandScript on_command;

    // move_server, answered done: where the order's server is reached (the test's loopback
    // port standing for the address in the order), to follow it there and report `moved`
    // once welcomed; none to stay and report the move's `last` reverted with `stay_detail`.
    // Without this function the command goes to `on_command` like any other.
    std::function<std::optional<boost::asio::ip::tcp::endpoint>(const proto::MoveOrderText&)> on_move;
    std::string stay_detail = "새 서버에 받아들여지지 않았다";
};

class ScriptedLauncher {
public:
    // Connects to the kiosk link of `server` and says hello; an unapproved kiosk waits for its
    // approval on the same link, as a launcher does.
    ScriptedLauncher(const boost::asio::ip::tcp::endpoint& server, KioskIdentity identity, LauncherScript script = {});
    ~ScriptedLauncher();
    ScriptedLauncher(const ScriptedLauncher&) = delete;
    ScriptedLauncher& operator=(const ScriptedLauncher&) = delete;

    const KioskIdentity& identity() const { return identity_; }
    const proto::KioskId& id() const { return identity_.id(); }

    // Blocks until the server has said it waits for an operator.
    void wait_pending();
    // Blocks until the welcome came and the server has read the first report.
    void wait_welcomed();
    // Blocks until the server has read a report for which `done` holds (the newest report
    // the server has read is the one looked at).
    void wait_report(const std::function<bool(const proto::LauncherReport&)>& done, std::string_view what);
    // The same for the patch part.
    void wait_patch(const std::function<bool(const proto::PatchReport&)>& done, std::string_view what);

    // Lets the next held report go; returns once the server has read it.
    void step();
    // Sends a report with `change` made, at once; returns once the server has read it.
    void report(const std::function<void(proto::LauncherReport&)>& change);

    // The commands received so far, in order.
    std::vector<proto::DeviceCommand> commands() const;
    // The newest report sent.
    proto::LauncherReport last_report() const;

    // Ends the TCP connection without a close frame; returns once the link has ended.
    void drop();

private:
    struct State;

    KioskIdentity identity_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace hv::testing
