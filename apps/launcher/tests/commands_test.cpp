/*
 * Exercises how the launcher answers device commands: log excerpts, reboots, refusals, media
 * commands relayed to the kiosk app, and the names commands carry in the log. The log tests write
 * files into a temporary folder and pass the fixed now_s, so cutoffs do not depend on the real
 * clock. handle_command gives either a finished reply or a DeferredReply, and reply_of brings both
 * to a reply by running the deferred one on its own io_context. The relay tests use a manual clock
 * in place of real waits, and the longer one plays the app's end of the channel itself.
 */
#include "hv/launcher/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "hv/launcher/blocking.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/run.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;

// 2026-03-01T09:30:05Z
constexpr std::int64_t now_s = 1'772'357'405;

// Replaces the file's content. Binary mode keeps carriage returns and byte counts exact, and the
// temporary stream closes at the end of its statement, so the text is in the file before the code
// under test opens it.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Both ends are included and each line ends in a line feed; from above to gives an empty text.
std::string numbered(int from, int to, const std::string& prefix = "line ") {
    std::string out;
    for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
}

// Four digits, zero-padded.
std::string fmt_pad(int i) {
    std::string s = std::to_string(i);
    // Needs i between 0 and 9999: the subtraction is unsigned and would wrap for a fifth digit. 7
    // becomes 0007.
    return std::string(4 - s.size(), '0') + s;
}

// Meant for a text without a final line feed, as fetch_log_text returns it: "a\nb" has one feed
// and counts as 2. A closing feed would count one line too many.
std::size_t count_lines(const std::string& text) {
    return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

TEST(FetchLog, SelectsTheNewestMatchingLinesOfBothCopies) {
    // With now_s at 09:30:05, a since of 600 seconds puts the cutoff at 09:20:05. This stamp lies
    // before it and the next one, 300 seconds old, after it.
    const std::string stamped_old = "2026-03-01T09:00:00.000001Z  INFO hv_launcher: old entry";
    const std::string stamped_new = "2026-03-01T09:25:05.000001Z ERROR hv_launcher: recent entry";
    struct Case {
        const char* name;
        std::string current;
        // Becomes launcher.log.1. The case that sets it leaves out the final line feed, so "older
        // 2" and "current 1" must still come out as two lines.
        std::optional<std::string> older;
        std::uint32_t lines;
        // Seconds back from now_s. The cutoff itself is included: with 0, the line stamped
        // 09:30:05 is taken and the one stamped 09:30:04 is not.
        std::optional<std::uint64_t> since_s;
        // Tested on each line by itself, not on whole entries. In "both tests" the continuation
        // line passes the cutoff through the stamp above it but lacks "recent", so it is left out.
        std::optional<std::string> contains;
        std::string expected;
    } cases[] = {
        {"lines 0 is the last line", numbered(1, 10), {}, 0, {}, {}, "line 10"},
        {"the older copy first",
         "current 1\ncurrent 2\n",
         "older 1\nolder 2",
         3,
         {},
         {},
         "older 2\ncurrent 1\ncurrent 2"},
        {"carriage returns before line feeds go", "a\r\nb\r\n", {}, 5, {}, {}, "a\nb"},
        {"a multi-line entry since the cutoff comes whole, unstamped lines before it do not",
         "no time yet\n" + stamped_old + "\n" + stamped_new + "\n  continued\n  and more\n",
         {},
         100,
         600,
         {},
         stamped_new + "\n  continued\n  and more"},
        {"contains disregards letter case",
         "an ERROR here\nnothing\nan error there\nError!\n",
         {},
         100,
         {},
         "ERROR",
         "an ERROR here\nan error there\nError!"},
        {"an empty contains counts as none", "x\ny\n", {}, 100, {}, "", "x\ny"},
        {"both tests", stamped_old + "\n" + stamped_new + "\n  no match\n", {}, 100, 600, "recent", stamped_new},
        {"a day past the month's end counts on into the next month",
         "2026-02-29T09:30:05Z first\n2026-03-01T09:30:04Z second\n2026-03-01T09:30:05Z third\n",
         {},
         100,
         0,  // the cutoff is now, 2026-03-01T09:30:05Z
         {},
         "2026-02-29T09:30:05Z first\n2026-03-01T09:30:05Z third"},
        {"a since beyond the clock takes every stamped line", stamped_old + "\n", {}, 100, 1ull << 62, {}, stamped_old},
        {"nothing selected is an empty text", "a\n", {}, 100, {}, "zzz", ""},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so an older copy written for one case cannot show up in the
        // next.
        hv::testing::TempDir dir;
        const fs::path log = dir / "logs" / "launcher.log";
        write(log, c.current);
        if (c.older) write(dir / "logs" / "launcher.log.1", *c.older);
        auto text = fetch_log_text(log, c.lines, c.since_s, c.contains, now_s);
        // A failed read ends the whole test here, while a wrong text below lets the remaining
        // cases run.
        ASSERT_TRUE(text) << c.name << ": " << text.error().text();
        EXPECT_EQ(*text, c.expected) << c.name;
    }
}

// The fields are checked against fixed ranges, not against the month's length: day 30 of February
// rolls over to 2 March, while day 32 gives no time. Second 60 is accepted and 61 is not, the
// fraction is dropped, and times before 1970 give none.
TEST(FetchLog, ALinesTimeIsItsCalendarFieldsReadAsUtc) {
    struct Case {
        const char* line;
        // Empty when the line has no readable stamp, which is how a continuation line is told from
        // the start of an entry.
        std::optional<std::int64_t> time;
    } cases[] = {
        {"2026-02-30T10:00:00 x", 1'772'445'600},  // 2 March 2026
        {"2026-03-01T09:30:05.123456Z  INFO x", now_s},
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:60Z", 60},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-01-32T00:00:00Z", std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt},
        {"2026-01-01T00:60:00Z", std::nullopt},
        {"2026-01-01T00:00:61Z", std::nullopt},
        {"2026-01-01 00:00:00Z", std::nullopt},
        {"2026-01-01T00:00:0", std::nullopt},  // 19 bytes are needed
        {"  continued", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(log_line_time(c.line), c.time) << c.line;
}

TEST(FetchLog, AtMostAThousandLinesWithin262144Bytes) {
    hv::testing::TempDir dir;
    const fs::path log = dir / "app.log";
    write(log, numbered(1, 5000));
    // Asks for more than the cap of 1000, which cuts the request down without an error.
    auto many = fetch_log_text(log, 5000, {}, {}, now_s);
    ASSERT_TRUE(many);
    EXPECT_EQ(count_lines(*many), 1000u);
    // The newest 1000 of 5000 lines begin at 5000 - 1000 + 1 = 4001. The line feed in the prefix
    // makes the whole first line count.
    EXPECT_TRUE(many->starts_with("line 4001\n")) << many->substr(0, 20);

    // 300 lines of 999 bytes and a line feed each: the newest 262 fit.
    std::string big;
    // 995 letters, 4 digits and a line feed make 1000 bytes. 262 such lines take 262,000 bytes and
    // a 263rd would pass 262,144.
    for (int i = 0; i < 300; ++i) big += std::string(995, 'a' + i % 26) + fmt_pad(i) + "\n";
    write(log, big);
    auto fitted = fetch_log_text(log, 1000, {}, {}, now_s);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(count_lines(*fitted), 262u);
    // The added 1 stands for the last line's feed, which the result leaves out: 261,999 + 1 =
    // 262,000.
    EXPECT_LE(fitted->size() + 1, 262'144u);
    // The last line written must survive, so it is the oldest lines that give way to the byte
    // limit.
    EXPECT_TRUE(fitted->ends_with(fmt_pad(299)));

    // A single line is kept whatever its length.
    write(log, std::string(300'000, 'q') + "\n");
    // 300,000 bytes exceed the limit of 262,144, yet the line comes back whole instead of cut or
    // dropped.
    auto one = fetch_log_text(log, 10, {}, {}, now_s);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 300'000u);
}

TEST(FetchLog, ALogAboveSixteenMebibytesIsReadFromItsLastWholeLineWithoutTheOlderCopy) {
    hv::testing::TempDir dir;
    const fs::path log = dir / "launcher.log";
    // 20 MiB of 1000-byte lines; the cut falls inside a line.
    {
        // The inner scope closes the stream, so all bytes are in the file before it is read.
        // 20,972 lines make 20,972,000 bytes; the last 16,777,216 of them start 784 bytes into a
        // line.
        std::ofstream out(log, std::ios::binary);
        const std::string body(998, 'x');
        for (int i = 0; i < 20'972; ++i) out << body << (i % 10) << '\n';
    }
    write(dir / "launcher.log.1", "older\n");
    auto tail = read_log_tail(log, 16'777'216);
    ASSERT_TRUE(tail);
    EXPECT_TRUE(tail->cut);
    EXPECT_LT(tail->bytes.size(), 16'777'216u);
    // The 216 bytes left of the split line are dropped, which leaves 16,777,000 bytes, a whole
    // number of lines.
    EXPECT_EQ(tail->bytes.size() % 1000, 0u);
    // Only launcher.log.1 contains "older", so an empty result shows that it was not read.
    auto text = fetch_log_text(log, 1000, {}, "older", now_s);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "");

    // 1 MiB now and 3 MiB before: both are read, the older one first.
    write(log, numbered(1, 100'000, "new ").substr(0, 1 << 20));
    // The long line of "o" does not contain "older", so one line in both files matches.
    write(dir / "launcher.log.1", std::string(3 << 20, 'o') + "\nlast older line\n");
    // The match lies behind 100,000 newer lines and is still found with a limit of 1000: the limit
    // counts selected lines, not lines looked at.
    auto both = fetch_log_text(log, 1000, {}, "older", now_s);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, "last older line");
}

TEST(FetchLog, AMissingFileIsItsPathAndTheSystemsText) {
    hv::testing::TempDir dir;
    // Neither the logs nor the agent-logs folder exist yet. The false turns the dry run off; the
    // reboot test for the dry run passes true.
    CommandInputs inputs{{dir / "launcher.log", dir / "app.log", dir / "agent-logs"}, false, std::nullopt};
    auto result = handle_command(inputs, proto::DeviceCommandFetchLog{10, proto::LogSource::Agent, {}, {}});
    auto* reply = std::get_if<proto::CommandReply>(&result);
    ASSERT_NE(reply, nullptr);
    // The system's text, then in words what is missing and where it was looked for.
    EXPECT_EQ(*reply, proto::CommandReply(proto::CommandReplyFailed{
                          (dir / "agent-logs" / "agent.log").string() +
                          " 를 읽지 못했다: No such file or directory (os error 2). 이 기기의 " +
                          (dir / "agent-logs").string() +
                          " 폴더에 에이전트의 로그가 없다: 에이전트가 이 키오스크 폴더에서 돈 적이 없거나 키오스크 "
                          "폴더(HV_KIOSK_ROOT)가 다르다"}));
    // hv-boot in a console writes its own log but leaves the agent's lines on its terminal.
    fs::create_directories(dir / "agent-logs");
    // agent.log is still missing. The presence of boot.log beside it is what changes the
    // explanation in the reply.
    std::ofstream(dir / "agent-logs" / "boot.log") << "hv-boot 0.1.0\n";
    auto console = handle_command(inputs, proto::DeviceCommandFetchLog{10, proto::LogSource::Agent, {}, {}});
    EXPECT_EQ(
        std::get<proto::CommandReply>(console),
        proto::CommandReply(proto::CommandReplyFailed{
            (dir / "agent-logs" / "agent.log").string() +
            " 를 읽지 못했다: No such file or directory (os error 2). 이 기기의 " + (dir / "agent-logs").string() +
            " 폴더에 에이전트의 로그가 없다: hv-boot 의 로그는 있으니 hv-boot 를 --console 로 띄운 것이다. "
            "그때 에이전트의 줄은 hv-boot 를 띄운 창에만 나오고 파일로는 남지 않는다"}));
    // The same folder now serves the boot log, so the failure above concerns the agent's file and
    // not the folder.
    auto boot = handle_command(inputs, proto::DeviceCommandFetchLog{10, proto::LogSource::Boot, {}, {}});
    ASSERT_TRUE(std::holds_alternative<proto::CommandReplyDone>(std::get<proto::CommandReply>(boot)));
    // An unknown source is refused before a path comes into it: the reply names no file.
    auto unknown = handle_command(inputs, proto::DeviceCommandFetchLog{10, proto::LogSource::Unknown, {}, {}});
    EXPECT_EQ(std::get<proto::CommandReply>(unknown),
              proto::CommandReply(proto::CommandReplyFailed{"이 런처가 모르는 종류의 로그다"}));
}

TEST(DeviceCommands, RepliesWithoutTheAppAndUnderTheDryRun) {
    hv::testing::TempDir dir;
    CommandInputs inputs{{dir / "launcher.log", dir / "app.log", dir / "agent-logs"}, true, std::nullopt};
    using proto::CommandReply;
    // Shared by the four commands that need the app, which these inputs do not provide.
    const CommandReply no_app = proto::CommandReplyFailed{"이 런처는 키오스크 앱을 관리하지 않게 설정돼 있다"};
    struct Case {
        proto::DeviceCommand command;
        CommandReply reply;
    } cases[] = {
        {proto::DeviceCommandRestartApp{}, no_app},
        {proto::DeviceCommandMedia{proto::MediaCommandStatus{}}, no_app},
        {proto::DeviceCommandApplyRelease{*proto::release_version_from_str("1.0")}, no_app},
        {proto::DeviceCommandRollbackRelease{}, no_app},
        {proto::DeviceCommandReboot{},
         proto::CommandReplyDone{
             "(시늉) 재시작 명령을 받았습니다. 이 런처는 실제로는 재시작하지 않게 설정돼 있습니다."}},
        {json::Unknown{}, proto::CommandReplyUnsupported{}},
        {proto::DeviceCommandMoveServer{}, proto::CommandReplyUnsupported{}},
    };
    for (const auto& c : cases) {
        auto result = handle_command(inputs, c.command);
        // Also checks that the reply came at once. Under the dry run even a reboot does, whereas
        // the real one is deferred.
        auto* reply = std::get_if<CommandReply>(&result);
        ASSERT_NE(reply, nullptr) << command_name(c.command);
        EXPECT_EQ(*reply, c.reply) << command_name(c.command);
    }
}

// The reply of a command, awaited on a loop of its own when it is not answered at once.
proto::CommandReply reply_of(HandleResult result) {
    if (auto* reply = std::get_if<proto::CommandReply>(&result)) return std::move(*reply);
    boost::asio::io_context io;
    // The callable stays inside result, a parameter that outlives the run, so the coroutine may
    // refer to it while it is suspended.
    auto answer = boost::asio::co_spawn(io, std::get<DeferredReply>(result)(), boost::asio::use_future);
    // Returns once the coroutine has finished and no work is left, so the future is ready by the
    // time get is called.
    io.run();
    // The pool's thread that answered may still be inside its post to `io`.
    EXPECT_TRUE(wait_for_blocking_jobs(std::chrono::seconds(20)));
    return answer.get();
}

TEST(DeviceCommands, RebootRunsShutdownFromTheWindowsFolderAndReadsItsExitCode) {
    hv::testing::TempDir dir;
    // Placed where the command looks for the program under SystemRoot, which the test points at
    // its own folder.
    const fs::path stub = dir / "Windows" / "System32" / "shutdown.exe";
    const fs::path args = dir / "args.txt";
    CommandInputs inputs{{dir / "launcher.log", dir / "app.log", dir / "agent-logs"}, false, std::nullopt};
    ::setenv("SystemRoot", (dir / "Windows").c_str(), 1);
    struct Case {
        int exit_code;
        proto::CommandReply reply;
    } cases[] = {
        {0, proto::CommandReplyDone{"5초 뒤에 PC 를 재시작합니다."}},
        {3, proto::CommandReplyFailed{"shutdown.exe 가 실패했다(3). 재시작 권한이 없을 수 있다"}},
    };
    for (const auto& c : cases) {
        // The stub writes each argument followed by a bar, so the boundaries between arguments
        // stay visible and the message with its spaces must arrive as one. It then exits with the
        // code of the case.
        write(stub,
              "#!/bin/sh\nprintf '%s|' \"$@\" > " + args.string() + "\nexit " + std::to_string(c.exit_code) + "\n");
        // The stream creates the file without execute permission, and the stub could not be
        // started without it.
        fs::permissions(stub, fs::perms::owner_all);
        // shutdown.exe is waited for off the link's loop.
        auto result = handle_command(inputs, proto::DeviceCommandReboot{});
        ASSERT_TRUE(std::holds_alternative<DeferredReply>(result));
        EXPECT_EQ(reply_of(std::move(result)), c.reply) << c.exit_code;
        // Read after reply_of has returned, when the stub has exited and its output is complete.
        std::ifstream in(args);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, "/r|/t|5|/c|Halvora 운영자가 재시작을 요청했습니다.|");
    }
    // With no program to start there is no exit code, and the reply must differ from the one for a
    // failed shutdown.
    fs::remove(stub);
    auto missing = reply_of(handle_command(inputs, proto::DeviceCommandReboot{}));
    auto* failed = std::get_if<proto::CommandReplyFailed>(&missing);
    ASSERT_NE(failed, nullptr);
    // Only the beginning is compared, since the system's own error text follows it.
    EXPECT_TRUE(failed->reason.starts_with(stub.string() + " 를 실행하지 못했다: ")) << failed->reason;
    ::unsetenv("SystemRoot");
}

TEST(MediaRelay, WithoutAConnectionTheAppsStateSaysWhy) {
    boost::asio::io_context io;
    // Keeps the io_context from stopping for lack of work between the cases, which share it.
    auto work = boost::asio::make_work_guard(io);
    // Never advanced in this test, so each answer has to come without waiting for the ten seconds
    // to pass.
    hv::testing::ManualSteadyClock clock;
    struct Case {
        proto::AppState state;
        const char* reason;
    } cases[] = {
        {proto::AppState::Starting, "키오스크 앱이 아직 뜨는 중이다. 잠시 뒤에 다시 한다"},
        {proto::AppState::Running, "키오스크 앱이 런처와 이어져 있지 않다"},
        {proto::AppState::CrashLooping, "키오스크 앱이 반복해서 죽어 멈춰 있다. 앱 재시작이 먼저다"},
        {proto::AppState::NotInstalled, "키오스크 앱이 설치돼 있지 않다"},
        {proto::AppState::Unknown, "키오스크 앱이 런처와 이어져 있지 않다"},
    };
    for (const auto& c : cases) {
        // The null sender stands for no connection; the reason then depends on the app's state
        // alone. Running and Unknown share one text.
        auto reply = hv::testing::run_task(
            io, relay_media_answer(proto::MediaCommandStatus{}, std::chrono::seconds(10), nullptr, c.state, clock));
        EXPECT_EQ(reply, proto::CommandReply(proto::CommandReplyFailed{c.reason}));
    }
}

TEST(MediaRelay, TheAnswerTheSilenceAndTheEndOfTheConnection) {
    using Clock = hv::testing::ManualSteadyClock;
    namespace asio = boost::asio;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    // The loop needs its own thread because the test's thread blocks on futures that the loop
    // completes.
    std::thread loop([&io] { io.run(); });
    Clock clock;
    // The relay gets the sending end; the test keeps rx and acts as the connection that takes
    // requests from it.
    auto [tx, rx] = async::push_channel<MediaRequest>();
    auto sender = std::make_shared<async::PushSender<MediaRequest>>(std::move(tx));
    auto relay = [&] {
        return asio::co_spawn(io,
                              relay_media_answer(proto::MediaCommandPlayMusic{"calm", std::nullopt},
                                                 std::chrono::seconds(10), sender, proto::AppState::Running, clock),
                              asio::use_future);
    };
    // Blocks until a relay has put its request into the channel, so after it returns the relay is
    // past sending.
    auto next_request = [&] { return asio::co_spawn(io, rx.receive(), asio::use_future).get(); };

    // Answered.
    auto answered = relay();
    auto request = next_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->command, proto::MediaCommand(proto::MediaCommandPlayMusic{"calm", std::nullopt}));
    std::move(request->reply).send(proto::CommandReplyDone{"playing"});
    EXPECT_EQ(answered.get(), proto::CommandReply(proto::CommandReplyDone{"playing"}));

    // No answer within ten seconds.
    auto silent = relay();
    // Held until the test ends: destroying the request would end the relay as a lost connection
    // and not by the timeout.
    auto kept = next_request();
    // The clock may move only once the relay sleeps until start + 10 s. Advanced earlier, the
    // relay would set its deadline from the later time, at start + 20 s, and get would never
    // return.
    clock.wait_for_sleeper(Clock::start + std::chrono::seconds(10));
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(silent.get(), proto::CommandReply(proto::CommandReplyFailed{
                                "앱이 10초 안에 답하지 않았다. 이 명령을 모르는 옛 앱이거나 앱이 멈췄을 수 있다"}));

    // The connection ends before the answer.
    auto cut = relay();
    auto dropped = next_request();
    // Destroys the request with its reply unsent, which ends the wait without the clock moving.
    // The request had already been taken, so the reply says the outcome is unknown.
    dropped.reset();
    EXPECT_EQ(cut.get(), proto::CommandReply(proto::CommandReplyFailed{
                             "앱이 답하기 전에 통로가 끊겼다. 명령이 실행됐는지는 알 수 없다"}));

    // The connection is gone already.
    rx.close();
    EXPECT_EQ(relay().get(), proto::CommandReply(proto::CommandReplyFailed{"앱과의 통로가 방금 끊겼다"}));
    work.reset();
    // The loop must stop before the join, and the join must come before io and the channel are
    // destroyed, since the thread uses them.
    io.stop();
    loop.join();
}

TEST(DeviceCommands, NamesAsTheLogShowsThem) {
    // A media command is logged under the name of the command it wraps, not under a common media
    // name.
    EXPECT_EQ(command_name(proto::DeviceCommandMedia{proto::MediaCommandPlayMusic{"calm", {}}}), "play_music");
    EXPECT_EQ(command_name(proto::DeviceCommandMedia{proto::MediaCommandStatus{}}), "media_status");
    // An unknown media command keeps a name distinct from that of an unknown device command,
    // checked last.
    EXPECT_EQ(command_name(proto::DeviceCommandMedia{json::Unknown{}}), "media_unknown");
    EXPECT_EQ(command_name(proto::DeviceCommandFetchLog{}), "fetch_log");
    EXPECT_EQ(command_name(json::Unknown{}), "unknown");
}

}  // namespace
}  // namespace hv::launcher
