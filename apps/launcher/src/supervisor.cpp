#include "hv/launcher/supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/async/deadline.hpp"
#include "hv/async/never.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/atomic_file.hpp"
#include "hv/decimal.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/platform/job.hpp"
#include "hv/platform/process.hpp"
#include "hv/text.hpp"
#include "hv/time.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::int64_t day_ms = 86'400'000;
constexpr std::int64_t window_ms = 300'000;
constexpr std::int64_t stops_allowed = 5;

}  // namespace

void RestartBook::forget_before(std::int64_t now) {
    while (!ring_.empty() && now - ring_.front() >= day_ms) ring_.pop_front();
}

bool RestartBook::note_restart(std::int64_t now) {
    ring_.push_back(now);
    forget_before(now);
    std::int64_t threshold = now - window_ms;
    if (ordered_ && *ordered_ >= threshold) threshold = *ordered_;
    std::int64_t count = 0;
    for (auto t : ring_)
        if (t > threshold) ++count;
    return count < stops_allowed;
}

std::uint32_t RestartBook::restarts_24h(std::int64_t now) {
    forget_before(now);
    return static_cast<std::uint32_t>(ring_.size());
}

void AppLog::append_line(std::string_view text) {
    std::lock_guard lock(mu_);
    append_locked(text);
}

void AppLog::append_output_line(std::string_view text) {
    std::lock_guard lock(mu_);
    append_locked(text);
    if (!trim_unicode_space(text).empty()) last_output_ = std::string(text);
}

std::optional<std::string> AppLog::last_output_line() {
    std::lock_guard lock(mu_);
    return last_output_;
}

void AppLog::append_locked(std::string_view text) {
    if (file_ && written_ > limit) {
        file_.reset();
        fs::path older = path_;
        older.replace_extension("log.1");
        std::error_code ignored;
        fs::rename(path_, older, ignored);
    }
    if (!file_) {
        std::error_code ec;
        if (path_.has_parent_path()) ec = create_folders(path_.parent_path(), log_folder_mode);
        if (ec) return;
        Fd f(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!f) return;
        struct stat st {};
        written_ = ::fstat(f.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        file_ = std::move(f);
    }
    std::string line(text);
    line += '\n';
    if (write_all(file_.get(), line) == 0) written_ += line.size();
}

std::string app_log_launcher_line(std::int64_t now_ms, std::string_view level, std::string_view text) {
    std::string line = format_utc_ms(now_ms);
    line += "  ";
    line += level;
    line += " launcher: ";
    line += text;
    return line;
}

void AppLog::write_app_log_line(std::string_view level, std::string_view text) {
    append_line(app_log_launcher_line(now_ms(), level, text));
}

std::string app_output_line(std::string_view bytes) {
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
    return utf8_lossy(bytes);
}

void OutputLines::feed(std::string_view bytes, const std::function<void(std::string_view)>& piece) {
    while (!bytes.empty()) {
        const std::size_t room = max_piece - pending_.size();
        const auto lf = bytes.substr(0, room).find('\n');
        const std::size_t take = lf == std::string_view::npos ? std::min(room, bytes.size()) : lf + 1;
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (lf != std::string_view::npos || pending_.size() == max_piece) {
            piece(pending_);
            pending_.clear();
        }
    }
}

void OutputLines::finish(const std::function<void(std::string_view)>& piece) {
    if (!pending_.empty()) piece(pending_);
    pending_.clear();
}

asio::awaitable<void> copy_app_output(asio::posix::stream_descriptor stream, AppLog& log) {
    OutputLines lines;
    auto write = [&log](std::string_view piece) { log.append_output_line(app_output_line(piece)); };
    char buffer[8192];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), async::use_tuple);
        if (ec || n == 0) break;
        lines.feed(std::string_view(buffer, n), write);
    }
    lines.finish(write);
}

namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr hv::log::Target sup_log("hv_launcher::supervisor");

constexpr auto first_hello_limit = 60s;
constexpr auto silence_limit = 30s;
constexpr auto restart_pause = 1s;
constexpr auto missing_check = 30s;
// How long the last launch's output may take to reach app.log before a crash loop is told.
constexpr auto output_drain_limit = 2s;

// A wait that never ends unless cancelled, for a source left out of a wait.
using async::never;

// Until the app's pipe task says something or ends; what it said stays queued for the winner.
asio::awaitable<void> signal_ready(async::ChannelReceiver<AppSignal>& signals, bool open) {
    if (open)
        co_await signals.ready();
    else
        co_await never();
}

// A switch under watch: armed until the first hello, then judged at its deadline.
struct SwitchWatch {
    VerdictSender verdict;
    std::optional<async::SteadyClock::time_point> deadline;
};

// The hello instant plus the check time, held at the clock's far end when that cannot be told.
async::SteadyClock::time_point watch_deadline(async::SteadyClock::time_point now, std::chrono::seconds check) {
    using TimePoint = async::SteadyClock::time_point;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - now);
    if (check >= room) return TimePoint::max();
    return now + check;
}

// The run loop's state; owned by the loop alone.
struct Loop {
    SupervisorSettings settings;
    async::ChannelReceiver<SupervisorCommand> commands;
    async::WatchSender<proto::AppReport> status;
    std::shared_ptr<AppLink> app_link;
    RestartBook book;
    std::shared_ptr<AppLog> app_log;
    std::optional<platform::Job> job;
    std::chrono::seconds check{};
    std::optional<SwitchWatch> watch;
    // The program path whose absence was last told, so that it is told once, not every 30 s.
    std::optional<fs::path> missing_told;

    std::int64_t now_ms() const { return settings.wall->now_ms(); }
    // Ends the watch with its verdict; a verdict nobody waits for any more is dropped.
    void answer(SwitchVerdict verdict) {
        if (!watch) return;
        auto sender = std::move(watch->verdict);
        watch.reset();
        std::move(sender).send(std::move(verdict));
    }
    void publish(proto::AppState state, std::optional<std::string> version = std::nullopt,
                 std::optional<std::string> problem = std::nullopt) {
        status.set(proto::AppReport{state, std::move(version), book.restarts_24h(now_ms()), std::move(problem)});
    }
    // The application is down when this runs.
    asio::awaitable<void> carry_out(SupervisorCommand command) {
        if (std::holds_alternative<RestartCommand>(command)) {
            sup_log.info("운영자가 시켜서 앱을 다시 띄운다");  // a watch keeps its deadline
            co_return;
        }
        if (auto* endpoint = std::get_if<IotEndpointCommand>(&command)) {
            sup_log.info("iot-api 가 바뀌어 앱을 다시 띄운다", {{"url", endpoint->url}});
            settings.iot_api = std::move(endpoint->url);
            co_return;
        }
        if (auto* to = std::get_if<SwitchCommand>(&command)) {
            sup_log.info("다른 실행 파일로 바꿔 띄운다", {{"app", to->exe.string()}});
            settings.exe = std::move(to->exe);
            watch.reset();  // the earlier verdict channel closes unanswered
            if (to->verdict) watch = SwitchWatch{std::move(*to->verdict), std::nullopt};
            co_return;
        }
        auto& pause = std::get<MediaPause>(command);
        sup_log.info("미디어를 바꿔 놓는 동안 앱을 내려 둔다");
        publish(proto::AppState::Starting);
        // A watch starts again at the next hello.
        if (watch) watch->deadline.reset();
        std::move(pause.down).send(std::monostate{});
        co_await pause.resume.async_receive();
        sup_log.info("앱을 다시 띄운다");
    }
};

enum class Next { Launch, Stopped, Command, End };

// Ends when every output copier of one launch has ended: the application's last lines are
// then in app.log.
using OutputDone = async::ChannelReceiver<std::monostate>;

struct LaunchEnd {
    Next next = Next::Launch;
    std::string reason;                        // of Stopped
    std::optional<SupervisorCommand> command;  // of Command
    std::optional<OutputDone> output_done = std::nullopt;

    static LaunchEnd stopped(std::string why) { return {Next::Stopped, std::move(why), std::nullopt, std::nullopt}; }
};

// One launch, from the start of the process to its stop.
asio::awaitable<LaunchEnd> run_launch(Loop& loop) {
    auto executor = co_await asio::this_coro::executor;
    auto& clock = *loop.settings.clock;
    const std::string exe = loop.settings.exe.string();
    platform::Launch launch{loop.settings.exe,      {}, {}, {}, platform::stdio::Null{}, platform::stdio::Pipe{},
                            platform::stdio::Pipe{}};
    if (loop.settings.iot_api) launch.env.emplace_back("HV_IOT_API", *loop.settings.iot_api);
    launch.env.emplace_back("HV_LAUNCHER_PIPE", loop.settings.pipe_name);
    launch.env.emplace_back("HV_APP_DATA_DIR", loop.settings.app_data.string());

    auto started = loop.job ? loop.job->start(launch) : platform::start_process(launch);
    if (!started) {
        const auto& chain = started.error().chain();
        co_return LaunchEnd::stopped("앱을 실행하지 못했다: " + (chain.empty() ? std::string() : chain.back()));
    }
    platform::Process process = std::move(*started);
    const std::string pid = std::to_string(process.pid());
    sup_log.info("앱을 띄웠다", {{"app", exe}, {"pid", static_cast<std::int64_t>(process.pid())}});
    loop.app_log->write_app_log_line("INFO", "앱을 띄웠다 app=" + exe + " pid=" + pid);
    Fd outputs[] = {process.take_output(), process.take_error()};
    auto [copying_tx, output_done] = async::push_channel<std::monostate>();
    // The copiers share the sender: the channel ends when the last of them has.
    auto copying = std::make_shared<async::PushSender<std::monostate>>(std::move(copying_tx));
    for (Fd& fd : outputs) {
        if (!fd) continue;
        // Each copier holds the log, so one still draining after this launch finds it there.
        asio::co_spawn(
            executor,
            [](asio::posix::stream_descriptor stream, std::shared_ptr<AppLog> log,
               std::shared_ptr<async::PushSender<std::monostate>>) -> asio::awaitable<void> {
                co_await copy_app_output(std::move(stream), *log);
            }(asio::posix::stream_descriptor(executor, fd.release()), loop.app_log, copying),
            asio::detached);
    }
    copying.reset();

    auto [signals_tx, signals] = async::push_channel<AppSignal>();
    // The task keeps its signal: its last completion still touches the slot after the stop.
    auto pipe_stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        executor,
        [](AppPipeInputs in, std::shared_ptr<asio::cancellation_signal>) -> asio::awaitable<void> {
            co_await run_app_pipe(std::move(in));
        }(AppPipeInputs{loop.settings.pipe_name, loop.settings.screen, loop.app_link, std::move(signals_tx),
                                                                         process.pid(), &clock},
                                                                         pipe_stop),
        asio::bind_cancellation_slot(pipe_stop->slot(), asio::detached));

    std::optional<asio::posix::stream_descriptor> end;
    if (auto watch = process.end_watch()) end.emplace(executor, watch->release());
    bool hello_seen = false;
    bool signals_open = true;
    bool deferred_endpoint = false;
    auto liveness = clock.now() + first_hello_limit;

    LaunchEnd out;
    for (;;) {
        auto process_end = [&]() -> asio::awaitable<void> {
            if (end)
                co_await end->async_wait(asio::posix::stream_descriptor::wait_read, async::use_tuple);
            else
                co_await never();
        };
        auto watch_end = [&]() -> asio::awaitable<void> {
            if (loop.watch && loop.watch->deadline)
                co_await clock.sleep_until(*loop.watch->deadline);
            else
                co_await never();
        };
        const auto waited = liveness;
        // Only readiness is raced, so a signal or command that comes at the instant another side
        // wins is still there for the next round.
        auto event = co_await (process_end() || signal_ready(signals, signals_open) || loop.commands.ready() ||
                               clock.sleep_until(waited) || watch_end());
        if (event.index() == 0) {
            auto exit = process.poll();
            if (exit && !*exit) continue;  // readable before the reaping is possible: look again
            out = LaunchEnd::stopped(exit ? "앱이 스스로 끝났다(" + (*exit)->text() + ")"
                                          : "앱의 상태를 알 수 없다: " + exit.error().text());
            break;
        }
        if (event.index() == 1) {
            while (auto signal = signals.try_receive()) {
                if (*signal) {
                    sup_log.info("앱이 인사했다", {{"version", **signal}});
                    hello_seen = true;
                    loop.publish(proto::AppState::Running, **signal);
                    if (loop.watch && !loop.watch->deadline)
                        loop.watch->deadline = watch_deadline(clock.now(), loop.check);
                }
                liveness = clock.now() + silence_limit;
            }
            // The pipe task ended; the deadline runs on unrenewed.
            if (signals.is_closed()) signals_open = false;
            continue;
        }
        if (event.index() == 2) {
            auto command = loop.commands.try_receive();
            if (!command && !loop.commands.is_closed()) continue;
            if (auto* endpoint = command ? std::get_if<IotEndpointCommand>(&*command) : nullptr;
                endpoint && loop.watch) {
                // Restarting now would end the watch with a verdict on the wrong launch.
                sup_log.info("바꿔 띄운 앱을 지켜보는 중이다. iot-api 는 판정이 난 뒤에 바꾼다",
                             {{"url", endpoint->url}});
                loop.settings.iot_api = std::move(endpoint->url);
                deferred_endpoint = true;
                continue;
            }
            out = command ? LaunchEnd{Next::Command, {}, std::move(*command)} : LaunchEnd{Next::End, {}, std::nullopt};
            break;
        }
        if (event.index() == 4) {
            sup_log.info("바꿔 띄운 앱이 제대로 떴다");
            loop.answer(SwitchVerdict{});
            if (deferred_endpoint && loop.settings.iot_api) {
                out = LaunchEnd{Next::Command, {}, SupervisorCommand{IotEndpointCommand{*loop.settings.iot_api}}};
                break;
            }
            continue;
        }
        if (clock.now() < liveness) continue;  // signs of life came meanwhile
        out = LaunchEnd::stopped(hello_seen ? "앱이 살아 있다는 소식이 끊겼다. 멈춘 것으로 보고 끈다"
                                            : "앱이 60초 안에 인사하지 않았다. 뜨지 못한 것으로 보고 끈다");
        break;
    }

    // The stop: the pipe task first, then the link, then the process itself.
    pipe_stop->emit(asio::cancellation_type::terminal);
    loop.app_link->lock()->reset();
    process.terminate();
    out.output_done = std::move(output_done);
    co_return out;
}

asio::awaitable<void> run_app_loop(std::shared_ptr<Loop> loop) {
    auto& clock = *loop->settings.clock;
    if (auto job = platform::Job::create())
        loop->job.emplace(std::move(*job));
    else
        sup_log.warn("앱을 런처에 묶어 두지 못했다. 런처가 강제로 끝나면 앱이 남을 수 있다", {{"error", job.error()}});
    loop->check = apply_check_duration();

    for (;;) {
        std::error_code ec;
        if (!fs::is_regular_file(loop->settings.exe, ec)) {
            loop->answer(SwitchVerdict{"앱 실행 파일이 없다"});
            const std::string exe = loop->settings.exe.string();
            // Said once per path: the 30-second look that follows stays quiet.
            if (loop->missing_told != loop->settings.exe) {
                sup_log.error("키오스크 앱 실행 파일이 없다. 생길 때까지 30초마다 다시 본다", {{"app", exe}});
                loop->missing_told = loop->settings.exe;
            }
            loop->publish(proto::AppState::NotInstalled, std::nullopt, "키오스크 앱 실행 파일이 없다: " + exe);
            auto event = co_await (loop->commands.ready() || clock.sleep_until(clock.now() + missing_check));
            if (event.index() == 0) {
                auto command = loop->commands.try_receive();
                if (!command) {
                    if (loop->commands.is_closed()) co_return;
                    continue;
                }
                co_await loop->carry_out(std::move(*command));
            }
            continue;
        }
        loop->missing_told.reset();
        loop->publish(proto::AppState::Starting);
        LaunchEnd end = co_await run_launch(*loop);
        if (end.next == Next::End) co_return;
        if (end.next == Next::Command) {
            loop->book.set_ordered_restart(loop->now_ms());
            co_await loop->carry_out(std::move(*end.command));
            continue;
        }
        sup_log.warn("앱이 끝났다", {{"why", end.reason}});
        loop->app_log->write_app_log_line("WARN", "앱이 끝났다 why=" + end.reason);
        if (loop->watch) {
            // The failed build is not launched again on its own account: the applier decides.
            sup_log.warn("바꿔 띄운 앱이 제대로 뜨지 않았다. 되돌리라는 지시를 기다린다");
            loop->answer(SwitchVerdict{end.reason});
            std::optional<SupervisorCommand> command;
            for (;;) {
                command = co_await loop->commands.receive();
                auto* endpoint = command ? std::get_if<IotEndpointCommand>(&*command) : nullptr;
                if (!endpoint) break;
                // Launching the failed build for a new address would undo the hold.
                sup_log.info("되돌리기를 기다리는 중이다. iot-api 는 되돌린 앱을 띄울 때 준다",
                             {{"url", endpoint->url}});
                loop->settings.iot_api = std::move(endpoint->url);
            }
            if (!command) co_return;
            co_await loop->carry_out(std::move(*command));
            continue;
        }
        if (loop->book.note_restart(loop->now_ms())) {
            co_await clock.sleep_until(clock.now() + restart_pause);
            continue;
        }
        // The cause is usually in the application's own words: say where they are and the last of them.
        if (end.output_done)
            co_await async::with_deadline(clock, clock.now() + output_drain_limit, end.output_done->receive());
        constexpr std::string_view looping =
            "앱이 5분 안에 5번 끝났다. 다시 띄우기를 멈춘다. 운영자가 앱 재시작을 시키면 다시 시도한다";
        const std::string app_log = loop->app_log->path().string();
        if (auto last = loop->app_log->last_output_line())
            sup_log.error(looping, {{"app_log", app_log}, {"last_line", *last}});
        else
            sup_log.error(looping, {{"app_log", app_log}, {"last_line", "(앱이 아무것도 적지 않았다)"}});
        loop->publish(proto::AppState::CrashLooping);
        auto command = co_await loop->commands.receive();
        if (!command) co_return;
        co_await loop->carry_out(std::move(*command));
        loop->book.set_ordered_restart(loop->now_ms());
    }
}

}  // namespace

std::optional<ResumeGuard> SupervisorHandle::pause_for_media(const asio::any_io_executor& executor) const {
    auto [down_tx, down_rx] = async::one_shot<std::monostate>();
    auto [resume_tx, resume_rx] = async::one_shot<std::monostate>();
    if (!commands->push(MediaPause{std::move(down_tx), std::move(resume_rx)})) return std::nullopt;
    auto down = asio::co_spawn(
                    executor,
                    [](async::OneShotReceiver<std::monostate> rx) -> asio::awaitable<bool> {
                        auto [ec, signal] = co_await rx.async_receive();
                        co_return !ec && signal.has_value();
                    }(std::move(down_rx)),
                    asio::use_future)
                    .get();
    if (!down) return std::nullopt;
    return ResumeGuard(std::move(resume_tx));
}

std::chrono::seconds apply_check_duration() {
    constexpr std::chrono::seconds fallback{300};
    const char* text = std::getenv("HV_APPLY_CHECK_SECS");
    const auto value = text ? unsigned_decimal(text) : std::nullopt;
    if (!value) return fallback;
    // Held where the duration type ends; the deadline is bounded again at the clock's end.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*value, most)));
}

SupervisorHandle spawn_supervisor(const asio::any_io_executor& executor, SupervisorSettings settings) {
    auto [commands_tx, commands_rx] = async::push_channel<SupervisorCommand>();
    auto [status_tx, status_rx] = async::watch(proto::AppReport{proto::AppState::Starting, std::nullopt, 0});
    auto loop = std::make_shared<Loop>();
    loop->app_log = std::make_shared<AppLog>(settings.app_log);
    loop->settings = std::move(settings);
    loop->commands = std::move(commands_rx);
    loop->status = std::move(status_tx);
    loop->app_link = std::make_shared<AppLink>();
    SupervisorHandle handle{std::make_shared<async::PushSender<SupervisorCommand>>(std::move(commands_tx)),
                            std::move(status_rx), loop->app_link};
    // On a strand of its own: the loop, each launch's pipe task and the branches of their races
    // (which run as tasks of their own on the same executor) share cancellation slots and state,
    // and the run time's pool has several threads.
    asio::co_spawn(asio::make_strand(executor), run_app_loop(std::move(loop)), asio::detached);
    return handle;
}

}  // namespace hv::launcher
