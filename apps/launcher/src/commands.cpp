/*
 * Carries out the commands that the operator's server sends to the device and words the replies.
 * handle_command picks the branch by command type and returns either a finished reply or a
 * deferred one, a function whose coroutine produces the reply later. Releases and reboots are
 * deferred to the applier's workers, and media commands wait for the app's answer over its link.
 * Log requests are answered directly: the tail of the file is read, filtered by time and text, and
 * cut to a size the reply can carry.
 */
#include "hv/launcher/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "hv/async/deadline.hpp"
#include "hv/fd.hpp"
#include "hv/overloaded.hpp"
#include "hv/platform/process.hpp"
#include "hv/text.hpp"
#include "hv/time.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;

// 16 MiB, shared by the current log and its older copy: what the first uses up is taken off the
// second.
constexpr std::uint64_t tail_budget = 16'777'216;
// 256 KiB of log text in one reply, counted in bytes after filtering.
constexpr std::size_t reply_budget = 262'144;
constexpr std::uint32_t max_lines = 1000;

constexpr std::string_view no_app_text = "이 런처는 키오스크 앱을 관리하지 않게 설정돼 있다";

// Goes through unsigned char because tolower is undefined for negative values, which the bytes of
// Korean text would be where char is signed.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar; the day is
// counted on from the month's start even past the month's end.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division rounds toward zero, so a negative year is shifted by 399 first to get the era below
    // it: year -1 gives -400 / 400 = -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Does not check the length: `at + n` must lie within the line, which log_line_time makes sure of
// first. One character that is not a digit makes the whole field fail.
std::optional<unsigned> digits(std::string_view line, std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(line[i] - '0');
    }
    return v;
}

Error read_error(const fs::path& path, int err) {
    return Error(os_error_text(err)).context(path.string() + " 를 읽지 못했다");
}

// The agent's logs sit under the kiosk root, not the launcher's data folder: when they are not
// there at all, the operator is told which folder was looked in, in words, after the system's.
std::string missing_log_hint(std::string text, proto::LogSource source, const fs::path& file) {
    // The hint is for the agent's and hv-boot's logs; for other sources the system's error is
    // returned as it came.
    if (source != proto::LogSource::Agent && source != proto::LogSource::Boot) return text;
    std::error_code ec;
    // If the file exists, it failed for another reason than being absent, and if that cannot be
    // found out, no guess is added. Both keep the plain error.
    if (fs::exists(file, ec) || ec) return text;
    // hv-boot writes boot.log in every run but agent.log only as a service: in a console run
    // the agent's lines go to hv-boot's terminal and nowhere else.
    if (source == proto::LogSource::Agent && fs::exists(file.parent_path() / "boot.log", ec))
        return text + ". 이 기기의 " + file.parent_path().string() +
               " 폴더에 에이전트의 로그가 없다: hv-boot 의 로그는 있으니 hv-boot 를 --console 로 띄운 것이다. 그때 "
               "에이전트의 줄은 hv-boot 를 띄운 창에만 나오고 파일로는 남지 않는다";
    const char* missing = source == proto::LogSource::Agent
                              ? "에이전트의 로그가 없다: 에이전트가 이 키오스크 폴더에서 돈 적이 없거나"
                              : "hv-boot 의 로그가 없다: hv-boot 가 이 키오스크 폴더에서 돈 적이 없거나";
    return text + ". 이 기기의 " + file.parent_path().string() + " 폴더에 " + missing +
           " 키오스크 폴더(HV_KIOSK_ROOT)가 다르다";
}

// Windows' own restart, five seconds from now.
proto::CommandReply reboot() {
    // `SystemRoot` says where Windows is installed; the usual folder stands in when the variable
    // is not set.
    const char* root = std::getenv("SystemRoot");
    const fs::path program = fs::path(root ? root : "C:\\Windows") / "System32" / "shutdown.exe";
    platform::Launch launch{program, {"/r", "/t", "5", "/c", "Halvora 운영자가 재시작을 요청했습니다."}};
    auto started = platform::start_process(launch);
    if (!started) {
        const auto& chain = started.error().chain();
        return proto::CommandReplyFailed{program.string() +
                                         " 를 실행하지 못했다: " + (chain.empty() ? std::string() : chain.back())};
    }
    // Waits for shutdown.exe itself, not for the restart: its exit code is how a refusal is
    // noticed and reported.
    auto exit = started->wait();
    if (!exit) return proto::CommandReplyFailed{program.string() + " 를 실행하지 못했다: " + exit.error().text()};
    if (exit->code != 0)
        return proto::CommandReplyFailed{"shutdown.exe 가 실패했다(" + std::to_string(exit->code) +
                                         "). 재시작 권한이 없을 수 있다"};
    return proto::CommandReplyDone{"5초 뒤에 PC 를 재시작합니다."};
}

// Work that blocks (an apply's whole-release check, shutdown.exe) runs on the applier's workers,
// so the link goes on.
DeferredReply off_the_link(std::function<proto::CommandReply()> work) {
    // Nothing runs yet: the work goes to the pool when the returned function is called. It is
    // passed on as a copy, so the function keeps its own.
    return [work = std::move(work)] { return on_applier_pool(work); };
}

}  // namespace

// The tables are indexed by the variant's position, so their order must follow the order of the
// alternatives. The static_asserts catch a missing or extra name but not two that are swapped. A
// media command gives the name of the inner command instead of `media`.
std::string_view command_name(const proto::DeviceCommand& command) {
    if (auto* media = std::get_if<proto::DeviceCommandMedia>(&command)) {
        static constexpr std::string_view names[] = {"media_status", "play_music", "stop_music",
                                                     "play_video",   "stop_video", "media_unknown"};
        static_assert(std::variant_size_v<proto::MediaCommand::variant> == std::size(names));
        return names[media->media.index()];
    }
    static constexpr std::string_view names[] = {"reboot",           "fetch_log",      "restart_app", "apply_release",
                                                 "rollback_release", "apply_launcher", "apply_agent", "media",
                                                 "move_server",      "sync_media",     "unknown"};
    static_assert(std::variant_size_v<proto::DeviceCommand::variant> == std::size(names));
    return names[command.index()];
}

// Reads at most the last `budget` bytes and sets `cut` when the file was longer. The size is taken
// once, so lines appended during the read are left for the next request.
Result<LogTail> read_log_tail(const fs::path& path, std::uint64_t budget) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::unexpected(read_error(path, errno));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return std::unexpected(read_error(path, errno));
    const auto length = static_cast<std::uint64_t>(st.st_size);
    LogTail tail;
    tail.cut = length > budget;
    if (tail.cut && ::lseek(f.get(), static_cast<off_t>(length - budget), SEEK_SET) < 0)
        return std::unexpected(read_error(path, errno));
    tail.bytes.resize(static_cast<std::size_t>(std::min(length, budget)));
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so it goes on until the buffer is full or
    // the file ends; a read interrupted by a signal is repeated.
    while (got < tail.bytes.size()) {
        const ssize_t n = ::read(f.get(), tail.bytes.data() + got, tail.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(read_error(path, errno));
        if (n == 0) break;  // shortened meanwhile
        got += static_cast<std::size_t>(n);
    }
    tail.bytes.resize(got);
    if (tail.cut) {
        // The start of a cut tail is usually the middle of a line, so everything up to the first
        // line feed goes. With a budget of 6, "abcd\nefgh\nij\n" yields "gh\nij\n", and "ij\n" is
        // left. Without any line feed nothing is left.
        const auto lf = tail.bytes.find('\n');
        tail.bytes.erase(0, lf == std::string::npos ? tail.bytes.size() : lf + 1);
    }
    return tail;
}

// Reads a leading `YYYY-MM-DDTHH:MM:SS` as seconds since 1970 and ignores what follows, a fraction
// or a zone included. "1970-01-02T00:01:00" gives 86400 + 60 = 86460. Other shapes give no time.
std::optional<std::int64_t> log_line_time(std::string_view line) {
    // The stamp takes 19 characters; this test is what makes the fixed positions below readable.
    if (line.size() <= 18) return std::nullopt;
    if (line[4] != '-' || line[7] != '-' || line[10] != 'T' || line[13] != ':' || line[16] != ':') return std::nullopt;
    const auto year = digits(line, 0, 4), month = digits(line, 5, 2), day = digits(line, 8, 2),
               hour = digits(line, 11, 2), minute = digits(line, 14, 2), second = digits(line, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Second 60 is let through for leap seconds. Days are held to 31 whatever the month, and
    // days_from_civil carries the surplus over: 31 February 2024 counts as 2 March.
    if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour >= 24 || *minute >= 60 ||
        *second >= 61)
        return std::nullopt;
    return days_from_civil(*year, *month, *day) * 86'400 + *hour * 3600 + *minute * 60 + *second;
}

// Call it for the lines in file order, as it remembers the last time seen. A line without a stamp
// takes the time of the one before it, so the further lines of a multi-line entry stay with their
// first. Before any stamp is seen, a cutoff rejects such lines.
bool LogLineFilter::pass(std::string_view line) {
    if (auto t = log_line_time(line)) last_time_ = t;
    if (cutoff_ && !(last_time_ && *last_time_ >= *cutoff_)) return false;
    // Lowers the line but not the search text, which must come in lower case already;
    // fetch_log_text sees to that.
    if (contains_ && lower_ascii(line).find(*contains_) == std::string::npos) return false;
    return true;
}

// Fails if the current log cannot be read; a missing or unreadable older copy is passed over. The
// result is the newest matching lines, oldest first, without a final line feed.
Result<std::string> fetch_log_text(const fs::path& path, std::uint32_t lines, std::optional<std::uint64_t> since_s,
                                   std::optional<std::string> contains, std::int64_t now_s) {
    std::optional<std::int64_t> cutoff;
    if (since_s) {
        const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_s, 0));
        // The subtraction is unsigned and would wrap for a span longer than the clock, so that
        // case becomes 0. With now 1000, a span of 300 gives a cutoff of 700 and a span of 5000
        // gives 0.
        cutoff = static_cast<std::int64_t>(*since_s > now ? 0 : now - *since_s);
    }
    auto current = HV_TRY(read_log_tail(path, tail_budget));
    std::string bytes;
    // The older copy is added when the current log was read whole. After a cut, the dropped start
    // of the current log would be a gap between the two.
    if (!current.cut) {
        fs::path older = path;
        // `app.log` becomes `app.log.1`: the extension is replaced, not added to.
        older.replace_extension("log.1");
        if (auto copy = read_log_tail(older, tail_budget - current.bytes.size())) {
            bytes = std::move(copy->bytes);
            // Without this line feed, the last line of the older copy and the first of the current
            // log would run together as one.
            if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
        }
    }
    bytes += current.bytes;
    // `kept` and `rest` below are views into this string, so it must stay alive and unchanged
    // until the reply is built.
    const std::string text = utf8_lossy(bytes);

    if (contains) {
        *contains = lower_ascii(*contains);
        // An empty search text would match every line anyway, so it counts as no filter.
        if (contains->empty()) contains.reset();
    }
    LogLineFilter filter(cutoff, std::move(contains));
    std::vector<std::string_view> kept;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        // A carriage return is dropped when a line feed followed it. An unfinished last line keeps
        // its bytes as they are.
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (filter.pass(line)) kept.push_back(line);
    }
    // Asking for 0 lines gives 1, and asking for 5000 gives 1000. The surplus is taken off the
    // front, so the newest lines remain.
    const std::size_t n = std::clamp<std::uint32_t>(lines, 1, max_lines);
    if (kept.size() > n) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(n));
    // Each line counts one byte more for its line feed. Three lines of 100,000 bytes make 300,003,
    // over the 262,144 allowed, so the oldest goes and 200,002 remain. The last line is kept even
    // if it is over the limit by itself.
    std::size_t total = 0;
    for (auto line : kept) total += line.size() + 1;
    std::size_t first = 0;
    while (kept.size() - first > 1 && total > reply_budget) total -= kept[first++].size() + 1;
    std::string out;
    for (std::size_t i = first; i < kept.size(); ++i) {
        if (i > first) out += '\n';
        out += kept[i];
    }
    return out;
}

// Passes one command to the app and waits up to `limit` for its answer. `state` serves to word the
// failure when there is no link; once there is a sender, it is not looked at.
boost::asio::awaitable<proto::CommandReply> relay_media_answer(proto::MediaCommand command, std::chrono::seconds limit,
                                                               AppLinkSender sender, proto::AppState state,
                                                               async::SteadyClock& clock) {
    using proto::AppState;
    if (!sender) {
        switch (state) {
            case AppState::Starting:
                co_return proto::CommandReplyFailed{"키오스크 앱이 아직 뜨는 중이다. 잠시 뒤에 다시 한다"};
            case AppState::CrashLooping:
                co_return proto::CommandReplyFailed{"키오스크 앱이 반복해서 죽어 멈춰 있다. 앱 재시작이 먼저다"};
            case AppState::NotInstalled: co_return proto::CommandReplyFailed{"키오스크 앱이 설치돼 있지 않다"};
            default: co_return proto::CommandReplyFailed{"키오스크 앱이 런처와 이어져 있지 않다"};
        }
    }
    // The request carries the sending end along; if that end is dropped unanswered, the receiver
    // is woken with an empty value and does not sit out the limit.
    auto [reply_tx, reply_rx] = async::one_shot<proto::CommandReply>();
    if (!sender->push(MediaRequest{std::move(command), std::move(reply_tx)}))
        co_return proto::CommandReplyFailed{"앱과의 통로가 방금 끊겼다"};
    // Two layers of emptiness: the outer one means the time ran out, the inner one that the app's
    // side let go of the request.
    auto answer = co_await async::with_deadline(clock, limit, reply_rx.receive());
    if (!answer)
        co_return proto::CommandReplyFailed{"앱이 " + std::to_string(limit.count()) +
                                            "초 안에 답하지 않았다. 이 명령을 모르는 옛 앱이거나 앱이 멈췄을 수 있다"};
    if (!*answer) co_return proto::CommandReplyFailed{"앱이 답하기 전에 통로가 끊겼다. 명령이 실행됐는지는 알 수 없다"};
    co_return std::move(**answer);
}

// A branch whose part of the launcher is not set up answers at once: without a supervisor or
// applier that the app is not managed here, without a media store or updater that the command is
// unsupported. Command types with no branch of their own also end as unsupported.
HandleResult handle_command(const CommandInputs& inputs, const proto::DeviceCommand& command) {
    using proto::CommandReply;
    return std::visit(
        Overloaded{
            [&](const proto::DeviceCommandFetchLog& fetch) -> HandleResult {
                fs::path file;
                switch (fetch.source) {
                    case proto::LogSource::Launcher: file = inputs.log_sources.launcher; break;
                    case proto::LogSource::App: file = inputs.log_sources.app; break;
                    case proto::LogSource::Agent: file = inputs.log_sources.agent_logs / "agent.log"; break;
                    case proto::LogSource::Boot: file = inputs.log_sources.agent_logs / "boot.log"; break;
                    default: return CommandReply(proto::CommandReplyFailed{"이 런처가 모르는 종류의 로그다"});
                }
                // The clock is in milliseconds, while log times and the requested span are in
                // seconds.
                const auto now_s = now_ms() / 1000;
                auto text = fetch_log_text(file, fetch.lines, fetch.since_s, fetch.contains, now_s);
                if (!text)
                    return CommandReply(
                        proto::CommandReplyFailed{missing_log_hint(text.error().text(), fetch.source, file)});
                return CommandReply(proto::CommandReplyDone{std::move(*text)});
            },
            [&](const proto::DeviceCommandRestartApp&) -> HandleResult {
                if (!inputs.supervisor) return CommandReply(proto::CommandReplyFailed{std::string(no_app_text)});
                if (!inputs.supervisor->request_restart())
                    return CommandReply(
                        proto::CommandReplyFailed{"앱을 지켜보는 부분이 멈춰 있다. 런처를 다시 시작해야 한다"});
                return CommandReply(proto::CommandReplyDone{"앱을 끄고 다시 띄웁니다."});
            },
            [&](const proto::DeviceCommandMedia& media) -> HandleResult {
                if (!inputs.supervisor) return CommandReply(proto::CommandReplyFailed{std::string(no_app_text)});
                // Copies the sender out of the locked slot; the lock is released at the end of
                // this statement and is not held while the app is being waited for.
                AppLinkSender sender = *inputs.supervisor->app_link->lock();
                const auto state = inputs.supervisor->app_status().state;
                // Captures copies, not `inputs`, which is a reference that may be gone when the
                // deferred reply runs.
                return DeferredReply([command = media.media, sender = std::move(sender), state,
                                      clock = inputs.clock]() -> boost::asio::awaitable<CommandReply> {
                    return relay_media_answer(command, std::chrono::seconds(10), sender, state, *clock);
                });
            },
            [&](const proto::DeviceCommandApplyRelease& apply) -> HandleResult {
                if (!inputs.applier) return CommandReply(proto::CommandReplyFailed{std::string(no_app_text)});
                // The applier handle and the version are copied into the work, since it starts
                // after this function has returned.
                return off_the_link(
                    [applier = inputs.applier, version = apply.version] { return applier->apply_release(version); });
            },
            [&](const proto::DeviceCommandRollbackRelease&) -> HandleResult {
                if (!inputs.applier) return CommandReply(proto::CommandReplyFailed{std::string(no_app_text)});
                return off_the_link([applier = inputs.applier] { return applier->rollback_release(); });
            },
            [&](const proto::DeviceCommandReboot&) -> HandleResult {
                // The reply is still Done, but its text says that this was a rehearsal, so the
                // operator does not wait for a restart.
                if (inputs.dry_run_power)
                    return CommandReply(proto::CommandReplyDone{
                        "(시늉) 재시작 명령을 받았습니다. 이 런처는 실제로는 재시작하지 않게 설정돼 있습니다."});
                return off_the_link(reboot);  // shutdown.exe is waited for away from the link
            },
            [&](const proto::DeviceCommandSyncMedia& sync) -> HandleResult {
                if (!inputs.media) return CommandReply(proto::CommandReplyUnsupported{});
                auto answer = apply_media_target(*inputs.media, sync.version);
                // Both outcomes bring their own text, which goes to the operator unchanged.
                if (!answer) return CommandReply(proto::CommandReplyFailed{std::move(answer.error())});
                return CommandReply(proto::CommandReplyDone{std::move(*answer)});
            },
            [&](const proto::DeviceCommandApplyLauncher& apply) -> HandleResult {
                if (!inputs.launcher_updater) return CommandReply(proto::CommandReplyUnsupported{});
                return apply_layer(inputs.launcher_updater, apply.version, apply.retry, apply.allow_older);
            },
            [&](const proto::DeviceCommandApplyAgent& apply) -> HandleResult {
                if (!inputs.agent_updater) return CommandReply(proto::CommandReplyUnsupported{});
                return apply_layer(inputs.agent_updater, apply.version, apply.retry, apply.allow_older);
            },
            [&](const auto&) -> HandleResult { return CommandReply(proto::CommandReplyUnsupported{}); },
        },
        static_cast<const proto::DeviceCommand::variant&>(command));
}

}  // namespace hv::launcher
