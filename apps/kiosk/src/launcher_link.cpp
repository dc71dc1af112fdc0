/*
 * Keeps the app connected to its launcher over a pipe, in lines of text, and reconnects whenever
 * the connection ends. On each connection a hello goes out, then one loop picks among queued
 * messages, a periodic tick and incoming lines. Lines change the shown screen or start media
 * commands, whose answers come back through the queue; ticks send a sign of life while the screen
 * thread answers. The state outlives connections and is touched on one strand, so it needs no
 * lock, and a connection number keeps late answers from reaching a later connection.
 */
#include "hv/kiosk/launcher_link.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/kiosk/version.hpp"
#include "hv/log.hpp"
#include "hv/platform/pipe_client.hpp"
#include "hv/text.hpp"

namespace hv::kiosk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr hv::log::Target log("hv_kiosk::launcher");

constexpr auto connect_retry = 1s;

Error system_error_of(const boost::system::error_code& ec) {
    return os_error(std::error_code(ec.value(), std::system_category()));
}

Error too_long(std::size_t limit) { return Error(fmt::format("런처가 보낸 줄이 {} 바이트를 넘는다", limit)); }

// The text of a line, checked; `line` is a view into the reader's buffer.
LineRead checked_line(std::string_view line, std::size_t limit) {
    // Exactly `limit` bytes still pass. Length comes first, so an overlong line is reported as
    // such even when it is not UTF-8 either.
    if (line.size() > limit) return fail(too_long(limit));
    if (!is_utf8(line)) return fail("런처가 보낸 줄이 UTF-8 이 아니다");
    return std::optional<std::string>(std::string(line));
}

// A random first source keeps one that is always ready from starving the other two. The generator
// is per thread, so drawing needs no lock.
unsigned draw_start() {
    thread_local std::minstd_rand rng(std::random_device{}());
    thread_local std::uniform_int_distribution<unsigned> three(0, 2);
    return three(rng);
}

template <class Due>
asio::awaitable<void> wait_group(const asio::any_io_executor& ex, LinkOutbox& outgoing, bool queue_on,
                                 LinkLineReader& lines, Due due) {
    // Waits for readability only and reads no byte, so losing the race to another source cannot
    // lose input. Being deferred, it starts when the group does.
    auto readable = lines.socket().async_wait(asio::socket_base::wait_read, asio::deferred);
    // The first operation to finish cancels the others.
    auto first = asio::experimental::wait_for_one();
    if (queue_on) {
        // The group gives its operations no executor of their own: the receive is told ours.
        auto group = asio::experimental::make_parallel_group(
            outgoing.queue().async_receive(asio::bind_executor(ex, asio::deferred)), std::move(readable),
            std::move(due));
        // Element 0 of the result is the completion order; the receive, listed first in the group,
        // follows it, and element 2 is its message.
        auto done = co_await group.async_wait(first, asio::use_awaitable);
        // A message that came while another source won stays for the next wait.
        if (auto& message = std::get<2>(done)) outgoing.hold(std::move(*message));
    } else {
        // A closed queue can bring nothing more, so only the socket and the tick are waited for.
        auto group = asio::experimental::make_parallel_group(std::move(readable), std::move(due));
        co_await group.async_wait(first, asio::use_awaitable);
    }
}

// Until one of the sources that were not ready may have become ready. Nothing is consumed
// but a queued message, which the outbox then holds.
asio::awaitable<void> wait_any(LinkOutbox& outgoing, bool queue_on, LinkTicker& tick, LinkLineReader& lines) {
    auto ex = co_await asio::this_coro::executor;
    if (&tick.clock() == &async::SteadyClock::real()) {
        // The real clock's wait is a bare timer, not a task of its own for every wait.
        asio::steady_timer timer(ex, tick.next());
        auto due = timer.async_wait(asio::deferred);
        co_await wait_group(ex, outgoing, queue_on, lines, std::move(due));
    } else {
        // Any other clock is asked to do the sleeping itself, so ticks follow its time and not the
        // real one.
        auto due = asio::co_spawn(ex, tick.clock().sleep_until(tick.next()), asio::deferred);
        co_await wait_group(ex, outgoing, queue_on, lines, std::move(due));
    }
}

// ---- the link task ----

// What the answering tasks share with the link, touched on the link's strand only.
struct Answering {
    async::PushSender<proto::AppUp> answers;
    std::uint64_t connection = 0;  // counts connections; an answer goes out on its own only
};

// Runs detached and may outlive the line that started it, so it takes its arguments by value and
// shares only Answering.
asio::awaitable<void> answer_media(std::shared_ptr<Answering> shared, MediaHandler handler, std::uint64_t connection,
                                   std::uint64_t id, proto::MediaCommand command) {
    proto::CommandReply reply = proto::CommandReplyUnsupported{};
    try {
        // Called inside the try as well as awaited there: a handler may throw before it returns
        // its task, and that too must become a failed reply.
        auto pending = handler(std::move(command));
        reply = co_await std::move(pending);
    } catch (const std::exception& e) {
        reply = proto::CommandReplyFailed{std::string("미디어 명령을 해내지 못했다: ") + e.what()};
    }
    // The launcher of an ended connection no longer waits, and ids start again at 1.
    if (shared->connection != connection) co_return;
    // Queued, not written here: serve is the only writer of the socket, so two messages cannot
    // interleave. Nothing suspends between the check above and this push, so the connection cannot
    // change in between.
    shared->answers.push(proto::AppUpAnswer{id, std::move(reply)});
}

asio::awaitable<Status> send_up(platform::PipeSocket& socket, const proto::AppUp& message) {
    std::string text = proto::encode_app_up(message);
    // The line feed marks the end of a message for the reader. `text` lives in this coroutine
    // until the write is done, as async_write does not copy it.
    text += '\n';
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), async::use_tuple);
    if (ec) co_return fail(system_error_of(ec).context("런처에 쓰지 못했다"));
    co_return Status{};
}

// A connection to the pipe, once one is served by the process we believe.
asio::awaitable<platform::PipeSocket> open_link(const LauncherLinkSettings& s) {
    auto ex = co_await asio::this_coro::executor;
    bool told_failure = false;
    // The last process warned about. Empty differs from -1, which stands for a server whose pid
    // could not be read, so that case is also told the first time.
    std::optional<pid_t> told_impostor;
    for (;;) {
        auto socket = platform::open_pipe_client(ex, s.pipe);
        if (socket) {
            // Read anew on each attempt, because the parent changes when the launcher that started
            // this process is gone.
            const pid_t expected = s.launcher_pid ? *s.launcher_pid : ::getppid();
            auto server = platform::pipe_server_pid(*socket);
            if (server && *server == expected) co_return std::move(*socket);
            const pid_t seen = server ? *server : -1;
            // One warning per change of pid: the same impostor met on ten attempts is told once,
            // another one after it is told again.
            if (told_impostor != seen) {
                log.warn("런처가 아닌 프로세스가 런처 통로를 열어 두었다. 믿지 않고 다시 잇는다",
                         {{"pid", seen}, {"launcher", expected}});
                told_impostor = seen;
            }
            boost::system::error_code ignored;
            socket->close(ignored);
        } else {
            // Missing or refused is the launcher between two pipes; anything else is worth a line.
            const auto* kind = socket.error().find_kind<platform::PipeOpenError>();
            const bool between = kind && (kind->code == ENOENT || kind->code == ECONNREFUSED);
            if (!between && !told_failure) {
                log.warn("런처 통로를 열지 못했다. 1초마다 다시 해 본다",
                         {{"pipe", s.pipe}, {"error", socket.error()}});
                told_failure = true;
            }
        }
        // Both a refused server and a failed open end up here, so attempts are at least a second
        // apart.
        co_await s.clock->sleep_until(s.clock->now() + connect_retry);
    }
}

// One instance serves all connections in turn; only the ticker and the line reader are made anew
// for each.
struct LinkState {
    LauncherLinkSettings settings;
    std::shared_ptr<Answering> answering;
    LinkOutbox outbox;
    async::WatchSender<LauncherScreen> screen;
    // The last screen passed on, compared against so that a repeated one does not wake the
    // watchers.
    LauncherScreen shown;
    bool ui_silent = false;
    std::uint64_t lines_since_trim = 0;  // lines taken since the heap was last given back
    bool line_since_tick = false;
};

// After a burst of lines, once it is over: what its commands freed goes back to the system.
void trim_after_burst(LinkState& st, bool over) {
    // `over` is true on a tick with no line since the tick before, or when the connection has
    // ended. A count still below the limit is kept, so several short bursts add up to one trim.
    if (!over || st.lines_since_trim < LauncherLinkSettings::burst_lines) return;
    st.lines_since_trim = 0;
    if (st.settings.after_burst) st.settings.after_burst();
}

// A line that cannot be parsed is only dropped and the connection goes on, unlike one that is too
// long or not UTF-8, which ends it in serve.
void take_line(LinkState& st, const asio::any_io_executor& ex, const std::string& text) {
    auto down = proto::read_app_down_text(text);
    if (!down) {
        log.warn("런처가 보낸 것을 해석하지 못했다. 버린다", {{"error", down.error()}});
        return;
    }
    if (auto* show = std::get_if<proto::AppDownShow>(&*down)) {
        LauncherScreen next = show->screen;
        if (next != st.shown) {
            st.shown = next;
            st.screen.set(std::move(next));
        }
    } else if (auto* media = std::get_if<proto::AppDownMedia>(&*down)) {
        // A task of its own, so a slow command holds up neither ticks nor later lines. `ex` is the
        // link's strand, which lets the task touch Answering without a lock, and the connection
        // number is the one in force now.
        asio::co_spawn(
            ex,
            answer_media(st.answering, st.settings.media, st.answering->connection, media->id, std::move(media->media)),
            asio::detached);
    }
}

// Logs only when the state flips, not on each tick. Without a ui_answers callback the screen
// thread counts as answering.
void alive_if_answering(LinkState& st, bool& send) {
    const bool answers = !st.settings.ui_answers || st.settings.ui_answers();
    if (answers && st.ui_silent)
        log.info("화면 스레드가 다시 답한다. 살아 있다는 소식을 다시 보낸다");
    else if (!answers && !st.ui_silent)
        log.warn("화면 스레드가 답하지 않는다. 런처가 앱을 다시 띄우도록 살아 있다는 소식을 멈춘다");
    st.ui_silent = !answers;
    send = answers;
}

// One connection, from its hello to its end; the reason it ended.
asio::awaitable<Error> serve(LinkState& st, platform::PipeSocket& socket) {
    auto ex = co_await asio::this_coro::executor;
    const proto::AppUp hello = proto::AppUpHello{std::string(app_version)};
    // Sent before the loop starts, so messages left over from an earlier connection cannot go
    // ahead of the hello.
    if (auto sent = co_await send_up(socket, hello); !sent) co_return sent.error();
    const proto::AppUp alive = proto::AppUpAlive{};
    // Ticker and reader belong to this connection: half a line or a tick due from the last one
    // must not carry over.
    LinkTicker tick(*st.settings.clock);
    LinkLineReader lines(socket);
    for (;;) {
        LinkEvent event = co_await launcher_link_select(st.outbox, tick, lines);
        if (auto* out = std::get_if<LinkOutgoing>(&event)) {
            if (auto sent = co_await send_up(socket, out->message); !sent) co_return sent.error();
        } else if (std::holds_alternative<LinkTick>(event)) {
            // Reads and clears the flag in one step. Lines between ticks 1 and 2 make tick 2 see
            // true, so the burst still runs; if none follow, tick 3 sees false and may trim.
            trim_after_burst(st, !std::exchange(st.line_since_tick, false));
            bool send = false;
            alive_if_answering(st, send);
            // Only the sign of life is withheld; queued messages still go out and lines are still
            // taken.
            if (!send) continue;
            if (auto sent = co_await send_up(socket, alive); !sent) co_return sent.error();
        } else {
            auto& read = std::get<LinkLine>(event).read;
            if (!read) co_return std::move(read.error());
            // An empty optional inside a good read is the end of the stream, not an empty line.
            if (!*read) co_return Error("런처가 연결을 끊었다");
            ++st.lines_since_trim;
            st.line_since_tick = true;
            take_line(st, ex, **read);
        }
    }
}

asio::awaitable<void> run_link(std::shared_ptr<LinkState> st) {
    for (;;) {
        auto socket = co_await open_link(st->settings);
        log.info("런처와 이어졌다", {{"pipe", st->settings.pipe}});
        Error why = co_await serve(*st, socket);
        log.info("런처와의 연결이 끝났다. 다시 잇는다", {{"reason", why}});
        // The end of a connection ends any burst, without waiting for a quiet tick.
        trim_after_burst(*st, true);
        boost::system::error_code ignored;
        socket.close(ignored);
        // Works together with drop_answers: the new number makes answer_media discard answers not
        // yet finished, and the drop removes those already queued. Other messages stay for the
        // next connection.
        ++st->answering->connection;
        st->outbox.drop_answers();
    }
}

}  // namespace

// Held messages left the queue earlier, so they go first to keep the order.
std::optional<proto::AppUp> LinkOutbox::try_take() {
    if (!held_.empty()) {
        auto message = std::move(held_.front());
        held_.pop_front();
        return message;
    }
    return queue_.try_receive();
}

void LinkOutbox::drop_answers() {
    while (auto message = queue_.try_receive()) held_.push_back(std::move(*message));
    // The queue was emptied behind the held messages, so what remains keeps its order. A held
    // answer followed by a queued hello and another answer leaves just the hello.
    std::erase_if(held_, [](const proto::AppUp& m) { return std::holds_alternative<proto::AppUpAnswer>(m); });
}

LinkLineReader::LinkLineReader(platform::PipeSocket& socket, std::size_t limit) : socket_(socket), limit_(limit) {}

// Gives the next complete line in the buffer, or nothing when more bytes are needed. Taken lines
// only move `begin_` forward; the bytes go when the buffer is used up or before poll reads again.
std::optional<LineRead> LinkLineReader::take_line() {
    for (;;) {
        const std::string_view rest(pending_.data() + begin_, pending_.size() - begin_);
        const auto lf = rest.find('\n');
        // Inside a line already reported as too long: its bytes are thrown away up to the line
        // feed, and the search starts over behind it.
        if (skipping_) {
            if (lf == std::string_view::npos) {
                pending_.clear();
                begin_ = 0;
                return std::nullopt;
            }
            begin_ += lf + 1;
            skipping_ = false;
            continue;
        }
        // With a limit of 10, 11 bytes may still turn out to be a valid line, but 12 cannot.
        // Giving up then, without waiting for the line feed, keeps an endless line from filling
        // memory.
        if (lf == std::string_view::npos) {
            // A carriage return may still come off before the line feed.
            if (rest.size() > limit_ + 1) {
                pending_.clear();
                begin_ = 0;
                skipping_ = true;
                return LineRead(fail(too_long(limit_)));
            }
            return std::nullopt;
        }
        std::string_view line = rest.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Copies the text out before the buffer is cleared below, since `line` points into it.
        LineRead out = checked_line(line, limit_);
        begin_ += lf + 1;
        if (begin_ == pending_.size()) {
            pending_.clear();
            begin_ = 0;
        }
        return out;
    }
}

// Nothing means no line yet, an error means a bad line or a failed read, and an empty optional
// inside means the end. The end is given again on each later call, also after a failed read.
std::optional<LineRead> LinkLineReader::poll() {
    for (;;) {
        if (auto line = take_line()) return line;
        // Checked after take_line, so complete lines still in the buffer come out before the end
        // is told.
        if (ended_) {
            if (begin_ < pending_.size() && !skipping_) {
                // The last bytes before the end, without a line feed, are a line too.
                LineRead out = checked_line(std::string_view(pending_).substr(begin_), limit_);
                pending_.clear();
                begin_ = 0;
                return out;
            }
            pending_.clear();
            begin_ = 0;
            skipping_ = false;
            return LineRead(std::optional<std::string>());
        }
        // Done once before a read and not after each line, so many lines from one read cost a
        // single move of the remaining bytes.
        if (begin_ > 0) {
            pending_.erase(0, begin_);
            begin_ = 0;
        }
        boost::system::error_code ec;
        // Reads that find nothing come back at once: the wait decides when to look again.
        if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
        const std::size_t n = ec ? 0 : socket_.read_some(asio::buffer(buffer_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
        if (ec == asio::error::eof) {
            // Another round hands out an unfinished last line before the end.
            ended_ = true;
            continue;
        }
        if (ec) {
            ended_ = true;
            // After a failed read, an unfinished line is dropped, not handed out as if it were
            // whole.
            pending_.clear();
            skipping_ = false;
            return LineRead(fail(system_error_of(ec).context("런처 통로를 읽지 못했다")));
        }
        pending_.append(buffer_.data(), n);
    }
}

// Returns one event per call and leaves the other sources untouched for the next. Each round polls
// all three without waiting and sleeps only when all came up empty, so a wake that brings nothing
// just costs another round.
asio::awaitable<LinkEvent> launcher_link_select(LinkOutbox& outgoing, LinkTicker& tick, LinkLineReader& lines) {
    bool queue_on = true;
    for (;;) {
        const unsigned start = draw_start();
        for (unsigned k = 0; k < 3; ++k) {
            // A start of 2 polls the lines, then the queue, then the tick.
            switch ((start + k) % 3) {
                case 0:
                    if (!queue_on) break;
                    if (auto message = outgoing.try_take()) {
                        LinkEvent event = LinkOutgoing{std::move(*message)};
                        co_return event;
                    }
                    // Asked only after a take that found nothing, so a message found by that take
                    // is sent first. From then on the queue is neither polled nor waited for.
                    if (outgoing.closed()) queue_on = false;
                    break;
                case 1:
                    if (tick.due()) {
                        LinkEvent event = LinkTick{tick.take()};
                        co_return event;
                    }
                    break;
                default:
                    if (auto line = lines.poll()) {
                        LinkEvent event = LinkLine{std::move(*line)};
                        co_return event;
                    }
                    break;
            }
        }
        co_await wait_any(outgoing, queue_on, tick, lines);
    }
}

// Calls glibc, which otherwise may keep freed memory for later allocations; 0 asks for no spare
// room at the top of the heap.
void give_back_freed_heap() { ::malloc_trim(0); }

asio::awaitable<proto::CommandReply> media_unsupported(proto::MediaCommand) {
    co_return proto::CommandReply(proto::CommandReplyUnsupported{});
}

// An unset variable keeps the default name, while one set to nothing gives an empty name, with
// which launcher_link_task runs without a launcher.
LauncherLinkSettings LauncherLinkSettings::from_env() {
    LauncherLinkSettings s;
    if (const char* pipe = std::getenv("HV_LAUNCHER_PIPE")) s.pipe = pipe;
    return s;
}

asio::awaitable<void> launcher_link_task(LauncherLinkSettings settings, async::PushSender<proto::AppUp> answers,
                                         async::PushReceiver<proto::AppUp> outgoing,
                                         async::WatchSender<LauncherScreen> screen) {
    if (settings.pipe.empty()) {
        log.info("런처 통로 이름이 없다. 런처 없이 돈다");
        screen.set(ScreenStandalone{});
        co_return;
    }
    // Read before `screen` is moved into the state. Starting from the current value, a first show
    // command that repeats it is not passed on.
    LauncherScreen shown = screen.subscribe().latest();
    auto state = std::make_shared<LinkState>(
        LinkState{std::move(settings), std::make_shared<Answering>(Answering{std::move(answers)}),
                  LinkOutbox(std::move(outgoing)), std::move(screen), std::move(shown)});
    // The answering tasks and the link share their state on one strand.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // run_link loops without end, so this task stays here until it is cancelled or an exception
    // comes out of the link, which the await passes on.
    auto link = asio::co_spawn(strand, run_link(state), asio::use_awaitable);
    co_await std::move(link);
}

}  // namespace hv::kiosk
