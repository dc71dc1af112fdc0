/*
 * Checks the kiosk's link to its launcher in two layers: the single wait that picks the next
 * event, and the whole task that connects, greets, answers and reconnects. The first layer runs
 * each wait on the test's thread, over a socket pair, a message queue and a ticker. The second
 * runs the task on a loop thread while the test plays the launcher through a pipe of its own. Time
 * comes from a manual clock shared by both sides, so the tests first wait until the link sleeps
 * towards a known instant and then advance it. Screens leave the task through a watch, and
 * outgoing messages enter it through a queue.
 */
#include "hv/kiosk/launcher_link.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "hv/fd.hpp"
#include "hv/json/codec.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"
#include "link_support.hpp"

namespace hv::kiosk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hv::testing::ManualSteadyClock;

// ---- the wait alone, over a socket pair ----

class Select : public ::testing::Test {
protected:
    // The two ends of one queue are split here: the test pushes into `sender_`, and the wait under
    // test takes from `outbox_`.
    Select() {
        asio::local::connect_pair(app_, launcher_);
        auto [tx, rx] = async::push_channel<proto::AppUp>();
        sender_ = std::move(tx);
        outbox_.emplace(std::move(rx));
    }

    // The launcher's side, written plainly.
    void write(std::string_view bytes) { asio::write(launcher_, asio::buffer(bytes)); }
    // Closes the sending direction alone. The reader still gets the bytes already written and
    // meets the end of the stream after them.
    void end_stream() { launcher_.shutdown(asio::socket_base::shutdown_send); }

    // One wait, run to its end on the test's thread (every case here has a source ready or
    // makes one ready from another thread).
    LinkEvent select() {
        // Filled by the completion handler. If the coroutine throws, the handler rethrows, and the
        // exception comes out of `run()` on the test's thread.
        std::optional<LinkEvent> got;
        asio::co_spawn(io_, launcher_link_select(*outbox_, tick_, lines_), [&](std::exception_ptr e, LinkEvent ev) {
            if (e) std::rethrow_exception(e);
            got = std::move(ev);
        });
        // A context whose `run()` has used up its work counts as stopped, and a second `run()`
        // would return at once without starting the new wait.
        io_.restart();
        io_.run();
        return std::move(*got);
    }
    // Turns the outcomes of a line read into comparable texts: an error, the end of the stream (a
    // good read without a value) or a line. Another kind of event throws, so the first tick must
    // be taken before this is used.
    std::string line() {
        auto ev = select();
        auto* l = std::get_if<LinkLine>(&ev);
        if (!l) throw std::runtime_error("not a line: " + std::to_string(ev.index()));
        if (!l->read) return "error: " + l->read.error().text();
        if (!*l->read) return "end";
        return "text: " + **l->read;
    }
    // The tick made with the reader is due at once; most cases want it out of the way.
    void take_first_tick() { ASSERT_TRUE(std::holds_alternative<LinkTick>(select())); }

    // The order of these members matters: the sockets need the context, the ticker needs the
    // clock, and the line reader needs the socket. The ticker and the reader outlast a single
    // wait, so the next due time and any bytes read ahead carry over to the next one.
    asio::io_context io_;
    platform::PipeSocket app_{io_}, launcher_{io_};
    ManualSteadyClock clock_;
    async::PushSender<proto::AppUp> sender_;
    // Optional because the receiving end exists only once the constructor's body has made the
    // queue.
    std::optional<LinkOutbox> outbox_;
    LinkTicker tick_{clock_};
    LinkLineReader lines_{app_};
};

TEST_F(Select, TheTickIsDueAtOnceThenEveryFiveSeconds) {
    auto first = select();
    ASSERT_TRUE(std::holds_alternative<LinkTick>(first));
    EXPECT_EQ(std::get<LinkTick>(first).at, ManualSteadyClock::start);
    EXPECT_EQ(tick_.next(), ManualSteadyClock::start + 5s);
    EXPECT_FALSE(tick_.due());
    clock_.advance(5s);
    EXPECT_EQ(std::get<LinkTick>(select()).at, ManualSteadyClock::start + 5s);
    // Ticks that fell due while nobody waited come one after another.
    clock_.advance(15s);
    // `at` is the time a tick was due and not the time it was taken: the clock stands at 20 s for
    // all three.
    for (auto at : {10s, 15s, 20s}) EXPECT_EQ(std::get<LinkTick>(select()).at, ManualSteadyClock::start + at);
    EXPECT_FALSE(tick_.due());
}

TEST_F(Select, LineEndingsAreTakenOffAndABareLineFeedIsAnEmptyLine) {
    take_first_tick();
    // A carriage return is dropped only directly before the line feed; the one between x and y
    // belongs to the text.
    write("x\r\nx\n\nx\ry\n");
    EXPECT_EQ(line(), "text: x");
    EXPECT_EQ(line(), "text: x");
    EXPECT_EQ(line(), "text: ");
    EXPECT_EQ(line(), "text: x\ry");
}

TEST_F(Select, TheLastBytesBeforeTheEndAreALineThenTheEndComes) {
    take_first_tick();
    write("abc");
    end_stream();
    EXPECT_EQ(line(), "text: abc");
    EXPECT_EQ(line(), "end");
    // The end is a lasting state: asking again gives it again and does not block.
    EXPECT_EQ(line(), "end");
}

TEST_F(Select, AnInvalidUtf8LineIsAnErrorAndIsConsumed) {
    take_first_tick();
    // The bytes 0xff and 0xfe never occur in UTF-8. The space after them also ends the hex escape,
    // since the b of "bad" would otherwise be read as another hex digit. The good lines around the
    // bad one show that exactly one line is lost.
    write("ok\n\xff\xfe bad\nnext\n");
    EXPECT_EQ(line(), "text: ok");
    EXPECT_EQ(line(), "error: 런처가 보낸 줄이 UTF-8 이 아니다");
    EXPECT_EQ(line(), "text: next");
}

TEST_F(Select, ALineOfTheBoundIsReadAndOneByteMoreIsAnError) {
    take_first_tick();
    const std::string at_bound(proto::app_line_limit, 'a');
    // A line longer than a read: it is collected over several reads, the carriage return not counted.
    std::thread writer([&] {
        write(at_bound + "\r\n");
        write(at_bound + "b\n");
        write("after\n");
    });
    EXPECT_EQ(line(), "text: " + at_bound);
    // The overlong line is dropped up to its line feed, so none of its remains show up at the
    // start of "after".
    EXPECT_EQ(line(), "error: 런처가 보낸 줄이 " + std::to_string(proto::app_line_limit) + " 바이트를 넘는다");
    EXPECT_EQ(line(), "text: after");
    writer.join();
}

TEST_F(Select, AClosedQueueStillEndsWaitsOnTicksAndLines) {
    // Drops the only sender, which closes the queue. A closed queue must not count as ready, or it
    // would win waits without having a message to give.
    sender_ = {};
    EXPECT_TRUE(std::holds_alternative<LinkTick>(select()));
    write("one\n");
    EXPECT_EQ(line(), "text: one");
    // Nothing ready: the wait goes on over the tick and the line alone.
    std::optional<LinkEvent> got;
    // Started by hand and not through `select()`, because the clock has to move while the wait is
    // parked.
    asio::co_spawn(io_, launcher_link_select(*outbox_, tick_, lines_),
                   [&](std::exception_ptr, LinkEvent ev) { got = std::move(ev); });
    io_.restart();
    std::thread mover([&] {
        // Advancing only once the wait sleeps until 5 s proves that it really parked on the tick
        // and did not find it due on entry.
        clock_.wait_for_sleeper(ManualSteadyClock::start + 5s);
        clock_.advance(5s);
    });
    io_.run();
    mover.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<LinkTick>(*got));
}

TEST_F(Select, AQueuedMessageComesOutAsItWasPushed) {
    take_first_tick();
    sender_.push(proto::AppUpAnswer{4, proto::CommandReplyUnsupported{}});
    auto ev = select();
    ASSERT_TRUE(std::holds_alternative<LinkOutgoing>(ev));
    EXPECT_EQ(std::get<LinkOutgoing>(ev).message,
              proto::AppUp(proto::AppUpAnswer{4, proto::CommandReplyUnsupported{}}));
}

TEST_F(Select, WithEverySourceReadyEachWinsAboutOnePassInThree) {
    constexpr int passes = 3000;
    std::string text;
    for (int i = 0; i < passes; ++i) {
        // One message and one line for each pass, so neither source can run dry even if it won
        // every time.
        sender_.push(proto::AppUpHello{std::to_string(i)});
        text += std::to_string(i) + "\n";
    }
    // The numbers with their line feeds come to 13,890 bytes, few enough to be written whole
    // before anything reads them.
    write(text);
    // Ticks are now due at 0 s, 5 s and so on up to 15,000 s, which is one more than there are
    // passes.
    clock_.advance(5s * passes);
    std::array<int, 3> wins{};
    int next_message = 0, next_line = 0, ticks = 0;
    for (int i = 0; i < passes; ++i) {
        auto ev = select();
        // The index of the event's variant names the source that won.
        ++wins[ev.index()];
        // The losers lost nothing: every source still gives its items in order.
        if (auto* out = std::get_if<LinkOutgoing>(&ev)) {
            EXPECT_EQ(std::get<proto::AppUpHello>(out->message).app_version, std::to_string(next_message++));
        } else if (auto* l = std::get_if<LinkLine>(&ev)) {
            ASSERT_TRUE(l->read && *l->read);
            EXPECT_EQ(**l->read, std::to_string(next_line++));
        } else {
            // Counts just the ticks taken, so a tick skipped while another source won would show
            // as a jump in the times.
            EXPECT_EQ(std::get<LinkTick>(ev).at, ManualSteadyClock::start + 5s * ticks++);
        }
    }
    for (int w : wins) {
        // An even split is 1000 wins for each source, and the limits are 750 and 1260. A fixed
        // order of asking would give one source all 3000.
        EXPECT_GE(w, passes * 25 / 100) << wins[0] << " " << wins[1] << " " << wins[2];
        EXPECT_LE(w, passes * 42 / 100) << wins[0] << " " << wins[1] << " " << wins[2];
    }
}

TEST_F(Select, WhatArrivesDuringAWaitIsAllDeliveredInOrder) {
    take_first_tick();
    constexpr int rounds = 200;
    std::vector<std::string> messages, texts;
    io_.restart();
    // Keeps `run()` going between two waits, when the context has nothing else to do.
    auto work = asio::make_work_guard(io_);
    std::thread runner([&] { io_.run(); });
    for (int i = 0; i < rounds; ++i) {
        // A wait that has to park, then a message and a line at nearly the same moment.
        auto pending = asio::co_spawn(io_, launcher_link_select(*outbox_, tick_, lines_), asio::use_future);
        // Gives the loop a chance to park the wait before anything arrives. It is no guarantee, so
        // the rounds are many and their result does not depend on it.
        std::this_thread::yield();
        sender_.push(proto::AppUpHello{std::to_string(i)});
        write(std::to_string(i) + "\n");
        // Either source may win the first wait, so waits go on until this round's message and line
        // are both in. What lost the race has to come out of a later wait.
        for (auto ev = pending.get();;
             ev = asio::co_spawn(io_, launcher_link_select(*outbox_, tick_, lines_), asio::use_future).get()) {
            if (auto* out = std::get_if<LinkOutgoing>(&ev))
                messages.push_back(std::get<proto::AppUpHello>(out->message).app_version);
            else if (auto* l = std::get_if<LinkLine>(&ev))
                texts.push_back(**l->read);
            // Stops before another wait is started: with both items taken and the clock standing
            // still, it would have nothing to end it.
            if (messages.size() == static_cast<std::size_t>(i + 1) && texts.size() == static_cast<std::size_t>(i + 1))
                break;
        }
    }
    // Without the guard `run()` returns once its work is done, and only then can the thread be
    // joined.
    work.reset();
    runner.join();
    for (int i = 0; i < rounds; ++i) {
        EXPECT_EQ(messages.at(i), std::to_string(i));
        EXPECT_EQ(texts.at(i), std::to_string(i));
    }
}

// ---- the link task against a pipe served here ----

using namespace hv::kiosk::testing;

// Runs the link task on a loop thread of its own, while the test's thread acts as the launcher and
// moves the clock. A test makes its pipe before calling `start`, so the first attempt to connect
// succeeds without a step of time.
class Link : public ::testing::Test {
protected:
    // Pipes are made below the test's own folder, so they cannot meet those of another run.
    void SetUp() override { ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1); }
    // The loop is stopped and joined before the members go, because the task on it still uses the
    // clock. The standalone test never starts the thread, hence the check.
    void TearDown() override {
        io_.stop();
        if (thread_.joinable()) thread_.join();
        ::unsetenv("HV_PIPE_DIR");
    }

    LauncherLinkSettings settings() {
        LauncherLinkSettings s;
        s.pipe = pipe_name;
        // The pipe is served by this very process, so its own id is the one the link has to
        // accept.
        s.launcher_pid = ::getpid();
        s.clock = &clock_;
        return s;
    }
    void start(LauncherLinkSettings s) {
        auto [tx, rx] = async::push_channel<proto::AppUp>();
        // Two senders feed one queue: the task puts its answers in through this one, and the test
        // speaks for other parts of the application through `up_`.
        auto answers = tx.clone();
        up_ = std::move(tx);
        auto [screen, seen] = async::watch<LauncherScreen>(ScreenStarting{});
        screen_ = std::move(seen);
        screen_.latest();  // seen: next_screen waits for a change
        // Spawned before the loop's thread exists, so the task takes its first step on that
        // thread.
        asio::co_spawn(io_, launcher_link_task(std::move(s), std::move(answers), std::move(rx), std::move(screen)),
                       asio::detached);
        // The guard keeps the loop alive while no work is pending, so `next_screen` can start a
        // coroutine on it at any moment.
        thread_ = std::thread([this] {
            auto work = asio::make_work_guard(io_);
            io_.run();
        });
    }
    // The next screen the watch changes to.
    LauncherScreen next_screen() {
        // The receiver is passed as a parameter and not captured: the closure is a temporary that
        // is gone before the coroutine resumes, while parameters live in the coroutine's frame. An
        // empty value means the watch has ended.
        auto got = asio::co_spawn(
                       io_,
                       [](async::WatchReceiver<LauncherScreen>& r) -> asio::awaitable<std::optional<LauncherScreen>> {
                           auto [ec, v] = co_await r.async_changed();
                           co_return v;
                       }(screen_),
                       asio::use_future)
                       .get();
        if (!got) throw std::runtime_error("the screen watch ended");
        return *got;
    }
    // The result is used unchecked, so the text must be a valid screen.
    static proto::Screen screen_of(const std::string& json) { return *json::decode<proto::Screen>(json); }

    hv::testing::TempDir dir_;
    asio::io_context io_;
    std::thread thread_;
    ManualSteadyClock clock_;
    async::PushSender<proto::AppUp> up_;
    async::WatchReceiver<LauncherScreen> screen_;
};

TEST_F(Link, HelloComesFirstThenAliveAtOnceAndEveryFiveSeconds) {
    TestPipe pipe;
    start(settings());
    Peer launcher = pipe.accept();
    EXPECT_EQ(launcher.line(), hello_line);
    EXPECT_EQ(launcher.line(), alive_line);
    for (auto at : {5s, 10s, 15s}) {
        // Once the link sleeps until `at`, the tick before has been dealt with. The silence then
        // shows that nothing is sent early, and the step of 5 s makes exactly one tick due.
        clock_.wait_for_sleeper(ManualSteadyClock::start + at);
        EXPECT_TRUE(launcher.quiet());
        clock_.advance(5s);
        EXPECT_EQ(launcher.line(), alive_line);
    }
}

TEST_F(Link, AShowChangesTheScreenOnceAndAnEqualShowChangesNothing) {
    TestPipe pipe;
    start(settings());
    EXPECT_EQ(screen_.latest(), LauncherScreen(ScreenStarting{}));
    Peer launcher = pipe.accept();
    EXPECT_EQ(launcher.line(), hello_line);
    launcher.send(show_line(ready) + "\n");
    EXPECT_EQ(next_screen(), LauncherScreen(screen_of(ready)));
    // The repeated screen must not wake the watch with the same state; the next one seen has to be
    // the waiting screen.
    launcher.send(show_line(ready) + "\n");
    launcher.send(show_line(waiting) + "\n");
    EXPECT_EQ(next_screen(), LauncherScreen(screen_of(waiting)));
}

TEST_F(Link, AMediaCommandIsAnsweredUnsupportedUnderItsId) {
    TestPipe pipe;
    start(settings());
    Peer launcher = pipe.accept();
    EXPECT_EQ(launcher.line(), hello_line);
    EXPECT_EQ(launcher.line(), alive_line);
    // The settings carry no media handler, which is what makes the reply unsupported. The id 7
    // comes back so that the launcher can match the answer to its command.
    launcher.send(R"({"kind":"media","id":7,"media":{"do":"stop_music"}})"
                  "\n");
    EXPECT_EQ(launcher.line(), R"({"kind":"answer","id":7,"reply":{"status":"unsupported"}})");
    // Another part of the application queues its own messages on the same link.
    up_.push(proto::AppUpAnswer{9, proto::CommandReplyDone{"ok"}});
    EXPECT_EQ(launcher.line(), R"({"kind":"answer","id":9,"reply":{"status":"done","output":"ok"}})");
}

TEST_F(Link, AnUnreadableLineOnlyWarns) {
    hv::testing::LogCapture logs;
    TestPipe pipe;
    start(settings());
    Peer launcher = pipe.accept();
    EXPECT_EQ(launcher.line(), hello_line);
    EXPECT_EQ(launcher.line(), alive_line);
    // The line is framed correctly but its JSON breaks off in the middle, so only this line is
    // lost and the connection stays.
    launcher.send("{\"kind\":\"show\",\"scr\n");
    launcher.send(R"({"kind":"media","id":1,"media":{"do":"stop_video"}})"
                  "\n");
    // Lines are handled in order, so once this answer is here the bad line before it has been
    // dealt with and the log can be counted.
    EXPECT_EQ(launcher.line(), R"({"kind":"answer","id":1,"reply":{"status":"unsupported"}})");
    const auto warned = logs.matching("런처가 보낸 것을 해석하지 못했다. 버린다");
    ASSERT_EQ(warned.size(), 1u);
    // `rfind` from position 0 that gives 0 means "starts with"; the parser's own error text after
    // it is left open.
    EXPECT_EQ(warned[0].rfind(" WARN hv_kiosk::launcher: 런처가 보낸 것을 해석하지 못했다. 버린다 error=", 0), 0u)
        << warned[0];
    EXPECT_EQ(logs.count("연결이 끝났다"), 0u);
}

TEST_F(Link, ALineOneByteOverTheBoundEndsTheConnectionAndHelloComesAgain) {
    // Optional, so that the pipe can be taken away and made again in the middle of the test.
    std::optional<TestPipe> pipe(std::in_place);
    start(settings());
    Peer first = pipe->accept();
    // Takes away the pipe's name but not the accepted connection, so the next attempt to connect
    // finds nothing.
    pipe.reset();
    EXPECT_EQ(first.line(), hello_line);
    EXPECT_EQ(first.line(), alive_line);
    // Unlike a line that cannot be parsed, a line over the limit costs the whole connection: the
    // peer reads the end of the stream.
    first.send(std::string(proto::app_line_limit + 1, 'x') + "\n");
    EXPECT_EQ(first.line(), std::nullopt);
    // The launcher makes its next pipe only now: the link finds none and tries again a second later.
    clock_.wait_for_sleeper(ManualSteadyClock::start + 1s);
    pipe.emplace();
    clock_.advance(1s);
    Peer second = pipe->accept();
    EXPECT_EQ(second.line(), hello_line);
    // An alive line comes at once although the clock stands at 1 s, so the ticks start afresh with
    // a connection and do not follow the old rhythm.
    EXPECT_EQ(second.line(), alive_line);
}

TEST_F(Link, APipeServedByAnotherProcessIsRefusedWithoutAByte) {
    hv::testing::LogCapture logs;
    TestPipe pipe;
    auto s = settings();
    // The parent's id stands for a launcher that is not the process serving the pipe.
    s.launcher_pid = ::getppid();
    start(std::move(s));
    Peer impostor = pipe.accept();
    EXPECT_EQ(impostor.line(), std::nullopt);
    // Not even the hello may be sent, so the check of the process has to come before the first
    // write.
    EXPECT_EQ(impostor.bytes_seen(), 0u);
    // The warning is logged on the loop's thread and may come after the peer sees the end, so the
    // test waits for it before reading the log.
    logs.wait_for("런처가 아닌 프로세스가 런처 통로를 열어 두었다");
    EXPECT_EQ(logs.matching("런처가 아닌")[0],
              " WARN hv_kiosk::launcher: 런처가 아닌 프로세스가 런처 통로를 열어 두었다. 믿지 않고 다시 잇는다 pid=" +
                  std::to_string(::getpid()) + " launcher=" + std::to_string(::getppid()));
    EXPECT_EQ(screen_.latest(), LauncherScreen(ScreenStarting{}));
}

TEST_F(Link, ARestartedServerIsReconnectedAndTheScreenKeepsItsLastState) {
    std::optional<TestPipe> pipe(std::in_place);
    start(settings());
    Peer first = pipe->accept();
    EXPECT_EQ(first.line(), hello_line);
    first.send(show_line(waiting) + "\n");
    EXPECT_EQ(next_screen(), LauncherScreen(screen_of(waiting)));
    // The launcher goes away: the link finds no pipe and keeps trying every second.
    first.close();
    pipe.reset();
    // The clock has not moved since the start, so the first retry is due at 1 s. It finds no pipe,
    // and the link then sleeps until 2 s.
    clock_.wait_for_sleeper(ManualSteadyClock::start + 1s);
    clock_.advance(1s);
    clock_.wait_for_sleeper(ManualSteadyClock::start + 2s);
    EXPECT_EQ(screen_.latest(), LauncherScreen(screen_of(waiting)));
    // Made while the link sleeps until 2 s, so the step that follows lets the retry find it.
    pipe.emplace();
    clock_.advance(1s);
    Peer second = pipe->accept();
    EXPECT_EQ(second.line(), hello_line);
    second.send(show_line(ready) + "\n");
    EXPECT_EQ(next_screen(), LauncherScreen(screen_of(ready)));
}

TEST_F(Link, AnAnswerOfAnEndedConnectionIsNotSentOnTheNext) {
    // The media handler waits for this signal, so the test decides when the answer is ready: after
    // the connection that asked for it has ended.
    auto [release_tx, release_rx] = async::one_shot<bool>();
    auto held = std::make_shared<async::OneShotReceiver<bool>>(std::move(release_rx));
    auto s = settings();
    s.media = [held](proto::MediaCommand) -> asio::awaitable<proto::CommandReply> {
        co_await held->async_receive();
        co_return proto::CommandReply(proto::CommandReplyDone{"late"});
    };
    std::optional<TestPipe> pipe(std::in_place);
    start(std::move(s));
    Peer first = pipe->accept();
    // The next pipe is there before the first connection closes, so the link reconnects without a
    // step of the clock.
    pipe.emplace();
    EXPECT_EQ(first.line(), hello_line);
    first.send(R"({"kind":"media","id":1,"media":{"do":"stop_music"}})"
               "\n");
    first.close();
    Peer second = pipe->accept();
    EXPECT_EQ(second.line(), hello_line);
    EXPECT_EQ(second.line(), alive_line);
    // Sent once the second connection is greeted, when a late answer would have somewhere to go.
    std::move(release_tx).send(true);
    clock_.wait_for_sleeper(ManualSteadyClock::start + 5s);
    clock_.advance(5s);
    // An answer put on this connection would be read ahead of the alive line of the 5 s tick, so
    // reading that line next shows that it was dropped.
    EXPECT_EQ(second.line(), alive_line);
}

TEST_F(Link, AliveStopsWhileTheWindowThreadDoesNotAnswerAndComesBackAfter) {
    hv::testing::LogCapture logs;
    // Atomic because the link asks for it on the loop's thread while the test changes it.
    std::atomic<bool> answering = true;
    auto s = settings();
    s.ui_answers = [&answering] { return answering.load(); };
    TestPipe pipe;
    start(std::move(s));
    Peer launcher = pipe.accept();
    EXPECT_EQ(launcher.line(), hello_line);
    EXPECT_EQ(launcher.line(), alive_line);
    answering = false;
    for (auto at : {5s, 10s, 15s}) {
        clock_.wait_for_sleeper(ManualSteadyClock::start + at);
        clock_.advance(5s);
    }
    // The link has taken the tick at 15 s once it waits for the one at 20 s.
    clock_.wait_for_sleeper(ManualSteadyClock::start + 20s);
    launcher.send(R"({"kind":"media","id":1,"media":{"do":"stop_music"}})"
                  "\n");
    // The first line since the greeting is this answer: three ticks passed without an alive line,
    // yet the link still reads and replies.
    EXPECT_EQ(launcher.line(), R"({"kind":"answer","id":1,"reply":{"status":"unsupported"}})");
    // Three silent ticks give one warning, at the change to not answering and not at each tick.
    EXPECT_EQ(logs.count("화면 스레드가 답하지 않는다"), 1u);
    answering = true;
    clock_.advance(5s);
    EXPECT_EQ(launcher.line(), alive_line);
}

TEST_F(Link, AFloodOfLinesGivesTheFreedHeapBackOnceItIsOverAndSmallTrafficNever) {
    // Shared with the hook, which stays with the task on the loop until `TearDown` stops it.
    auto trims = std::make_shared<std::atomic<int>>(0);
    auto s = settings();
    s.after_burst = [trims] { ++*trims; };
    TestPipe pipe;
    start(std::move(s));
    Peer launcher = pipe.accept();
    EXPECT_EQ(launcher.line(), hello_line);
    EXPECT_EQ(launcher.line(), alive_line);
    const auto media = [](int id) {
        return R"({"kind":"media","id":)" + std::to_string(id) + R"(,"media":{"do":"status"}})" + "\n";
    };
    const auto answer = [](int id) {
        return R"({"kind":"answer","id":)" + std::to_string(id) + R"(,"reply":{"status":"unsupported"}})";
    };
    // A few lines, ticks without a line: nothing is given back.
    launcher.send(media(1) + show_line(ready) + "\n");
    EXPECT_EQ(launcher.line(), answer(1));
    for (auto at : {5s, 10s}) {
        clock_.wait_for_sleeper(ManualSteadyClock::start + at);
        clock_.advance(5s);
        EXPECT_EQ(launcher.line(), alive_line);
    }
    // Two ticks have passed, and the little traffic before them was not enough to count as a
    // burst.
    EXPECT_EQ(trims->load(), 0);
    // A burst: the tick that still saw lines of it waits; the first quiet one gives back, once.
    std::string burst;
    // 1200 lines that alternate between two screens, so each show differs from the one before it.
    for (int i = 0; i < 1200; ++i) burst += show_line(i % 2 ? ready : waiting) + "\n";
    launcher.send(burst + media(2));
    // The command sent behind the burst works as a marker: its answer shows that all the lines
    // before it have been read.
    EXPECT_EQ(launcher.line(), answer(2));
    clock_.wait_for_sleeper(ManualSteadyClock::start + 15s);
    clock_.advance(5s);
    EXPECT_EQ(launcher.line(), alive_line);
    // Lines arrived since the tick at 10 s, so the one at 15 s does not count as quiet.
    EXPECT_EQ(trims->load(), 0);
    for (auto at : {20s, 25s}) {
        clock_.wait_for_sleeper(ManualSteadyClock::start + at);
        clock_.advance(5s);
        EXPECT_EQ(launcher.line(), alive_line);
        // The tick at 20 s is the first without a line since the one before, and the count goes to
        // 1. It stays there at 25 s, because the burst has already been settled.
        EXPECT_EQ(trims->load(), 1) << at.count();
    }
}

TEST_F(Link, WithoutAPipeNameTheApplicationRunsStandalone) {
    auto [screen, seen] = async::watch<LauncherScreen>(ScreenStarting{});
    auto [tx, rx] = async::push_channel<proto::AppUp>();
    auto s = settings();
    s.pipe = "";
    auto answers = tx.clone();
    auto done = asio::co_spawn(
        io_, launcher_link_task(std::move(s), std::move(answers), std::move(rx), std::move(screen)), asio::use_future);
    // Without a pipe name the task ends by itself, so the loop runs out of work on the test's
    // thread and needs no thread of its own.
    io_.run();
    // Rethrows whatever the task may have thrown, which would otherwise stay hidden in the future.
    done.get();
    EXPECT_EQ(seen.latest(), LauncherScreen(ScreenStandalone{}));

    // The null pointer stands for a variable that is not set; unset and empty both have to mean
    // that there is no pipe.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value)
            ::setenv("HV_LAUNCHER_PIPE", value, 1);
        else
            ::unsetenv("HV_LAUNCHER_PIPE");
        EXPECT_EQ(LauncherLinkSettings::from_env().pipe, "");
    }
    ::setenv("HV_LAUNCHER_PIPE", pipe_name.c_str(), 1);
    EXPECT_EQ(LauncherLinkSettings::from_env().pipe, pipe_name);
    ::unsetenv("HV_LAUNCHER_PIPE");
}

}  // namespace
}  // namespace hv::kiosk
