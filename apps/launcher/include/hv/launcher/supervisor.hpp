#pragma once
// Keeping the kiosk application running: its log file, fed by its standard output and error
// and by the launcher's own launch and stop lines, and the restart policy that tells a
// restart after a crash from a crash loop.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/clock.hpp"
#include "hv/async/watch.hpp"
#include "hv/fd.hpp"
#include "hv/launcher/screen.hpp"
#include "hv/proto/report.hpp"
#include "hv/time.hpp"

namespace hv::launcher {

// ---- the restart policy ----

// The stops on the application's own account over the last 24 hours, and the last restart an
// operator or another duty ordered. Times are milliseconds since 1970 by the wall clock.
class RestartBook {
public:
    // Records a stop and tells whether the application may be started again: fewer than five
    // stops within the last five minutes, or since the ordered restart when that is younger.
    bool note_restart(std::int64_t now);
    // The stops of the last 24 hours.
    std::uint32_t restarts_24h(std::int64_t now);
    void set_ordered_restart(std::int64_t now) { ordered_ = now; }

private:
    void forget_before(std::int64_t now);
    std::optional<std::int64_t> ordered_;
    std::deque<std::int64_t> ring_;
};

// ---- app.log ----

// The application's log file, shared by the run loop and every output copier; one line per
// lock hold, so lines never mix. Nothing here fails towards the caller: a line that cannot
// be written is lost.
class AppLog {
public:
    static constexpr std::uint64_t limit = 5'242'880;

    explicit AppLog(std::filesystem::path path) : path_(std::move(path)) {}
    AppLog(const AppLog&) = delete;
    AppLog& operator=(const AppLog&) = delete;

    // Past the limit the file moves aside to app.log.1 before the line.
    void append_line(std::string_view text);
    // A line of the application's own output: appended, and kept as its last word when it
    // is not blank.
    void append_output_line(std::string_view text);
    // "2026-03-01T09:30:05Z  WARN launcher: " and the text; `level` is "INFO" or "WARN".
    void write_app_log_line(std::string_view level, std::string_view text);
    const std::filesystem::path& path() const { return path_; }
    // The last line that is not blank of what the application wrote, over all its launches.
    std::optional<std::string> last_output_line();

private:
    void append_locked(std::string_view text);

    std::mutex mu_;
    std::filesystem::path path_;
    Fd file_;
    std::uint64_t written_ = 0;
    std::optional<std::string> last_output_;
};

// The launcher line's form, for a given time in milliseconds since 1970.
std::string app_log_launcher_line(std::int64_t now_ms, std::string_view level, std::string_view text);

// One line of the application's output as app.log keeps it: ill-formed UTF-8 replaced, every
// carriage return and line feed at its end removed.
std::string app_output_line(std::string_view bytes);

// Cuts a stream into pieces up to and including a line feed, at most 16,384 bytes each, so a
// longer line becomes several.
class OutputLines {
public:
    static constexpr std::size_t max_piece = 16'384;
    void feed(std::string_view bytes, const std::function<void(std::string_view)>& piece);
    // The bytes left without a line feed at the end of the stream.
    void finish(const std::function<void(std::string_view)>& piece);

private:
    std::string pending_;
};

// Copies one output stream of the application into the log until the stream ends.
boost::asio::awaitable<void> copy_app_output(boost::asio::posix::stream_descriptor stream, AppLog& log);

// ---- the supervisor ----

// How a watched switch ended: success, or the reason it failed. Sent at most once; a watch
// that ends without a verdict (another switch, the supervisor's end) closes the channel.
struct SwitchVerdict {
    std::optional<std::string> failure;
    bool ok() const { return !failure; }
};
using VerdictSender = async::OneShotSender<SwitchVerdict>;
using VerdictReceiver = async::OneShotReceiver<SwitchVerdict>;

// An operator's restart: stop the application and start it again.
struct RestartCommand {};
// A new IoT endpoint: the application is started again with it in HV_IOT_API.
struct IotEndpointCommand {
    std::string url;
};
// Run another program from now on; with a verdict channel, judge the new launch on it.
struct SwitchCommand {
    std::filesystem::path exe;
    std::optional<VerdictSender> verdict;
};
// The media sync's hold: the application is stopped, `down` is signalled, and it stays down
// until `resume` is signalled or its sender dropped.
struct MediaPause {
    async::OneShotSender<std::monostate> down;
    async::OneShotReceiver<std::monostate> resume;
};
using SupervisorCommand = std::variant<RestartCommand, SwitchCommand, IotEndpointCommand, MediaPause>;

// Holds the application down while it lives.
class ResumeGuard {
public:
    explicit ResumeGuard(async::OneShotSender<std::monostate> resume) : resume_(std::move(resume)) {}
    ResumeGuard(ResumeGuard&&) = default;
    ResumeGuard& operator=(ResumeGuard&&) = default;

private:
    async::OneShotSender<std::monostate> resume_;
};

// HV_APPLY_CHECK_SECS as whole seconds: digits that fit in 64 bits, leading zeros and one
// leading "+" allowed; anything else, or nothing, is 300 seconds.
std::chrono::seconds apply_check_duration();

// The one operation the applier is given; holding it keeps the supervisor running.
class AppSwitch {
public:
    explicit AppSwitch(std::shared_ptr<async::PushSender<SupervisorCommand>> commands)
        : commands_(std::move(commands)) {}
    // False when the supervisor has ended; a verdict channel inside then closes unanswered.
    bool switch_app(std::filesystem::path exe, std::optional<VerdictSender> verdict) const {
        return commands_->push(SwitchCommand{std::move(exe), std::move(verdict)});
    }

private:
    std::shared_ptr<async::PushSender<SupervisorCommand>> commands_;
};

// What every task that steers or reads the supervisor holds; cheap to copy. The supervisor
// runs until the last copy has gone.
struct SupervisorHandle {
    std::shared_ptr<async::PushSender<SupervisorCommand>> commands;
    async::WatchReceiver<proto::AppReport> status;
    std::shared_ptr<AppLink> app_link;

    // False when the supervisor has ended.
    bool request_restart() const { return commands->push(RestartCommand{}); }
    bool change_iot_endpoint(std::string url) const { return commands->push(IotEndpointCommand{std::move(url)}); }
    AppSwitch app_switch() const { return AppSwitch(commands); }
    proto::AppReport app_status() const { return async::WatchReceiver<proto::AppReport>(status).latest(); }
    // Blocks the calling thread, never a task of the run time, until the application is down;
    // the wait itself runs on `executor`. None when the supervisor has ended or let the
    // request go without taking the application down.
    std::optional<ResumeGuard> pause_for_media(const boost::asio::any_io_executor& executor) const;
};

struct SupervisorSettings {
    std::filesystem::path exe;
    std::filesystem::path app_data;
    std::filesystem::path app_log;
    std::string pipe_name;
    async::WatchReceiver<proto::Screen> screen;
    std::optional<std::string> iot_api;
    async::SteadyClock* clock = &async::SteadyClock::real();
    const hv::Clock* wall = &hv::Clock::system();
};

SupervisorHandle spawn_supervisor(const boost::asio::any_io_executor& executor, SupervisorSettings settings);

}  // namespace hv::launcher
