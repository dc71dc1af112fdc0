/*
 * Runs the coroutine that serves the app's pipe against a plain blocking client and checks the
 * newline-ended JSON that passes both ways. The fixture drives `run_app_pipe` on a thread of its
 * own, while the test thread plays the app, pushes screens through a watch, takes the app's
 * signals from a channel and sends media requests through the shared link. A new connection first
 * gets the current screen, so a test reads that line before it looks at anything else. The tests
 * outside the fixture wire up the same parts by hand because they need another pid or a clock they
 * can move. `HV_PIPE_DIR` is set before the coroutine starts and cleared after its thread is
 * joined.
 */
#include "hv/launcher/screen.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/fd.hpp"
#include "hv/platform/pipe.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string pipe_name = "\\\\.\\pipe\\halvora-kiosk-KSK-7QF2K3M9";
const std::string kiosk = "KSK-7QF2K3M9";

// The application's end, read and written plainly; the read limit only guards a hang.
class App {
public:
    // Tries every 5 ms for about 10 s, since the pipe is created on another thread and may not be
    // listening yet. `io` is never run and dies with the constructor, so `release()` takes the
    // descriptor out of the asio object for plain blocking calls.
    App() {
        asio::io_context io;
        for (int i = 0; i < 2000; ++i) {
            auto s = platform::connect_pipe(io.get_executor(), pipe_name);
            if (s) {
                fd_ = s->release();
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // Thrown because gtest's fatal assertions return from the function and cannot be used in a
        // constructor.
        if (fd_ < 0) throw std::runtime_error("the pipe never listened");
        // After 20 s without data a read fails and `line()` returns none, so a missing line shows
        // as a failed comparison and not as a stuck test.
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~App() {
        if (fd_ >= 0) ::close(fd_);
    }
    void send(const std::string& bytes) { ASSERT_EQ(hv::write_all(fd_, bytes), 0); }
    // The next line, or none when the launcher ended the connection.
    std::optional<std::string> line() {
        // The buffer is searched before the socket is read, so lines that came in one read are
        // handed out one by one. After "a\nb" the first call returns "a" and "b" stays in `in_`
        // until its line feed arrives.
        for (;;) {
            if (auto lf = in_.find('\n'); lf != std::string::npos) {
                std::string l = in_.substr(0, lf);
                in_.erase(0, lf + 1);
                return l;
            }
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            // Zero is an orderly close, a negative value an error or the time limit. Text without
            // a line feed is not handed out as a line.
            if (n <= 0) return std::nullopt;
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Takes a line off when there is one, so it is true only if nothing at all was sent before the
    // end. Read the expected lines first.
    bool ended() { return !line().has_value(); }

private:
    int fd_ = -1;
    std::string in_;
};

class AppPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
        auto [signals, signals_rx] = async::push_channel<AppSignal>();
        signals_ = std::move(signals_rx);
        // This process plays the app, so its own pid is the one to expect. `AppPipeStranger`
        // passes the parent's pid to get the opposite.
        AppPipeInputs in{pipe_name, screen_.subscribe(), link_, std::move(signals), ::getpid()};
        start(std::move(in));
    }
    void TearDown() override {
        // The work guard keeps `run()` from returning by itself, so the loop has to be stopped
        // before the join.
        io_.stop();
        if (thread_.joinable()) thread_.join();
        ::unsetenv("HV_PIPE_DIR");
    }
    void start(AppPipeInputs in) {
        // Spawning before the thread exists only queues the coroutine; it begins when `run()`
        // does. The guard inside the thread keeps the loop going so that `next_signal` and
        // `request` can spawn on it later.
        asio::co_spawn(io_, run_app_pipe(std::move(in)), asio::detached);
        thread_ = std::thread([this] {
            auto work = asio::make_work_guard(io_);
            io_.run();
        });
    }
    // Blocks the test thread until the loop thread delivers, so it must not be called on the loop.
    // The outer optional is empty when the channel is closed, which is different from an empty
    // `AppSignal`.
    AppSignal next_signal() {
        auto got = asio::co_spawn(io_, signals_.receive(), asio::use_future).get();
        if (!got) throw std::runtime_error("the signal channel closed");
        return *got;
    }
    // A media request through the link, as the device commands send one; its answer.
    std::future<std::optional<proto::CommandReply>> request(proto::MediaCommand command) {
        auto [tx, rx] = async::one_shot<proto::CommandReply>();
        // The sender is copied out and the lock is given up at the end of this statement, so the
        // push below runs without it.
        AppLinkSender sender = *link_->lock();
        if (!sender || !sender->push(MediaRequest{std::move(command), std::move(tx)})) {
            // Without a link, or when the push fails, the future is ready at once with none, so a
            // caller waits for an answer in one way whatever happened.
            std::promise<std::optional<proto::CommandReply>> none;
            none.set_value(std::nullopt);
            return none.get_future();
        }
        // The receiver is a parameter and not a capture because parameters are kept in the
        // coroutine's frame, while the lambda object is gone at the end of this statement.
        return asio::co_spawn(
            io_,
            [](async::ChannelReceiver<proto::CommandReply> r) -> asio::awaitable<std::optional<proto::CommandReply>> {
                co_return co_await r.receive();
            }(std::move(rx)),
            asio::use_future);
    }
    // Having read the first show line does not prove that the link is filled, so tests poll this
    // before their first request.
    bool linked() { return static_cast<bool>(*link_->lock()); }

    hv::testing::TempDir dir_;
    asio::io_context io_;
    std::thread thread_;
    // Only the sender is kept; `SetUp` subscribes a receiver from it. The starting value is what a
    // client reads first when no screen has been set.
    async::WatchSender<proto::Screen> screen_ =
        std::move(async::watch(proto::Screen(proto::ScreenConnecting{kiosk})).first);
    std::shared_ptr<AppLink> link_ = std::make_shared<AppLink>();
    async::ChannelReceiver<AppSignal> signals_;
};

TEST_F(AppPipe, ShowsTheScreenFirstAndOnEveryChangeAndPassesHelloAndAliveOn) {
    hv::testing::LogCapture logs("info");
    App app;
    EXPECT_EQ(app.line(), R"({"kind":"show","screen":{"screen":"connecting","kiosk_id":"KSK-7QF2K3M9"}})");
    screen_.set(proto::ScreenWaitingForApproval{kiosk, "ABCD-EFGH-JKMN"});
    EXPECT_EQ(
        app.line(),
        R"({"kind":"show","screen":{"screen":"waiting_for_approval","kiosk_id":"KSK-7QF2K3M9","code":"ABCD-EFGH-JKMN"}})");
    // Two lines in one write, the first ended by CR LF: the reader has to split them and accept
    // the carriage return.
    app.send("{\"kind\":\"hello\",\"app_version\":\"1.4.0\"}\r\n{\"kind\":\"alive\"}\n");
    EXPECT_EQ(next_signal(), AppSignal("1.4.0"));
    EXPECT_EQ(next_signal(), AppSignal());
    // An unreadable line only warns; an unfamiliar kind is dropped unsaid.
    app.send("{\"kind\":\"alive\"\n{\"kind\":\"dance\"}\n{\"kind\":\"alive\"}\n");
    // This signal belongs to the third line, so the two before it have been handled and the
    // warnings can be counted without waiting.
    EXPECT_EQ(next_signal(), AppSignal());
    EXPECT_EQ(logs.count("WARN hv_launcher::supervisor::pipe: 앱이 보낸 것을 해석하지 못했다. 버린다 error="), 1u);
    // The connection has outlived the unreadable line, and screens still go out on it.
    screen_.set(proto::ScreenReady{kiosk});
    EXPECT_EQ(app.line(), R"({"kind":"show","screen":{"screen":"ready","kiosk_id":"KSK-7QF2K3M9"}})");
}

TEST_F(AppPipe, MediaCommandsGetIdsFromOneOnEachConnectionAndTheirAnswersBack) {
    {
        App app;
        ASSERT_TRUE(app.line());
        for (int i = 0; i < 2000 && !linked(); ++i) std::this_thread::sleep_for(1ms);
        // The absent second field is left out of the JSON instead of being written as null.
        auto first = request(proto::MediaCommandPlayMusic{"calm", std::nullopt});
        EXPECT_EQ(app.line(), R"({"kind":"media","id":1,"media":{"do":"play_music","style":"calm"}})");
        auto second = request(proto::MediaCommandStatus{});
        EXPECT_EQ(app.line(), R"({"kind":"media","id":2,"media":{"do":"status"}})");
        // An id nobody waits for changes nothing.
        app.send(R"({"kind":"answer","id":9,"reply":{"status":"done"}})"
                 "\n"
                 R"({"kind":"answer","id":2,"reply":{"status":"done","output":"{\"music\":\"calm\"}"}})"
                 "\n");
        // The second request is answered while the first still waits, so answers are matched by id
        // and not by order. `output` is a string holding JSON: escaped on the wire, plain in the
        // reply.
        EXPECT_EQ(second.get(), proto::CommandReply(proto::CommandReplyDone{R"({"music":"calm"})"}));
        app.send(R"({"kind":"answer","id":1,"reply":{"status":"failed","reason":"no such style"}})"
                 "\n");
        EXPECT_EQ(first.get(), proto::CommandReply(proto::CommandReplyFailed{"no such style"}));
        // Unanswered when the connection ends: the requester sees its channel closed.
        auto third = request(proto::MediaCommandStopMusic{});
        // Reading this line shows that request 3 went out before `app` closes at the end of the
        // block. The id 1 expected on the next connection shows that the count starts over.
        EXPECT_EQ(app.line(), R"({"kind":"media","id":3,"media":{"do":"stop_music"}})");
    }
    App again;
    ASSERT_TRUE(again.line());
    for (int i = 0; i < 2000 && !linked(); ++i) std::this_thread::sleep_for(1ms);
    auto next = request(proto::MediaCommandStatus{});
    EXPECT_EQ(again.line(), R"({"kind":"media","id":1,"media":{"do":"status"}})");
}

// A media status carries every track id: an answer as long as the bound comes through whole.
TEST_F(AppPipe, AnAnswerAsLongAsTheBoundArrivesWhole) {
    App app;
    ASSERT_TRUE(app.line());
    for (int i = 0; i < 2000 && !linked(); ++i) std::this_thread::sleep_for(1ms);
    auto status = request(proto::MediaCommandStatus{});
    EXPECT_EQ(app.line(), R"({"kind":"media","id":1,"media":{"do":"status"}})");
    // `head`, the filler and `tail` add up to `app_line_limit`; the line feed sent after them is
    // not counted.
    const std::string head = R"({"kind":"answer","id":1,"reply":{"status":"done","output":")";
    const std::string tail = "\"}}";
    // Exactly the bound.
    const std::string output(proto::app_line_limit - head.size() - tail.size(), 'x');
    const std::string line = head + output + tail;
    app.send(line + "\n");
    EXPECT_EQ(status.get(), proto::CommandReply(proto::CommandReplyDone{output}));
}

TEST_F(AppPipe, AnOverlongOrNonUtf8LineEndsTheConnectionAndTheNextOneIsServed) {
    // The first case is one byte over 1,048,576. In the second the JSON is well formed, but the
    // byte 0xFF cannot occur in UTF-8.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"1,048,577 bytes", std::string(1'048'577, ' ') + "\n"},
        {"not UTF-8", "{\"kind\":\"hello\",\"app_version\":\"\xff\"}\n"},
    };
    // Each round closes its client before the next connects, so the first line read in a later
    // round proves that serving went on.
    for (const auto& c : cases) {
        App app;
        ASSERT_TRUE(app.line()) << c.name;
        app.send(c.bytes);
        EXPECT_TRUE(app.ended()) << c.name;
    }
    // A line of exactly 1,048,576 bytes is read: white space around a value.
    App app;
    ASSERT_TRUE(app.line());
    // `{"kind":"alive"}` is 16 bytes long, so the spaces bring the line to exactly 1,048,576
    // before its line feed.
    app.send(R"({"kind":"alive"})" + std::string(1'048'576 - 16, ' ') + "\n");
    EXPECT_EQ(next_signal(), AppSignal());
}

TEST(AppPipeStranger, AnotherProcessIsRefusedWithAWarning) {
    hv::testing::TempDir dir;
    ::setenv("HV_PIPE_DIR", (dir / "pipes").c_str(), 1);
    hv::testing::LogCapture logs("info");
    asio::io_context io;
    auto [screen, screen_rx] = async::watch(proto::Screen(proto::ScreenConnecting{kiosk}));
    auto [signals, signals_rx] = async::push_channel<AppSignal>();
    // The launch's process is another one than this.
    AppPipeInputs in{pipe_name, std::move(screen_rx), std::make_shared<AppLink>(), std::move(signals), ::getppid()};
    asio::co_spawn(io, run_app_pipe(std::move(in)), asio::detached);
    std::thread t([&io] {
        auto work = asio::make_work_guard(io);
        io.run();
    });
    {
        App stranger;
        // No show line may come first: `ended()` would take it as a line and be false.
        EXPECT_TRUE(stranger.ended());
    }
    // Waits because the client can see the close before the loop thread has written the warning.
    logs.wait_for("WARN hv_launcher::supervisor::pipe: 앱이 아닌 프로세스가 앱 통로에 붙었다. 끊는다 pid=" +
                  std::to_string(::getpid()));
    io.stop();
    t.join();
    ::unsetenv("HV_PIPE_DIR");
}

TEST(AppPipeTaken, TheTenthFailedCreationIsLoggedOnceAndTheRetriesGoOnUntilTheNameIsFree) {
    hv::testing::TempDir dir;
    ::setenv("HV_PIPE_DIR", (dir / "pipes").c_str(), 1);
    hv::testing::LogCapture logs("info");
    asio::io_context holder_io;
    // Holds the name so that creation fails, in an optional so that it can be let go in the middle
    // of the test. `holder_io` is never run and only lends its executor.
    std::optional<platform::PipeServer> holder;
    {
        auto made = platform::PipeServer::create(holder_io.get_executor(), pipe_name);
        ASSERT_TRUE(made);
        holder.emplace(std::move(*made));
    }

    // Declared before `io`, so it is destroyed after the loop whose coroutine sleeps on it.
    hv::testing::ManualSteadyClock clock;
    asio::io_context io;
    auto [screen, screen_rx] = async::watch(proto::Screen(proto::ScreenConnecting{kiosk}));
    auto [signals, signals_rx] = async::push_channel<AppSignal>();
    AppPipeInputs in{pipe_name,          std::move(screen_rx), std::make_shared<AppLink>(),
                     std::move(signals), ::getpid(),           &clock};
    asio::co_spawn(io, run_app_pipe(std::move(in)), asio::detached);
    std::thread t([&io] {
        auto work = asio::make_work_guard(io);
        io.run();
    });
    const std::string error =
        "ERROR hv_launcher::supervisor::pipe: 앱과 말할 통로를 만들지 못하고 있다. 계속 다시 해 본다";
    // Failure k waits until k × 300 ms.
    for (int k = 1; k <= 30; ++k) {
        // Waiting for the sleeper first means that failure k is over and counted before the clock
        // moves. Failures 1 to 9 leave the log empty, the 10th writes the line, and the 11th to
        // 30th add nothing.
        clock.wait_for_sleeper(hv::testing::ManualSteadyClock::start + k * 300ms);
        EXPECT_EQ(logs.count(error), k < 10 ? 0u : 1u) << "after failure " << k;
        // The last round does not advance, so the retry after failure 30 is still asleep when the
        // name is freed.
        if (k < 30) clock.advance(300ms);
    }
    // The name is freed before the clock moves, so attempt 31, at 30 × 300 ms, is the one that
    // succeeds.
    holder.reset();
    clock.advance(300ms);
    {
        App app;
        EXPECT_EQ(app.line(), R"({"kind":"show","screen":{"screen":"connecting","kiosk_id":"KSK-7QF2K3M9"}})");
    }
    EXPECT_EQ(logs.count(error), 1u);
    io.stop();
    t.join();
    ::unsetenv("HV_PIPE_DIR");
}

}  // namespace
}  // namespace hv::launcher
