/*
 * A scripted launcher that plays the device side against a server, on its own thread and
 * io_context, and the report changes and reactions its scripts are made of. A reader coroutine
 * turns each server message into queue items; a single writer coroutine takes them in order,
 * applies report changes to the model and sends it, then pings to learn that the server has read
 * it. The queue, the model and the timers belong to the loop, so the test's thread reaches them by
 * posting. Results come back through fields under a mutex, on which the wait calls block.
 */
#include "hv/testing/launcher.hpp"

#include <deque>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/json/codec.hpp"
#include "hv/testing/link.hpp"
#include "hv/time.hpp"

namespace hv::testing {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using proto::ApplyPhase;
using proto::ApplyReport;
using proto::AppSlot;

namespace {

// Only a guard against a hang: no scenario depends on it.
constexpr std::chrono::seconds guard{20};

// Creates the patch section on first use, so a step can change a report that has none yet.
proto::PatchReport& patch_of(proto::LauncherReport& report) {
    if (!report.patch) report.patch.emplace();
    return *report.patch;
}

// Null both for an empty slot and for one that holds no release, such as the bundled app. The
// pointer leads into the slot and lasts only as long as its value does.
const proto::ReleaseVersion* release_of(const std::optional<AppSlot>& slot) {
    if (!slot) return nullptr;
    auto* r = std::get_if<proto::AppSlotRelease>(&*slot);
    return r ? &r->version : nullptr;
}

void app_runs(proto::LauncherReport& report, proto::AppState state, const std::optional<AppSlot>& slot) {
    // The restart count is carried over, since the app section is replaced as a whole below.
    const std::uint32_t restarts = report.app ? report.app->restarts_24h : 0;
    const auto* version = release_of(slot);
    report.app = proto::AppReport{state, version ? std::optional(version->str()) : std::nullopt, restarts};
}

}  // namespace

// ---- reactions and steps ----

void start_checking(proto::LauncherReport& report, const proto::ReleaseVersion& version) {
    auto& patch = patch_of(report);
    // Must come before current is overwritten. With 1.0 running and 1.1 applied, previous becomes
    // 1.0 and current 1.1, which is what finish_rolled_back goes back to.
    patch.previous = patch.current;
    patch.current = AppSlot(proto::AppSlotRelease{version});
    patch.apply = ApplyReport{version, ApplyPhase::Checking, std::nullopt};
    app_runs(report, proto::AppState::Starting, patch.current);
}

void finish_applied(proto::LauncherReport& report, const proto::ReleaseVersion& version) {
    auto& patch = patch_of(report);
    patch.apply = ApplyReport{version, ApplyPhase::Applied, std::nullopt};
    // The app's version is taken from patch.current, which start_checking has set; this step alone
    // would not change what runs.
    app_runs(report, proto::AppState::Running, patch.current);
}

void finish_rolled_back(proto::LauncherReport& report, const proto::ReleaseVersion& version, std::string detail) {
    auto& patch = patch_of(report);
    // Without a previous slot the bundled app takes over. With previous 1.0 and current 1.1,
    // current becomes 1.0 and previous is emptied, while apply still names 1.1 as the version
    // given up.
    patch.current = patch.previous.value_or(AppSlot(proto::AppSlotBundled{}));
    patch.previous.reset();
    patch.apply = ApplyReport{version, ApplyPhase::RolledBack, std::move(detail)};
    app_runs(report, proto::AppState::Running, patch.current);
}

Reaction applies(const proto::ReleaseVersion& version, const proto::LauncherReport&) {
    Reaction r;
    r.reply = proto::CommandReplyDone{version.str() + " 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다"};
    // Two steps make two reports, so the server sees Checking before Applied. The version is
    // captured by value because the steps run long after this call.
    r.after = {{[version](auto& report) { start_checking(report, version); }},
               {[version](auto& report) { finish_applied(report, version); }}};
    return r;
}

Reaction rolls_back(const proto::ReleaseVersion& version, const proto::LauncherReport& now, std::string detail) {
    Reaction r = applies(version, now);
    // Only the last step is replaced: the checking report still goes out first, and it stores the
    // previous slot that the rollback needs.
    r.after.back() = {
        [version, detail = std::move(detail)](auto& report) { finish_rolled_back(report, version, detail); }};
    return r;
}

ReportStep media_state(proto::MediaSync sync) {
    return {[sync = std::move(sync)](proto::LauncherReport& r) { r.media = sync; }};
}

// No steps before or after: the reply is all the server gets, and the report stays as it was.
Reaction refuses(std::string reason) { return Reaction{proto::CommandReplyFailed{std::move(reason)}, {}, {}, false}; }

Reaction answers(std::optional<std::string> output) {
    return Reaction{proto::CommandReplyDone{std::move(output)}, {}, {}, false};
}

proto::AgentStatus& agent_status(proto::LauncherReport& report) {
    // An agent section of another kind is replaced, not merged, so what it held is lost. A status
    // already there is returned untouched.
    if (!report.agent || !std::holds_alternative<proto::AgentStatus>(*report.agent)) {
        proto::AgentStatus status;
        status.agent_version = "0.1.0";
        status.role = proto::AgentRole::Bundled;
        report.agent = proto::AgentReport(std::move(status));
    }
    return std::get<proto::AgentStatus>(*report.agent);
}

namespace {

// The seat lies inside the agent status, so asking for it may create both.
proto::LauncherSeat& seat_of(proto::LauncherReport& report) {
    auto& status = agent_status(report);
    if (!status.launcher) status.launcher.emplace();
    return *status.launcher;
}

}  // namespace

ReportStep update_phase(Swapped layer, const proto::ReleaseVersion& version, proto::LauncherUpdatePhase phase,
                        std::optional<std::string> detail, std::int64_t started_at) {
    return {[=](proto::LauncherReport& r) {
        // Replaces the whole update entry; started_at is the same for the phases of one update
        // only if the caller passes the same value.
        proto::LauncherUpdate update{version, started_at, phase, detail};
        (layer == Swapped::Agent ? r.agent_update : r.launcher_update) = std::move(update);
    }};
}

ReportStep trial_outcome(Swapped layer, proto::TrialOutcome outcome) {
    return {[=](proto::LauncherReport& r) {
        if (layer == Swapped::Agent) {
            auto& status = agent_status(r);
            status.last_trial = outcome;
            // Only a trial of this very version is over. An outcome for 1.1 leaves a trial of 1.2
            // in place, and an empty trial never matches.
            if (status.trial == outcome.version) status.trial.reset();
        } else {
            auto& seat = seat_of(r);
            seat.last_trial = outcome;
            if (seat.trial == outcome.version) seat.trial.reset();
        }
    }};
}

ReportStep refusal(Swapped layer, proto::TrialRefusal refused, bool agents_own) {
    return {[=](proto::LauncherReport& r) {
        // Three places for a refusal: the launcher's goes to its seat, the agent's to
        // agent_refused or refused depending on agents_own. For the launcher layer that flag has
        // no effect.
        if (layer == Swapped::Launcher)
            seat_of(r).refused = refused;
        else if (agents_own)
            agent_status(r).agent_refused = refused;
        else
            agent_status(r).refused = refused;
    }};
}

ReportStep runs(Swapped layer, const proto::ReleaseVersion& version) {
    return {[=](proto::LauncherReport& r) {
        if (layer == Swapped::Agent) {
            auto& status = agent_status(r);
            status.release = version;
            status.role = proto::AgentRole::Current;
            // Cleared whatever version it names, unlike in trial_outcome.
            status.trial.reset();
        } else {
            auto& seat = seat_of(r);
            // The order matters: current moves to previous first, then takes the new version, and
            // running copies the new current. From 1.0 to 1.1 this leaves previous 1.0, with
            // current and running at 1.1.
            seat.previous = seat.current;
            seat.current = AppSlot(proto::AppSlotRelease{version});
            seat.trial.reset();
            seat.running = proto::RunningLauncher{proto::AgentRole::Current, seat.current, std::nullopt};
            // The version at the top of the report follows the seat, so the two agree.
            r.launcher_version = version.str();
        }
    }};
}

Reaction takes_swap(const proto::DeviceCommand& command, std::string output) {
    const bool agent = std::holds_alternative<proto::DeviceCommandApplyAgent>(command);
    const Swapped layer = agent ? Swapped::Agent : Swapped::Launcher;
    // The command must be one of the two apply kinds; with another one std::get throws
    // std::bad_variant_access.
    const proto::ReleaseVersion version = agent ? std::get<proto::DeviceCommandApplyAgent>(command).version
                                                : std::get<proto::DeviceCommandApplyLauncher>(command).version;
    Reaction r;
    r.reply = proto::CommandReplyDone{std::move(output)};
    // The reports stop at Handed. How the swap ends is told separately, through swap_confirmed,
    // swap_reverted or swap_refused.
    r.after = {update_phase(layer, version, proto::LauncherUpdatePhase::Fetching),
               update_phase(layer, version, proto::LauncherUpdatePhase::Handed)};
    return r;
}

void swap_confirmed(proto::LauncherReport& report, bool agent, const proto::ReleaseVersion& version, std::int64_t at) {
    const Swapped layer = agent ? Swapped::Agent : Swapped::Launcher;
    // Changes the given report directly instead of queueing a step. The outcome is recorded first,
    // then the version becomes the running one.
    trial_outcome(layer, {version, proto::TrialResult::Confirmed, std::nullopt, at}).change(report);
    runs(layer, version).change(report);
}

void swap_reverted(proto::LauncherReport& report, bool agent, const proto::ReleaseVersion& version, std::string detail,
                   std::int64_t at) {
    // Only the trial is closed; the running version and the seat's slots stay as they are.
    trial_outcome(agent ? Swapped::Agent : Swapped::Launcher,
                  {version, proto::TrialResult::Reverted, std::move(detail), at})
        .change(report);
}

void swap_refused(proto::LauncherReport& report, bool agent, const proto::ReleaseVersion& version, std::string detail,
                  std::int64_t at, bool by_agent) {
    refusal(agent ? Swapped::Agent : Swapped::Launcher, {version, std::move(detail), at}, by_agent).change(report);
}

namespace {

Reaction default_rollback(const proto::LauncherReport& now) {
    // Decided on the model at the time of the command; without a previous slot the reply is a
    // failure and no report follows.
    if (!now.patch || !now.patch->previous) return refuses("되돌릴 이전 버전이 없다");
    const auto to = proto::app_slot_text(*now.patch->previous);
    Reaction r;
    r.reply = proto::CommandReplyDone{to + " 로 되돌립니다."};
    r.after = {{[](proto::LauncherReport& report) {
        auto& patch = patch_of(report);
        // A copy, because release_of returns a pointer into the slot and current is overwritten on
        // the next line.
        const auto from = patch.current;
        // Read again when the step runs, since steps queued earlier may have changed previous
        // since the reply was made.
        patch.current = patch.previous.value_or(AppSlot(proto::AppSlotBundled{}));
        patch.previous.reset();
        if (const auto* given_up = release_of(from))
            patch.apply = ApplyReport{*given_up, ApplyPhase::RolledBack, "운영자가 되돌렸다"};
        else
            patch.apply.reset();
        // If the slot left behind held no release, there is no version to name and the apply entry
        // was cleared; the app is reported as running either way.
        app_runs(report, proto::AppState::Running, patch.current);
    }}};
    return r;
}

}  // namespace

// ---- the launcher ----

struct ScriptedLauncher::State {
    State(KioskIdentity id, LauncherScript s)
        : identity(std::move(id)),
          script(std::move(s)),
          link(std::make_shared<Link>(io.get_executor())),
          wake(io),
          pong(io),
          delay(io) {
        model = script.report;
        // follow_target reads model.patch without a check, so it has to exist from the start.
        if (!model.patch) model.patch.emplace();
    }

    // One thing the writer does, in order.
    struct Item {
        std::optional<std::string> text;  // a frame as it is
        std::optional<ReportStep> step;   // else a report with this change
        // A gated item waits until step() opens a gate for it.
        bool gated = false;
        std::function<void()> then;  // on the loop, once the server has read the report
        // Else the link moves to this server under this order.
        std::optional<asio::ip::tcp::endpoint> move_to = std::nullopt;
        std::optional<proto::MoveOrderText> order = std::nullopt;
    };

    // Declared first, so it goes last: the timers below belong to it.
    asio::io_context io;
    KioskIdentity identity;
    LauncherScript script;
    std::shared_ptr<Link> link;

    // ---- the loop's own ----
    std::deque<Item> queue;
    // Where the writer sleeps when the queue is empty or a gate is shut. It is never set to a real
    // time: cancelling it is the signal.
    asio::steady_timer wake;
    asio::steady_timer pong;
    asio::steady_timer delay;
    std::size_t pongs = 0;
    // step() raises gates_open, a gated item that gets through raises gates_passed. With 1 open
    // and 0 passed one item goes, and the next waits until 2 are open. Being a count, a gate
    // opened early is not lost.
    std::size_t gates_open = 0;
    std::size_t gates_passed = 0;
    bool link_ended = false;
    bool stopping = false;
    proto::LauncherReport model;  // as last sent
    // Raised before each report, so the first carries 1; it goes on counting after a move to
    // another server.
    std::uint64_t seq = 0;
    std::string origin;  // the first server's address, for a report that has no server part
    std::optional<proto::ReleaseVersion> media_target;  // the channel's, as last told

    // ---- shared with the test's thread ----
    mutable std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    bool welcomed = false;
    // No more progress will come: the link ended or a connection failed. Waits give up on it at
    // once instead of sitting out the guard.
    bool ended = false;
    std::optional<std::string> failure;
    std::optional<proto::LauncherReport> read_report;  // the newest the server has read
    // Set as soon as the write is done, thus before read_report, which waits for the pong.
    proto::LauncherReport sent;
    std::vector<proto::DeviceCommand> commands;
    // Counts gated reports only, while items_done counts every report the server has read.
    std::size_t steps_done = 0;
    std::size_t items_done = 0;

    template <class F>
    void shared(F&& f) {
        {
            // The function runs with the mutex held, so it must not call shared again: std::mutex
            // is not recursive.
            std::lock_guard lock(mu);
            f();
        }
        cv.notify_all();
    }

    template <class P>
    void wait(P&& done, std::string_view what) {
        std::unique_lock lock(mu);
        // A condition that is met wins over an ended link, so a result that arrived just before
        // the end still counts.
        if (!cv.wait_for(lock, guard, [&] { return done() || ended; }) || (!done() && ended))
            throw std::runtime_error(fmt::format("scripted launcher {}: no {}{}", identity.id().str(), what,
                                                 failure ? ": " + *failure : std::string(" in time")));
    }

    void push(Item item) {
        queue.push_back(std::move(item));
        // Wakes the writer if it is parked. If it is busy the cancel does nothing, and it finds
        // the item when it next looks at the queue. Call this on the loop only.
        wake.cancel();
    }
    void push_text(const proto::DeviceUp& up) { push(Item{json::encode(up), std::nullopt, false, {}}); }
    void push_step(ReportStep step, bool gated = false, std::function<void()> then = {}) {
        push(Item{std::nullopt, std::move(step), gated, std::move(then)});
    }

    // ---- following the channel target ----

    void follow_target(const proto::ChannelTarget& target) {
        if (target.media != media_target) {
            media_target = target.media;
            // The hook is asked only when the target changed and the reported media follows it;
            // the new target is remembered in either case.
            if (media_target && script.on_media_target && model.media && model.media->follows_target)
                for (auto& step : script.on_media_target(*media_target, model)) push_step(std::move(step));
        }
        const auto app = target.app;
        push_step({[app](proto::LauncherReport& r) {
            auto& patch = patch_of(r);
            patch.target = app;
            // A new target starts without the old problem. This step is queued ahead of the fetch
            // step below; the other way round it would wipe the problem that Fail reports.
            if (app && patch.staged != app) patch.problem.reset();
        }});
        // Nothing to fetch without a target or when it is staged already. The model lags behind
        // the queue, so only steps already applied are seen here.
        if (!app || model.patch->staged == app) return;
        // The fetch result is a second report. With 1.0 staged and 1.1 as the target, Stage sends
        // target 1.1 first and staged 1.1 next; Stay leaves it at the first.
        switch (script.fetch) {
            case LauncherScript::Fetch::Stage:
                push_step({[app](proto::LauncherReport& r) { patch_of(r).staged = app; }});
                break;
            case LauncherScript::Fetch::Fail:
                push_step(
                    {[problem = script.fetch_problem](proto::LauncherReport& r) { patch_of(r).problem = problem; }});
                break;
            case LauncherScript::Fetch::Stay: break;
        }
    }

    // ---- commands ----

    void react(std::uint64_t id, const proto::DeviceCommand& command) {
        // Recorded before the reaction is chosen, so commands() also lists those answered as
        // unsupported.
        shared([&] { commands.push_back(command); });
        Reaction r;
        if (const auto* apply = std::get_if<proto::DeviceCommandApplyRelease>(&command))
            r = script.on_apply ? script.on_apply(apply->version, model) : applies(apply->version, model);
        else if (std::holds_alternative<proto::DeviceCommandRollbackRelease>(command))
            r = script.on_rollback ? script.on_rollback(model) : default_rollback(model);
        else if (const auto* move = std::get_if<proto::DeviceCommandMoveServer>(&command); move && script.on_move)
            return follow_move(id, move->order);
        else if (script.on_command)
            r = script.on_command(command, model);
        else
            r = Reaction{proto::CommandReplyUnsupported{}, {}, {}, false};
        // One queue keeps the order: the steps before, the reply, then the steps after. Only the
        // last group can be held for step().
        for (auto& step : r.before) push_step(std::move(step));
        push_text(result_up(id, std::move(r.reply)));
        for (auto& step : r.after) push_step(std::move(step), r.held);
    }

    // ---- server moves ----

    void follow_move(std::uint64_t id, const proto::SignedMove& signed_move) {
        auto order = json::decode<proto::MoveOrderText>(signed_move.order);
        if (!order) {
            push_text(result_up(id, proto::CommandReplyFailed{"명령을 해석할 수 없다"}));
            return;
        }
        // Queued ahead of the move, so the reply still goes out on the old link.
        push_text(result_up(id, proto::CommandReplyDone{fmt::format("{} 에 붙어 봅니다", order->server)}));
        // An endpoint means go there; none means the launcher stays and reports the move as
        // reverted.
        if (auto to = script.on_move(*order)) {
            Item item;
            item.move_to = *to;
            item.order = *order;
            push(std::move(item));
            return;
        }
        push_step({[order = *order, detail = script.stay_detail, origin = origin](proto::LauncherReport& r) {
            // Until a move was reported there is no server section, so the first server's address
            // stands in it.
            if (!r.server)
                r.server = proto::ServerReport{origin, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
            r.server->trial.reset();
            // The time is read when the step runs and not when the order came, so it reflects
            // delays in the queue.
            r.server->last = proto::MoveOutcome{
                order.server, order.releases, order.issued_at, proto::MoveResult::Reverted, detail, hv::now_ms()};
        }});
    }

    // Leaves the current server for the order's; the welcome there sends the report that says so.
    asio::awaitable<bool> switch_link(asio::ip::tcp::endpoint to, const proto::MoveOrderText& order) {
        auto old = link;
        // The member points to the new link before the old reader can resume. That reader then
        // finds that its link is no longer the current one and leaves without marking the launcher
        // as ended.
        link = std::make_shared<Link>(io.get_executor());
        old->drop();
        // Set on the model without a report of its own, since nothing can be reported before the
        // new server's welcome.
        model.server = proto::ServerReport{order.server, order.releases, order.issued_at, std::nullopt, std::nullopt};
        const bool opened = co_await open_link(to);
        if (!opened) co_return false;
        const auto ec =
            co_await link->write(json::encode(proto::DeviceUp{identity.hello({1, 0}, model.launcher_version)}));
        co_return !ec;
    }

    asio::awaitable<bool> open_link(asio::ip::tcp::endpoint server) {
        auto opened = co_await link->open(fmt::format("ws://127.0.0.1:{}/v1/device", server.port()));
        if (!opened) {
            shared([&] {
                // The reason is stored together with ended, so a waiting test fails at once and
                // its message names the cause.
                failure = "connection: " + opened.error().text();
                ended = true;
            });
            co_return false;
        }
        link->stream().control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                // Counted before the cancel, so the writer sees the new count when it wakes.
                ++pongs;
                pong.cancel();
            }
        });
        asio::co_spawn(io, read_all(link), asio::detached);
        co_return true;
    }

    void on_down(const std::string& text) {
        auto down = proto::decode_device_down(text);
        if (!down) return;
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, proto::DeviceDownChallenge>) {
                    push_text(identity.proof(m.nonce));
                } else if constexpr (std::is_same_v<M, proto::DeviceDownPending>) {
                    shared([&] { pending = true; });
                } else if constexpr (std::is_same_v<M, proto::DeviceDownWelcome>) {
                    // A report that changes nothing. The welcome counts only once the server has
                    // read it, so wait_welcomed also means that a first report has arrived.
                    push_step({[](proto::LauncherReport&) {}}, false, [this] { shared([&] { welcomed = true; }); });
                } else if constexpr (std::is_same_v<M, proto::DeviceDownRejected>) {
                    // Only the reason is kept; waits go on until the link ends or the guard runs
                    // out, and then show it.
                    shared([&] { failure = "rejected"; });
                } else if constexpr (std::is_same_v<M, proto::DeviceDownTarget>) {
                    follow_target(m.target);
                } else if constexpr (std::is_same_v<M, proto::DeviceDownCommand>) {
                    react(m.id, m.command);
                }
            },
            static_cast<const proto::DeviceDown::variant&>(*down));
    }

    // ---- the two tasks ----

    asio::awaitable<void> read_all(std::shared_ptr<Link> from) {
        for (;;) {
            auto got = co_await from->read();
            if (got.ec) break;
            // Binary frames are skipped.
            if (got.text) on_down(got.data);
        }
        if (from != link) co_return;  // left for another server
        link_ended = true;
        // The writer may sleep on any of the three timers; cancelling them all gets it to look at
        // link_ended.
        wake.cancel();
        pong.cancel();
        delay.cancel();
        shared([&] { ended = true; });
    }

    // Waits on `timer` until it is cancelled; true while the launcher goes on.
    asio::awaitable<bool> park(asio::steady_timer& timer) {
        // Checked before sleeping, because a cancel that came earlier has no effect on a wait
        // started now.
        if (link_ended || stopping) co_return false;
        // With the latest possible time the timer does not fire by itself; only a cancel ends the
        // wait. Callers loop, since one timer is cancelled for several reasons.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(async::use_tuple);
        co_return !(link_ended || stopping);
    }

    asio::awaitable<void> write_all() {
        for (;;) {
            while (queue.empty())
                if (!co_await park(wake)) co_return;
            Item item = std::move(queue.front());
            queue.pop_front();
            if (item.gated) {
                // A gated item stalls the whole queue, later replies included, until the test
                // opens its gate.
                while (gates_open <= gates_passed)
                    if (!co_await park(wake)) co_return;
                ++gates_passed;
            }
            if (item.text) {
                if (co_await link->write(*item.text)) co_return;
                continue;
            }
            if (item.move_to) {
                // The item lives in this coroutine's frame during the await, which the reference
                // to its order relies on.
                const bool moved = co_await switch_link(*item.move_to, *item.order);
                if (!moved) co_return;
                continue;
            }
            if (item.step->delay.count() > 0) {
                delay.expires_after(item.step->delay);
                co_await delay.async_wait(async::use_tuple);
                // The delay may have been cut short by a cancel, so the reason has to be looked up
                // before sending.
                if (link_ended || stopping) co_return;
            }
            // Applied only now, in queue order, so the model does not run ahead of the reports.
            item.step->change(model);
            auto report = std::make_shared<const proto::LauncherReport>(model);
            if (co_await link->write(json::encode(report_up(report, ++seq)))) co_return;
            shared([&] { sent = *report; });
            // The server answers a ping only while it reads, so the pong says it has the report.
            const std::size_t before = pongs;
            auto [ec] = co_await link->stream().async_ping({}, async::use_tuple);
            if (ec) co_return;
            while (pongs == before)
                if (!co_await park(pong)) co_return;
            // Called without the mutex, because the callbacks given here lock it themselves
            // through shared.
            if (item.then) item.then();
            shared([&] {
                read_report = *report;
                ++items_done;
                if (item.gated) ++steps_done;
            });
        }
    }

    asio::awaitable<void> run(asio::ip::tcp::endpoint server) {
        origin = fmt::format("ws://127.0.0.1:{}", server.port());
        const bool opened = co_await open_link(server);
        // open_link has already recorded the failure and woken the waits.
        if (!opened) co_return;
        push_text(proto::DeviceUp{identity.hello({1, 0}, script.report.launcher_version)});
        co_await write_all();
        // The writer may have stopped on a write error while a read is still pending; dropping the
        // link lets that read end, and read_all then sets ended.
        link->drop();
    }
};

ScriptedLauncher::ScriptedLauncher(const asio::ip::tcp::endpoint& server, KioskIdentity identity, LauncherScript script)
    : identity_(identity), state_(std::make_shared<State>(std::move(identity), std::move(script))) {
    // Spawned before the thread starts: run() returns at once when the io_context has no work.
    asio::co_spawn(state_->io, state_->run(server), asio::detached);
    thread_ = std::thread([state = state_] { state->io.run(); });
}

ScriptedLauncher::~ScriptedLauncher() {
    // Posted because the link and the timers may only be touched on the loop's thread. The raw
    // pointer holds, as state_ outlives the join below.
    asio::post(state_->io, [state = state_.get()] {
        state->stopping = true;
        state->link->drop();
        state->wake.cancel();
        state->pong.cancel();
        state->delay.cancel();
    });
    // The thread ends when both coroutines have finished and no work is left. If the loop had
    // ended before, the posted handler never runs and the join returns straight away.
    thread_.join();
}

void ScriptedLauncher::wait_pending() {
    state_->wait([&] { return state_->pending; }, "pending answer");
}

void ScriptedLauncher::wait_welcomed() {
    state_->wait([&] { return state_->welcomed; }, "welcome");
}

void ScriptedLauncher::wait_report(const std::function<bool(const proto::LauncherReport&)>& done,
                                   std::string_view what) {
    // Looks at the newest report only, so a short-lived state between two wake-ups can be missed;
    // held steps avoid that. The predicate runs under the mutex and must not call back into this
    // object.
    state_->wait([&] { return state_->read_report && done(*state_->read_report); }, what);
}

void ScriptedLauncher::wait_patch(const std::function<bool(const proto::PatchReport&)>& done, std::string_view what) {
    // A report without a patch section does not satisfy the wait.
    wait_report([&](const proto::LauncherReport& r) { return r.patch && done(*r.patch); }, what);
}

void ScriptedLauncher::step() {
    std::size_t want = 0;
    {
        std::lock_guard lock(state_->mu);
        // Fixed before the gate opens, or the held report could be counted before the wait knows
        // its number. With 2 steps done it waits for the third.
        want = state_->steps_done + 1;
    }
    asio::post(state_->io, [state = state_.get()] {
        ++state->gates_open;
        state->wake.cancel();
    });
    state_->wait([&] { return state_->steps_done >= want; }, "held report");
}

void ScriptedLauncher::report(const std::function<void(proto::LauncherReport&)>& change) {
    // Shared, because the wait may throw and leave while the item is still queued. It is written
    // and read under the mutex.
    auto done = std::make_shared<bool>(false);
    asio::post(state_->io, [state = state_.get(), change, done] {
        state->push_step({change}, false, [state, done] { state->shared([&] { *done = true; }); });
    });
    state_->wait([&] { return *done; }, "report read");
}

std::vector<proto::DeviceCommand> ScriptedLauncher::commands() const {
    std::lock_guard lock(state_->mu);
    return state_->commands;
}

proto::LauncherReport ScriptedLauncher::last_report() const {
    std::lock_guard lock(state_->mu);
    // The newest report written, which the server may not have read yet; before the first one it
    // is a default report.
    return state_->sent;
}

void ScriptedLauncher::drop() {
    asio::post(state_->io, [state = state_.get()] { state->link->drop(); });
    // Returns once the reader has seen the end, so later waits fail at once unless their condition
    // is already met.
    state_->wait([&] { return state_->ended; }, "end of the link");
}

}  // namespace hv::testing
