#pragma once
// The application's end of the launcher's pipe: hello on each connection, alive every 5
// seconds while the window's thread answers, the screen the launcher says to show, and media
// commands handed on and answered. The launcher makes its pipe only after starting us, and
// anew after each connection, so a missing or refused pipe is tried again every second.
// Without HV_LAUNCHER_PIPE the application runs on its own.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/clock.hpp"
#include "hv/async/watch.hpp"
#include "hv/error.hpp"
#include "hv/kiosk/launcher_screen.hpp"
#include "hv/platform/pipe.hpp"
#include "hv/proto/app_pipe.hpp"

namespace hv::kiosk {

// ---- the three sources of one wait, owned by the link task ----

// The receiving end of the queue of messages to the launcher. A message that a wait took
// while another source won is held here for the next wait.
class LinkOutbox {
public:
    explicit LinkOutbox(async::PushReceiver<proto::AppUp> queue) : queue_(std::move(queue)) {}

    // The next message without waiting.
    std::optional<proto::AppUp> try_take();
    // True when no sender is left and nothing is queued or held.
    bool closed() const { return held_.empty() && queue_.is_closed(); }

    // Answers belong to the connection whose commands they answer: the next one counts its ids
    // from 1 again, so an answer left over would meet another command.
    void drop_answers();

    async::PushReceiver<proto::AppUp>& queue() { return queue_; }
    void hold(proto::AppUp message) { held_.push_back(std::move(message)); }

private:
    async::PushReceiver<proto::AppUp> queue_;
    std::deque<proto::AppUp> held_;
};

// A repeating tick, first due when it is made. Ticks that fell due while nobody waited come
// one after another.
class LinkTicker {
public:
    static constexpr std::chrono::seconds alive_period{5};

    explicit LinkTicker(async::SteadyClock& clock, async::SteadyClock::duration period = alive_period)
        : clock_(clock), period_(period), next_(clock.now()) {}

    bool due() const { return clock_.now() >= next_; }
    async::SteadyClock::time_point next() const { return next_; }
    // The due time; the next tick is one period after it.
    async::SteadyClock::time_point take() { return std::exchange(next_, next_ + period_); }
    async::SteadyClock& clock() const { return clock_; }

private:
    async::SteadyClock& clock_;
    async::SteadyClock::duration period_;
    async::SteadyClock::time_point next_;
};

// A line's text (its line feed and a carriage return before it removed); none: the end of
// the stream; an error: a failed read, or a line that is not UTF-8 or longer than the bound.
using LineRead = Result<std::optional<std::string>>;

// Lines over the pipe, read 8192 bytes at a time. A bad line is consumed with its error.
class LinkLineReader {
public:
    static constexpr std::size_t buffer_size = 8192;

    explicit LinkLineReader(platform::PipeSocket& socket, std::size_t limit = proto::app_line_limit);

    // A line made of what has arrived, without waiting; none when more must come first.
    std::optional<LineRead> poll();
    platform::PipeSocket& socket() { return socket_; }

private:
    std::optional<LineRead> take_line();

    platform::PipeSocket& socket_;
    std::size_t limit_;
    std::array<char, buffer_size> buffer_;
    std::string pending_;  // bytes read and not yet handed out, from `begin_` on
    std::size_t begin_ = 0;
    bool skipping_ = false;  // inside a line already refused as too long
    bool ended_ = false;
};

// ---- what one wait ends with ----

struct LinkOutgoing {
    proto::AppUp message;
};
struct LinkTick {
    async::SteadyClock::time_point at;
};
struct LinkLine {
    LineRead read;
};
using LinkEvent = std::variant<LinkOutgoing, LinkTick, LinkLine>;

// The first of the three to be ready. Each time it looks, it starts at a source drawn at
// random and goes round from there, so none starves the others; the sources that did not win
// lose nothing. A closed, empty queue is left out; ticks and lines still end the wait.
boost::asio::awaitable<LinkEvent> launcher_link_select(LinkOutbox& outgoing, LinkTicker& tick, LinkLineReader& lines);

// ---- the link task ----

// Carries out an operator's media command and gives its reply; it may take its time, the link
// reads on meanwhile.
using MediaHandler = std::function<boost::asio::awaitable<proto::CommandReply>(proto::MediaCommand)>;

// Every command answered "unsupported".
boost::asio::awaitable<proto::CommandReply> media_unsupported(proto::MediaCommand command);

// The heap the allocator keeps freed, handed back to the system (malloc_trim).
void give_back_freed_heap();

struct LauncherLinkSettings {
    // \\.\pipe\... from HV_LAUNCHER_PIPE; empty: no launcher.
    std::string pipe;
    // The process a pipe is believed from; none: our parent, which is the launcher that
    // started us. Any local process can serve a pipe of that name.
    std::optional<pid_t> launcher_pid;
    MediaHandler media = media_unsupported;
    // True while the window's thread answers; alive goes out only then, so a hung window
    // falls silent and the launcher restarts it. Called on the link's own thread at each tick,
    // so it only reads what the window's thread sets (an atomic time of its last beat). None:
    // always.
    std::function<bool()> ui_answers;
    async::SteadyClock* clock = &async::SteadyClock::real();
    // Called at the first tick with no line after a burst of at least `burst_lines` lines (or
    // when the connection of such a burst ends): a flood of commands leaves hundreds of
    // megabytes freed but kept by the allocator, which this gives back. None: nothing.
    std::function<void()> after_burst = give_back_freed_heap;
    static constexpr std::uint64_t burst_lines = 1000;

    // `pipe` from HV_LAUNCHER_PIPE, the rest as above.
    static LauncherLinkSettings from_env();
};

// Runs until cancelled; without a pipe name it sets `standalone` and returns at once.
// `answers` is where media answers are queued (a sender of the queue `outgoing` receives);
// `screen` is set to each new screen the launcher shows, and keeps the last one while the
// link is down. Its body runs on a strand of the executor it is started on.
boost::asio::awaitable<void> launcher_link_task(LauncherLinkSettings settings, async::PushSender<proto::AppUp> answers,
                                                async::PushReceiver<proto::AppUp> outgoing,
                                                async::WatchSender<LauncherScreen> screen);

}  // namespace hv::kiosk
