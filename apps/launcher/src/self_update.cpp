/*
 * Replaces one layer, the launcher or the agent, and lets a newly started launcher prove itself. A
 * replacement claims the shared record, stages the release on a blocking thread, then asks the
 * agent to take it over; progress goes out as phases of that record, which a mutex guards and a
 * watch channel mirrors. The claim has to come before the job is spawned, since it is what keeps
 * two jobs apart. In a trial launcher two independent coroutines run instead: one confirms to the
 * agent after a healthy spell, the other ends the process when the app does not come up.
 */
#include "hv/launcher/self_update.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "hv/async/channel.hpp"
#include "hv/launcher/blocking.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/time.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr hv::log::Target log("hv_launcher::self_update");

constexpr auto try_limit = 120s;
constexpr auto confirm_limit = 10s;
constexpr auto confirm_retry = 15s;
constexpr auto health_period = 5s;
constexpr auto watchdog_period = 1s;

// An absent record and the phases Handed, Failed and Unsupported count as idle, so a new job may
// follow each of them at once.
bool in_progress(const std::optional<proto::LauncherUpdate>& record) {
    return record && (record->phase == proto::LauncherUpdatePhase::Fetching ||
                      record->phase == proto::LauncherUpdatePhase::Handing);
}

// A blocking job on a thread of its own; none when it died without a result.
template <class T, class F>
asio::awaitable<std::optional<T>> run_on_own_thread(F job) {
    // The waiter gets the job's value, or an empty optional once the sender is destroyed unsent.
    // The thread is detached, so the job has to own what it uses: the waiting coroutine may be
    // gone before it ends.
    auto [tx, rx] = async::one_shot<T>();
    // The count is captured first, so it ends last: after the sender has gone.
    std::thread([counted = BlockingJob(own_thread_jobs()), job = std::move(job), tx = std::move(tx)]() mutable {
        try {
            std::move(tx).send(job());
        } catch (...) {
            // The sender goes with the thread: the waiter sees the job die.
        }
    }).detach();
    co_return co_await rx.receive();
}

// The names follow the order of the variant's alternatives, because index() picks them. The assert
// catches a changed count but not a changed order, so both have to be reordered together.
std::string answer_kind(const proto::AgentAnswer& answer) {
    static constexpr std::string_view names[] = {"status", "done", "failed", "unsupported", "unknown"};
    static_assert(std::variant_size_v<proto::AgentAnswer::variant> == std::size(names));
    return std::string(names[answer.index()]);
}

// Steps 1 to 4 of a job: the staged release, or the reason there is none.
asio::awaitable<Result<void>> stage_for(const LayerUpdater& updater, const proto::ReleaseVersion& version) {
    const auto& s = updater.settings();
    HV_CO_TRY(store,
              s.store.current ? s.store.current() : Result<std::string>(fail("릴리스 보관소가 정해져 있지 않다")));
    // Checked before the source is opened or a thread started: without a key there is nothing to
    // verify a release against, so the job ends here.
    if (!s.trusted_key) co_return fail("이 런처에는 믿는 서명 열쇠가 없다. 어떤 릴리스도 받아들이지 않는다");
    HV_CO_TRY(source, s.store.open(*store));
    // Everything is captured by value, the component as a string of its own, because the detached
    // thread can outlive this coroutine and the settings that `s` refers to.
    auto job = [source = *source, component = std::string(layer_component(s.layer)), version, key = *s.trusted_key,
                releases = s.releases] { return stage_layer_blocking(source, component, version, key, releases); };
    // Two levels of failure come back: an empty optional means the job threw, while a Status
    // inside it carries the staging's own result.
    auto staged = co_await run_on_own_thread<Status>(std::move(job));
    if (!staged) co_return fail("받아 두는 작업이 중간에 죽었다: 작업이 끝을 알리지 않고 사라졌다");
    co_return std::move(*staged);
}

struct Handed {
    proto::LauncherUpdatePhase phase;
    std::string detail;
};

// Turns the agent's answer, or the failure to get one, into the phase that closes the job. None of
// the results is Fetching or Handing, so the updater is idle again once it is published.
Handed handed_of(Layer layer, const Result<proto::AgentAnswer>& outcome) {
    using Phase = proto::LauncherUpdatePhase;
    if (!outcome) {
        // The missing pipe is recognised by its exact error text, so that constant and the error
        // raised for it must stay identical; otherwise the case is reported as Failed.
        const std::string text = outcome.error().text();
        return {text == agent_pipe_missing_text ? Phase::Unsupported : Phase::Failed, text};
    }
    return std::visit(
        Overloaded{
            [](const proto::AgentAnswerDone& d) {
                return Handed{Phase::Handed, d.message};
            },
            [](const proto::AgentAnswerFailed& f) {
                return Handed{Phase::Failed, f.reason};
            },
            [](const proto::AgentAnswerStatus&) {
                return Handed{Phase::Failed, "에이전트가 묻지 않은 것으로 답했다"};
            },
            [layer](const auto&) {
                // Takes every alternative not named above. One added to AgentAnswer later would
                // also land here and be reported as Unsupported without a compile error.
                const auto l = layer_text(layer);
                return Handed{Phase::Unsupported,
                              fmt::format("에이전트가 {} 바꾸기를 모른다(옛 에이전트). {}는 그대로다. 앱 바꾸기는 전과 "
                                          "같이 된다",
                                          l, l)};
            },
        },
        static_cast<const proto::AgentAnswer::variant&>(*outcome));
}

// ---- trial ----

asio::awaitable<void> run_trial_confirm(proto::ReleaseVersion version, std::chrono::seconds healthy, TrialInputs inputs,
                                        async::WatchSender<bool> confirmed) {
    // Held by reference across every wait below, so the clock must outlive this coroutine.
    auto& clock = *inputs.clock;
    for (;;) {
        // A false value only means waiting for the next change. If the channel ends first, the
        // coroutine returns without confirming and `confirmed` is never set to true.
        auto [ec, welcomed] = co_await inputs.welcomed.async_changed();
        if (ec || !welcomed) co_return;
        if (*welcomed) break;
    }
    if (inputs.supervisor) {
        // The running time has to be unbroken across the samples. With 300 s wanted, an app seen
        // running at 0 s, down at 200 s and running again at 205 s passes at 505 s, not at 300 s.
        // Without a supervisor this wait is skipped.
        std::optional<async::SteadyClock::time_point> running_since;
        for (;;) {
            if (inputs.supervisor->app_status().state == proto::AppState::Running) {
                if (!running_since) running_since = clock.now();
                if (clock.now() - *running_since >= healthy) break;
            } else {
                running_since.reset();
            }
            co_await clock.sleep_until(clock.now() + health_period);
        }
    }
    for (;;) {
        // Built anew for each attempt because the call consumes it. Only a failed call is retried,
        // without a limit on attempts; an answer of whatever kind ends the loop.
        AgentCallContext context{confirm_limit, inputs.pipe, inputs.check, proto::ConfirmLauncher{version}, &clock};
        auto outcome = co_await ask_agent(std::move(context));
        if (!outcome) {
            log.warn("에이전트에 확인을 보내지 못했다. 다시 보낸다",
                     {{"version", version.str()}, {"reason", outcome.error().text()}});
            co_await clock.sleep_until(clock.now() + confirm_retry);
            continue;
        }
        if (auto* done = std::get_if<proto::AgentAnswerDone>(&*outcome))
            log.info("에이전트에 이 런처가 제대로 떴다고 알렸다",
                     {{"version", version.str()}, {"message", done->message}});
        else if (auto* failed = std::get_if<proto::AgentAnswerFailed>(&*outcome))
            log.warn("에이전트가 이 런처의 확인을 받지 않았다",
                     {{"version", version.str()}, {"reason", failed->reason}});
        else
            log.warn("에이전트가 확인을 모른다", {{"version", version.str()}, {"answer", answer_kind(*outcome)}});
        // True says that the agent has answered, not that it accepted: a refusal and an unknown
        // answer get here too.
        confirmed.set(true);
        co_return;
    }
}

// Guards only the first start of the app. It returns at the first Running sample; whether the app
// then stays up is judged by the health wait before the confirmation.
asio::awaitable<void> run_trial_watchdog(SupervisorHandle supervisor, async::SteadyClock& clock,
                                         std::function<void(int)> exit) {
    const auto start = clock.now();
    const std::uint32_t restarts_at_start = supervisor.app_status().restarts_24h;
    bool seen_running = false;
    for (;;) {
        co_await clock.sleep_until(clock.now() + watchdog_period);
        const auto status = supervisor.app_status();
        // Only restarts since the trial began count. With 3 at the start, a reading of 5 gives 2;
        // a reading of 1 gives 0, where plain unsigned subtraction would wrap to 4294967294.
        const std::uint32_t restarts =
            status.restarts_24h >= restarts_at_start ? status.restarts_24h - restarts_at_start : 0;
        const auto judged = trial_app_problem(status.state, restarts, seen_running,
                                              std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start));
        if (judged.kind == TrialJudgement::Good) co_return;
        if (judged.kind == TrialJudgement::Wait) continue;
        log.error("시험으로 띄운 런처가 앱을 띄우지 못한다. 끝내서 에이전트가 쓰던 런처로 되돌리게 한다",
                  {{"why", judged.why}});
        // The default exit function is std::_Exit, which need not flush stdio buffers, so without
        // this the reason just logged could be lost if it is still buffered on stdout.
        std::fflush(stdout);
        exit(3);
        // Reached when the supplied exit function returns instead of ending the process; the
        // watchdog must then not judge again.
        co_return;
    }
}

}  // namespace

std::string_view layer_text(Layer layer) { return layer == Layer::Launcher ? "런처" : "에이전트"; }
// Names the component for pruning and installing releases, unlike layer_text, whose wording goes
// into messages. Translating or rewording it would change which releases are looked for.
std::string_view layer_component(Layer layer) { return layer == Layer::Launcher ? "launcher" : "agent"; }

LayerUpdater::LayerUpdater(asio::any_io_executor executor, LayerSettings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)) {
    auto [sender, receiver] = async::watch<std::optional<proto::LauncherUpdate>>(std::nullopt);
    sender_ = std::move(sender);
}

std::optional<proto::LauncherUpdate> LayerUpdater::read_update_state() const {
    std::lock_guard lock(mu_);
    return record_;
}

// Checks and claims under one lock, so of two simultaneous callers just one gets nullopt and with
// it the job. The other gets the record of the job under way.
std::optional<proto::LauncherUpdate> LayerUpdater::start_if_idle(proto::LauncherUpdate record) {
    std::lock_guard lock(mu_);
    if (in_progress(record_)) return record_;
    record_ = record;
    sender_.set(std::move(record));
    return std::nullopt;
}

// Replaces the record without a check, so it is for the job that won start_if_idle. Setting the
// watch inside the lock keeps its order of values the same as the record's.
void LayerUpdater::publish(proto::LauncherUpdate record) {
    std::lock_guard lock(mu_);
    record_ = record;
    sender_.set(std::move(record));
}

// A Done reply means that the job has started, not that the layer was replaced; the outcome
// appears only in the published record.
proto::CommandReply apply_layer(const std::shared_ptr<LayerUpdater>& updater, const proto::ReleaseVersion& version,
                                bool retry, bool allow_older) {
    const auto l = layer_text(updater->settings().layer);
    proto::LauncherUpdate record{version, now_ms(), proto::LauncherUpdatePhase::Fetching, std::nullopt};
    if (auto busy = updater->start_if_idle(std::move(record)))
        return proto::CommandReplyFailed{
            fmt::format("{} {} 을 바꾸는 중이다. 끝난 뒤에 다시 시킨다", l, busy->version.str())};
    // The coroutine takes its own shared_ptr, which keeps the updater and its settings alive until
    // the detached job ends.
    asio::co_spawn(updater->executor(), run_layer_update(updater, version, retry, allow_older), asio::detached);
    return proto::CommandReplyDone{
        fmt::format("{} {} 을 받아 에이전트에 맡깁니다. 진행은 상태 보고에 나옵니다", l, version.str())};
}

asio::awaitable<void> run_layer_update(std::shared_ptr<LayerUpdater> updater, proto::ReleaseVersion version, bool retry,
                                       bool allow_older) {
    const auto& s = updater->settings();
    const std::string l(layer_text(s.layer));
    // Normally the record claimed by apply_layer, so its time stamp stays the same through all
    // phases. The fallback serves a call made without a claim.
    auto record = updater->read_update_state().value_or(
        proto::LauncherUpdate{version, now_ms(), proto::LauncherUpdatePhase::Fetching, std::nullopt});

    auto staged = co_await stage_for(*updater, version);
    if (!staged) {
        const std::string reason = staged.error().text();
        log.warn("새 릴리스를 받아 두지 못했다", {{"layer", l}, {"version", version.str()}, {"reason", reason}});
        // A closing phase has to be published before returning: a record left in Fetching would
        // make start_if_idle refuse every later update.
        record.phase = proto::LauncherUpdatePhase::Failed;
        record.detail = reason;
        updater->publish(record);
        co_return;
    }
    log.info("새 릴리스를 받아 두었다. 에이전트에 맡긴다", {{"layer", l}, {"version", version.str()}});
    record.phase = proto::LauncherUpdatePhase::Handing;
    record.detail.reset();
    updater->publish(record);

    proto::AgentAsk ask = s.layer == Layer::Launcher ? proto::AgentAsk(proto::TryLauncher{version, retry, allow_older})
                                                     : proto::AgentAsk(proto::TryAgent{version, retry, allow_older});
    AgentCallContext context{try_limit, s.pipe, s.check, std::move(ask), s.clock};
    auto outcome = co_await ask_agent(std::move(context));
    auto handed = handed_of(s.layer, outcome);
    if (handed.phase == proto::LauncherUpdatePhase::Handed)
        log.info("에이전트가 새 릴리스를 받아들였다",
                 {{"layer", l}, {"version", version.str()}, {"detail", handed.detail}});
    else
        log.warn("에이전트가 새 릴리스를 받아들이지 않았다",
                 {{"layer", l}, {"version", version.str()}, {"detail", handed.detail}});
    record.phase = handed.phase;
    record.detail = std::move(handed.detail);
    updater->publish(std::move(record));
}

Status stage_layer_blocking(const SourcePtr& source, std::string_view component, const proto::ReleaseVersion& version,
                            const release::ReleaseKey& key, const fs::path& releases) {
    // Whatever was staged before is gone before the new copy is placed: the agent verifies what
    // it copies, and an old copy kept here would only take room.
    auto pruned = release::prune_releases(releases, component, {});
    // Failing to clear old copies is only logged. It costs room but does not stop the new release
    // from being installed.
    if (!pruned) {
        log.warn("앞서 받아 둔 릴리스를 지우지 못했다", {{"error", pruned.error()}});
    } else {
        for (const auto& [folder, error] : pruned->failed)
            log.warn("앞서 받아 둔 릴리스를 지우지 못했다", {{"folder", folder}, {"error", error}});
    }
    auto installed = release::install_release(source, key, component, version, releases);
    if (!installed) return fail(std::move(installed.error()));
    return {};
}

// The order of the tests matters: a running app is Good whatever its restart count or the time
// taken. A crash loop or a missing executable is a Problem at once, without waiting for the time
// limit.
TrialJudgement trial_app_problem(proto::AppState state, std::uint32_t restarts_since_start, bool seen_running,
                                 std::chrono::seconds since_start) {
    using proto::AppState;
    if (state == AppState::Running || seen_running) return {TrialJudgement::Good, {}};
    if (state == AppState::CrashLooping) return {TrialJudgement::Problem, "키오스크 앱이 거듭 죽는다"};
    if (state == AppState::NotInstalled) return {TrialJudgement::Problem, "키오스크 앱 실행 파일이 없다"};
    // One early exit is tolerated: 1 restart after 60 s still gives Wait, while 2 give Problem.
    if (restarts_since_start >= 2)
        return {TrialJudgement::Problem, fmt::format("키오스크 앱이 뜨기 전에 {}번 끝났다", restarts_since_start)};
    // The caller cuts the time down to whole seconds, so 119.9 s arrives as 119 and still waits;
    // from 120 s on it is a Problem.
    if (since_start > 119s) return {TrialJudgement::Problem, "키오스크 앱이 120초 안에 뜨지 않았다"};
    return {TrialJudgement::Wait, {}};
}

std::chrono::seconds trial_healthy_time() {
    const char* text = std::getenv("HV_APPLY_CHECK_SECS");
    std::uint64_t secs = 0;
    if (text && *text) {
        const std::string_view t(text);
        // The whole text has to be a decimal number that fits 64 bits. "90" gives 90 s and "0" is
        // accepted, while "90s", "-5" or an empty value falls back to 300 s.
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
        if (ec == std::errc{} && end == t.data() + t.size()) return std::chrono::seconds(secs);
    }
    return 300s;
}

async::WatchReceiver<bool> start_trial_confirm(const asio::any_io_executor& executor, TrialInputs inputs) {
    const char* role = std::getenv("HV_LAUNCHER_ROLE");
    const char* version_text = std::getenv("HV_LAUNCHER_VERSION");
    std::optional<proto::ReleaseVersion> version;
    if (version_text)
        if (auto v = proto::release_version_from_str(version_text)) version = std::move(*v);
    // Outside a trial, or when the version is missing or unreadable, there is nothing to confirm:
    // the receiver starts out true and no coroutine is spawned.
    if (!role || std::string_view(role) != "trial" || !version) {
        auto [sender, receiver] = async::watch(true);
        return receiver;
    }
    const auto healthy = trial_healthy_time();
    log.info("에이전트가 시험으로 띄운 런처다. 서버에 닿고 앱이 멀쩡하면 확인을 보낸다",
             {{"version", version->str()}, {"healthy_secs", healthy.count()}});
    auto [sender, receiver] = async::watch(false);
    if (!inputs.exit) inputs.exit = [](int code) { std::_Exit(code); };
    // Has to come before the confirm coroutine is spawned, because that call moves `inputs` away.
    // The supervisor handle and exit function are copied here, but the clock goes by reference and
    // must outlive the watchdog.
    if (inputs.supervisor)
        asio::co_spawn(executor, run_trial_watchdog(*inputs.supervisor, *inputs.clock, inputs.exit), asio::detached);
    asio::co_spawn(executor, run_trial_confirm(std::move(*version), healthy, std::move(inputs), std::move(sender)),
                   asio::detached);
    return receiver;
}

}  // namespace hv::launcher
