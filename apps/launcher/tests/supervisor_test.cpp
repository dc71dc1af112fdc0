/*
 * Checks the launcher's supervisor at two levels. Plain tests call the restart count, the output
 * splitter, the app log and the check time directly, mostly from tables of cases. The fixtures
 * then run a supervisor on an io_context in a second thread, launching a fake application as a
 * real process while the test thread moves a manual clock. A test waits for a log line or a status
 * that shows how far the supervisor has come, waits until it sleeps on the clock, then advances
 * that clock. Environment variables belong to the whole process, so the fixtures set them before
 * that thread starts and clear them after it is joined.
 */
#include "hv/launcher/supervisor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>

#include "hv/testing/clocks.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string when the file can't be opened, so the polling loops below may call it
// before the application has written anything.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A stop counts when it is strictly later than both now minus 300 s and the ordered restart;
// note_restart answers false once five count, the new one included. With stops at 0, 60, 120, 180
// and 300 s the window opens at 300 - 300 = 0, so the stop at 0 drops out and four remain. In the
// last case now is 10 s and the window opens at -290 s, so the four stops near 1000 s still count
// and the fifth is refused.
TEST(RestartBook, FiveStopsInFiveMinutesSinceTheLaterOfTheWindowAndTheOrderedRestart) {
    constexpr std::int64_t t0 = 1'750'000'000'000;
    constexpr std::int64_t s = 1000;
    struct Step {
        enum { Stop, Mark } kind;
        std::int64_t at;  // ms after t0
        // What note_restart must return for a Stop; a Mark step ignores it.
        bool allowed = true;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the fifth stop within five minutes",
         {{Step::Stop, 0},
          {Step::Stop, 60 * s},
          {Step::Stop, 120 * s},
          {Step::Stop, 180 * s},
          {Step::Stop, 240 * s, false}}},
        {"the first one is older than five minutes",
         {{Step::Stop, 0}, {Step::Stop, 60 * s}, {Step::Stop, 120 * s}, {Step::Stop, 180 * s}, {Step::Stop, 301 * s}}},
        {"a time exactly at the threshold does not count",
         {{Step::Stop, 0}, {Step::Stop, 60 * s}, {Step::Stop, 120 * s}, {Step::Stop, 180 * s}, {Step::Stop, 300 * s}}},
        {"only stops after the ordered restart count",
         {{Step::Stop, 0},
          {Step::Stop, 60 * s},
          {Step::Stop, 120 * s},
          {Step::Stop, 180 * s},
          {Step::Mark, 200 * s},
          {Step::Stop, 210 * s},
          {Step::Stop, 220 * s},
          {Step::Stop, 230 * s},
          {Step::Stop, 240 * s},
          {Step::Stop, 250 * s, false}}},
        {"a stop at the mark itself does not count",
         {{Step::Mark, 100 * s},
          {Step::Stop, 100 * s},
          {Step::Stop, 110 * s},
          {Step::Stop, 120 * s},
          {Step::Stop, 130 * s},
          {Step::Stop, 140 * s}}},
        {"a mark older than five minutes leaves the window as it is",
         {{Step::Mark, 0},
          {Step::Stop, 400 * s},
          {Step::Stop, 410 * s},
          {Step::Stop, 420 * s},
          {Step::Stop, 430 * s},
          {Step::Stop, 440 * s, false}}},
        {"times in the future after the clock went back still count",
         {{Step::Stop, 1000 * s},
          {Step::Stop, 1001 * s},
          {Step::Stop, 1002 * s},
          {Step::Stop, 1003 * s},
          {Step::Stop, 10 * s, false}}},
    };
    for (const auto& c : cases) {
        // A new book for each case, so neither stops nor a mark carry over to the next one.
        RestartBook book;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            if (step.kind == Step::Mark)
                book.set_ordered_restart(t0 + step.at);
            else
                EXPECT_EQ(book.note_restart(t0 + step.at), step.allowed) << c.name << ", step " << i;
        }
    }
}

// A stop leaves the day's count at an age of exactly 86,400,000 ms, not one later. The two stops
// lie 1 ms apart so that the boundary shows in three steps: both count at day - 1, one at day,
// none at day + 1.
TEST(RestartBook, TheDaysCountKeepsAStopUntilItIsTwentyFourHoursOld) {
    constexpr std::int64_t t0 = 1'750'000'000'000;
    constexpr std::int64_t day = 86'400'000;
    RestartBook book;
    EXPECT_EQ(book.restarts_24h(t0), 0u);
    book.note_restart(t0);
    book.note_restart(t0 + 1);
    EXPECT_EQ(book.restarts_24h(t0 + day - 1), 2u);
    EXPECT_EQ(book.restarts_24h(t0 + day), 1u);
    EXPECT_EQ(book.restarts_24h(t0 + day + 1), 0u);
    // A stop in the future of a clock set back stays until the clock has passed it by a day.
    book.note_restart(t0 + 10 * day);
    // The stop lies eight days ahead of this moment, so its age is negative and it counts. It
    // drops out at 10 + 1 = 11 days, just like a stop of the past.
    EXPECT_EQ(book.restarts_24h(t0 + 2 * day), 1u);
    EXPECT_EQ(book.restarts_24h(t0 + 11 * day - 1), 1u);
    EXPECT_EQ(book.restarts_24h(t0 + 11 * day), 0u);
}

// The limit of 16,384 counts the line feed too. 16,383 bytes and a line feed fit in one piece,
// while 16,384 bytes fill a piece and leave the line feed to a second one, which becomes an empty
// line. 40,000 bytes split into 16,384 + 16,384 + 7,232.
TEST(AppLogLines, PiecesOfAtMost16384BytesWithoutLineEndsAndWithReplacements) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {"carriage return and line feed", {"abc\r\n"}, {"abc"}},
        {"only the line ends", {"\r\n"}, {""}},
        {"several line ends at the end", {"a\r\r\n"}, {"a"}},
        {"a last line without a line feed", {"one\ntwo"}, {"one", "two"}},
        {"a line across reads", {"he", "llo\nwor", "ld\n"}, {"hello", "world"}},
        {"40,000 bytes",
         {std::string(40'000, 'x') + "\n"},
         {std::string(16'384, 'x'), std::string(16'384, 'x'), std::string(7'232, 'x')}},
        {"16,384 bytes and the line feed", {std::string(16'384, 'y') + "\n"}, {std::string(16'384, 'y'), ""}},
        {"16,383 bytes and the line feed", {std::string(16'383, 'z') + "\n"}, {std::string(16'383, 'z')}},
        {"ill-formed UTF-8 with the rest", {"caf\xE9 ok\n"}, {"caf" + r + " ok"}},
    };
    for (const auto& c : cases) {
        OutputLines splitter;
        std::vector<std::string> got;
        // Stores the finished text, not the piece: the view may point into a buffer that is gone
        // or reused by the time the lines are compared.
        auto take = [&got](std::string_view piece) { got.push_back(app_output_line(piece)); };
        for (const auto& chunk : c.chunks) splitter.feed(chunk, take);
        // Hands out a rest that had no line feed, such as "two" after "one\ntwo". When the output
        // ended with a line feed it must add nothing, or the first case would show an extra empty
        // line.
        splitter.finish(take);
        EXPECT_EQ(got, c.lines) << c.name;
    }
}

// A file exactly at the limit still takes the next line; that line puts it past the limit, so the
// line after it finds the file too big and starts a new one. Hence false, then true for that case.
TEST(AppLogFile, MovesAsideOnlyOnceItIsPastTheLimit) {
    struct Case {
        const char* name;
        std::uint64_t size_before;  // of app.log, 0: none yet
        bool older_before;          // an app.log.1 is there
        std::vector<bool> rotated;  // after each appended line: app.log.1 holds the old file
    } cases[] = {
        {"a fresh folder", 0, false, {false, false}},
        {"exactly at the limit", AppLog::limit, false, {false, true}},
        {"one byte past the limit", AppLog::limit + 1, true, {false, true}},
    };
    for (const auto& c : cases) {
        hv::testing::TempDir dir;
        const fs::path path = dir / "logs" / "app.log";
        const fs::path older = dir / "logs" / "app.log.1";
        if (c.size_before > 0) {
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << std::string(c.size_before, 'o');
        }
        // The logs folder exists here because a row with an older file also has a size above zero.
        // A row with size 0 and an older file would fail to write it without a word.
        if (c.older_before) std::ofstream(older) << "oldest\n";
        // In the fresh case the test has not made the logs folder, so the log has to create it
        // itself.
        AppLog log(path);
        for (std::size_t i = 0; i < c.rotated.size(); ++i) {
            log.append_line("line " + std::to_string(i));
            // The planted "oldest\n" is 7 bytes long, so a size above 7 means that app.log.1 now
            // holds the big file rather than the one that was there before.
            const bool rotated = fs::exists(older) && fs::file_size(older) > 7;
            EXPECT_EQ(rotated, c.rotated[i]) << c.name << ", line " << i;
        }
        if (c.rotated.back()) {
            // The new file holds just the last line, which works because the move in these rows
            // comes right before the last append. A row that moves the file earlier would need
            // another expectation.
            EXPECT_EQ(slurp(path), "line " + std::to_string(c.rotated.size() - 1) + "\n") << c.name;
        } else {
            EXPECT_TRUE(slurp(path).ends_with("line 0\nline 1\n")) << c.name;
        }
    }
}

TEST(AppLogFile, TheLauncherLinesForm) {
    // The time is UTC in whole seconds, and two spaces stand before the four-letter level.
    EXPECT_EQ(app_log_launcher_line(1'772'357'405'000, "WARN", "앱이 끝났다 why=앱이 스스로 끝났다(exit code: 1)"),
              "2026-03-01T09:30:05Z  WARN launcher: 앱이 끝났다 why=앱이 스스로 끝났다(exit code: 1)");
    // Five milliseconds before the epoch gives second zero of 1970. Rounding down would give the
    // last second of 1969 instead.
    EXPECT_EQ(app_log_launcher_line(-5, "INFO", "앱을 띄웠다 app=/x pid="),
              "1970-01-01T00:00:00Z  INFO launcher: 앱을 띄웠다 app=/x pid=");
}

TEST(AppLogFile, TwoOutputStreamsAndTheLauncherLinesShareTheFile) {
    hv::testing::TempDir dir;
    const fs::path path = dir / "logs" / "app.log";
    AppLog log(path);
    log.write_app_log_line("INFO", "앱을 띄웠다 app=/opt/hv-kiosk.exe pid=42");
    boost::asio::io_context io;
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    // The descriptor takes over the read end and closes it, so the test closes just the write
    // ends.
    boost::asio::co_spawn(io, copy_app_output(boost::asio::posix::stream_descriptor(io, out[0]), log),
                          boost::asio::detached);
    boost::asio::co_spawn(io, copy_app_output(boost::asio::posix::stream_descriptor(io, err[0]), log),
                          boost::asio::detached);
    // Written before the loop runs, which works because these few bytes fit in the pipe's buffer;
    // a long text would block here with nobody reading.
    ASSERT_EQ(write_all(out[1], "from stdout\r\nand a last line"), 0);
    ASSERT_EQ(write_all(err[1], "from stderr\n"), 0);
    ::close(out[1]);
    ::close(err[1]);
    // Returns once both copies have met the end of their pipe. Without the two closes above they
    // would wait for more output and this call would hang.
    io.run();
    const std::string text = slurp(path);
    // A timestamp such as 2026-03-01T09:30:05Z takes 20 characters, so finding the text at 20 also
    // shows that this is the first line of the file.
    EXPECT_EQ(text.find("  INFO launcher: 앱을 띄웠다 app=/opt/hv-kiosk.exe pid=42\n"), 20u) << text;
    // The line feed in front of each text shows that it begins a line of its own. Which stream
    // comes first is left open, since the two copies run independently.
    for (const char* line : {"\nfrom stdout\n", "\nand a last line\n", "\nfrom stderr\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The supervisor on a loop of its own over the fake application, the clocks moved by hand.
class Supervisor : public ::testing::Test {
protected:
    using Clock = hv::testing::ManualSteadyClock;

    void SetUp() override { ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1); }
    // The order matters. The work guard in the thread keeps run() from returning, so stop() has to
    // come before the join, and the variables go last, when the thread can no longer read them.
    // The thread isn't joinable if a test ended before start().
    void TearDown() override {
        handle_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
        ::unsetenv("HV_PIPE_DIR");
        ::unsetenv("HV_FAKE_KIOSK");
    }
    // `behaviour` reaches the fake application through the environment it inherits.
    void start(const std::string& behaviour, fs::path exe = HV_FAKE_KIOSK_BIN) {
        ::setenv("HV_FAKE_KIOSK", behaviour.c_str(), 1);
        // Spawned before the thread exists, so the supervisor begins its work when run() starts.
        // It gets plain pointers to the two clocks, which therefore have to outlive it.
        handle_ = spawn_supervisor(io_.get_executor(),
                                   SupervisorSettings{exe, dir_ / "data" / "app", app_log(), pipe_name,
                                                      screen_.subscribe(), std::nullopt, &clock_, &wall_});
        // The guard keeps the loop alive when nothing is queued, so later calls from the test
        // thread still find it running.
        thread_ = std::thread([this] {
            auto work = boost::asio::make_work_guard(io_);
            io_.run();
        });
    }
    fs::path app_log() const { return dir_ / "data" / "logs" / "app.log"; }
    // The status once `ready` holds; the limit only guards against a hang.
    template <class Ready>
    proto::AppReport status_when(Ready ready) {
        for (int i = 0; i < 20000; ++i) {
            auto now = handle_->app_status();
            if (ready(now)) return now;
            std::this_thread::sleep_for(1ms);
        }
        // Thrown after 20,000 tries, at least 20 real seconds, so that a status that doesn't come
        // fails the test instead of blocking it.
        throw std::runtime_error("the status never showed what the test waits for");
    }

    const std::string pipe_name = "\\\\.\\pipe\\halvora-kiosk-KSK-7QF2K3M9";
    // Members are destroyed in reverse order, so io_ goes, with the coroutines still pending on
    // it, before the screen, the clocks and the folder they use. Keep io_ below those.
    hv::testing::TempDir dir_;
    Clock clock_;
    hv::testing::ManualClock wall_;
    async::WatchSender<proto::Screen> screen_ =
        std::move(async::watch(proto::Screen(proto::ScreenConnecting{"KSK-7QF2K3M9"})).first);
    boost::asio::io_context io_;
    std::thread thread_;
    // Empty until start(). The test thread calls it while the supervisor runs on thread_.
    std::optional<SupervisorHandle> handle_;
};

TEST_F(Supervisor, FiveExitsInFiveMinutesStopTheRestartsUntilAnOperatorRestarts) {
    hv::testing::LogCapture logs("info");
    start("exit 1");
    // Four stops are each followed by a launch after one second. That is four seconds on the clock
    // in all, so the fifth stop falls well within five minutes and gets no launch.
    for (std::size_t stops = 1; stops <= 4; ++stops) {
        logs.wait_for("WARN hv_launcher::supervisor: 앱이 끝났다 why=\"앱이 스스로 끝났다(exit code: 1)\"", stops);
        // One second between a stop and the next launch.
        clock_.wait_for_sleeper(clock_.now() + 1s);
        // Advancing before the supervisor sleeps would lose the second: it would then set its
        // deadline from the later time and nothing would wake it. That is why a wait for the
        // sleeper comes before the advance here and in the tests below.
        clock_.advance(1s);
    }
    // Where the application's own words are, and the last of them.
    logs.wait_for(
        "ERROR hv_launcher::supervisor: 앱이 5분 안에 5번 끝났다. 다시 띄우기를 멈춘다. 운영자가 앱 재시작을 시키면 "
        "다시 시도한다 app_log=" +
        app_log().string() + " last_line=bye");
    auto looping = status_when([](const proto::AppReport& r) { return r.state == proto::AppState::CrashLooping; });
    // The last number counts stops, not launches after a stop: it is 5 although the application
    // was started again four times.
    EXPECT_EQ(looping, (proto::AppReport{proto::AppState::CrashLooping, std::nullopt, 5}));
    EXPECT_EQ(logs.count("INFO hv_launcher::supervisor: 앱을 띄웠다 app=" + std::string(HV_FAKE_KIOSK_BIN)), 5u);

    ASSERT_TRUE(handle_->request_restart());
    logs.wait_for("INFO hv_launcher::supervisor: 운영자가 시켜서 앱을 다시 띄운다");
    // The clock isn't moved here: an ordered restart launches at once, without the one-second
    // pause.
    logs.wait_for("INFO hv_launcher::supervisor: 앱을 띄웠다", 6);
    // app.log holds each launch line, the application's own output and each stop.
    logs.wait_for("WARN hv_launcher::supervisor: 앱이 끝났다", 6);
    const std::string text = slurp(app_log());
    EXPECT_NE(text.find("  INFO launcher: 앱을 띄웠다 app=" + std::string(HV_FAKE_KIOSK_BIN) + " pid="),
              std::string::npos);
    EXPECT_NE(text.find("\nbye\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  WARN launcher: 앱이 끝났다 why=앱이 스스로 끝났다(exit code: 1)\n"), std::string::npos);
}

TEST_F(Supervisor, NoHelloInSixtySecondsStopsItAndCountsAsARestart) {
    hv::testing::LogCapture logs("info");
    start("mute");
    logs.wait_for("INFO hv_launcher::supervisor: 앱을 띄웠다");
    // The clock hasn't moved since the launch, so the deadline for the hello is the start time
    // plus 60 s.
    clock_.wait_for_sleeper(Clock::start + 60s);
    clock_.advance(60s);
    logs.wait_for(
        "WARN hv_launcher::supervisor: 앱이 끝났다 why=\"앱이 60초 안에 인사하지 않았다. 뜨지 못한 것으로 보고 끈다\"");
    clock_.wait_for_sleeper(clock_.now() + 1s);
    clock_.advance(1s);
    logs.wait_for("INFO hv_launcher::supervisor: 앱을 띄웠다", 2);
    EXPECT_EQ(handle_->app_status().restarts_24h, 1u);
}

TEST_F(Supervisor, SilenceForThirtySecondsAfterTheHelloStopsIt) {
    hv::testing::LogCapture logs("info");
    start("hang");
    logs.wait_for("INFO hv_launcher::supervisor: 앱이 인사했다 version=1.0.0-fake");
    // The hello comes in real time while the manual clock stands still, so the silence also counts
    // from the start time.
    clock_.wait_for_sleeper(Clock::start + 30s);
    clock_.advance(30s);
    logs.wait_for(
        "WARN hv_launcher::supervisor: 앱이 끝났다 why=\"앱이 살아 있다는 소식이 끊겼다. 멈춘 것으로 보고 끈다\"");
}

TEST_F(Supervisor, TheAppGetsItsPipeAndDataFolderAndShowsTheScreen) {
    hv::testing::LogCapture logs("info");
    const fs::path env_file = dir_ / "env.txt";
    const fs::path lines_file = dir_ / "lines.txt";
    start("print from-the-app env " + env_file.string() + " lines " + lines_file.string());
    auto running = status_when([](const proto::AppReport& r) { return r.state == proto::AppState::Running; });
    EXPECT_EQ(running.version, "1.0.0-fake");
    // Read without polling, so the fake application must have written this file before its hello
    // turns the status to Running.
    const std::string env = slurp(env_file);
    EXPECT_NE(env.find("\nHV_LAUNCHER_PIPE=" + pipe_name + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nHV_APP_DATA_DIR=" + (dir_ / "data" / "app").string() + "\n"), std::string::npos) << env;
    screen_.set(proto::ScreenReady{"KSK-7QF2K3M9"});
    for (int i = 0; i < 20000 && slurp(lines_file).find("\"ready\"") == std::string::npos; ++i)
        std::this_thread::sleep_for(1ms);
    // Comparing the whole file shows the order as well as that neither screen was sent twice.
    EXPECT_EQ(slurp(lines_file), R"({"kind":"show","screen":{"screen":"connecting","kiosk_id":"KSK-7QF2K3M9"}})"
                                 "\n"
                                 R"({"kind":"show","screen":{"screen":"ready","kiosk_id":"KSK-7QF2K3M9"}})"
                                 "\n");
    const std::string text = slurp(app_log());
    EXPECT_NE(text.find("\nfrom-the-app\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nerr from-the-app\n"), std::string::npos) << text;
}

TEST_F(Supervisor, AMissingProgramIsNotInstalledUntilItIsThere) {
    hv::testing::LogCapture logs("info");
    const fs::path exe = dir_ / "nowhere" / "hv-kiosk.exe";
    start("", exe);
    auto missing = status_when([](const proto::AppReport& r) { return r.state == proto::AppState::NotInstalled; });
    // The zero shows that a missing program doesn't count as a restart.
    EXPECT_EQ(missing, (proto::AppReport{proto::AppState::NotInstalled, std::nullopt, 0,
                                         "키오스크 앱 실행 파일이 없다: " + exe.string()}));
    const std::string told =
        "ERROR hv_launcher::supervisor: 키오스크 앱 실행 파일이 없다. 생길 때까지 30초마다 다시 본다 app=" +
        exe.string();
    logs.wait_for(told);
    // The looks every 30 seconds after it stay quiet.
    for (int look = 0; look < 2; ++look) {
        clock_.wait_for_sleeper(clock_.now() + 30s);
        clock_.advance(30s);
    }
    clock_.wait_for_sleeper(clock_.now() + 30s);
    // The third sleep has begun, so both looks are over, and a repeated message would have been
    // logged by now.
    EXPECT_EQ(logs.count(told), 1u);
    fs::create_directories(exe.parent_path());
    // Copied while the supervisor sleeps on the manual clock, so it can't come across a
    // half-written program.
    fs::copy_file(HV_FAKE_KIOSK_BIN, exe);
    clock_.advance(30s);
    logs.wait_for("INFO hv_launcher::supervisor: 앱을 띄웠다 app=" + exe.string());
    auto running = status_when([](const proto::AppReport& r) { return r.state == proto::AppState::Running; });
    EXPECT_EQ(running.problem, std::nullopt);
    EXPECT_EQ(logs.count(told), 1u);
}

// The value is read as an unsigned 64-bit number with at most one plus sign in front, and anything
// else gives 300. 18446744073709551615 is the largest such number and is cut to the signed
// maximum, 9223372036854775807; one more overflows and falls back to 300. Zero is a valid time,
// not a missing one.
TEST(ApplyCheck, TheDurationIsWholeSecondsFromItsVariableElseFiveMinutes) {
    struct Case {
        const char* value;  // none: unset
        std::int64_t seconds;
    } cases[] = {
        {nullptr, 300},
        {"", 300},
        {"0", 0},
        {"2", 2},
        {"+7", 7},
        {"007", 7},
        {"+", 300},
        {"-", 300},
        {"-1", 300},
        {" 5", 300},
        {"5s", 300},
        {"1.5", 300},
        {"++5", 300},
        {"\xff", 300},
        {"18446744073709551615", 9223372036854775807},
        {"18446744073709551616", 300},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("HV_APPLY_CHECK_SECS", c.value, 1);
        else
            ::unsetenv("HV_APPLY_CHECK_SECS");
        EXPECT_EQ(apply_check_duration().count(), c.seconds) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("HV_APPLY_CHECK_SECS");
}

// A watched switch: the verdict on its channel, and what the loop does after it.
class Switching : public Supervisor {
protected:
    void SetUp() override {
        Supervisor::SetUp();
        ::setenv("HV_APPLY_CHECK_SECS", "5", 1);
    }
    // The base goes first because it joins the thread; the variable may be cleared only after
    // that.
    void TearDown() override {
        Supervisor::TearDown();
        ::unsetenv("HV_APPLY_CHECK_SECS");
    }
    // The fake application in a folder of its own, doing `script` whatever HV_FAKE_KIOSK says.
    fs::path build(const std::string& name, const std::string& script) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        // Throws if the file is there already, so a test has to use a different name for each
        // build.
        fs::copy_file(HV_FAKE_KIOSK_BIN, folder / "hv-kiosk.exe");
        std::ofstream(folder / "fake-kiosk.txt") << script << "\n";
        return folder / "hv-kiosk.exe";
    }
    // The status once `ready` holds; a pipe the launch before still held is tried again on the
    // clock meanwhile.
    template <class Ready>
    proto::AppReport nudged_until(Ready ready) {
        for (int i = 0; i < 20000; ++i) {
            auto now = handle_->app_status();
            if (ready(now)) return now;
            // Moves the clock just when something sleeps until exactly 300 ms from now. Advancing
            // on each pass would also use up the hello, silence and check times. Since the number
            // of nudges varies, later deadlines are taken from clock_.now() and not from
            // Clock::start.
            if (clock_.sleepers_begun(clock_.now() + 300ms) > 0) clock_.advance(300ms);
            std::this_thread::sleep_for(1ms);
        }
        throw std::runtime_error("the status never showed what the test waits for");
    }
    // The version is compared too, because right after a switch the status may still show the
    // build before as Running.
    static auto running_as(std::string version) {
        return [version](const proto::AppReport& r) {
            return r.state == proto::AppState::Running && r.version == version;
        };
    }
    // The shipped fake application running, then switched to `exe`; the verdict's receiver,
    // or nothing when the switch was refused.
    std::optional<VerdictReceiver> switched_from_shipped(const fs::path& exe) {
        start("");
        // Waits for the hello, so the switch replaces a running application and not one that is
        // still starting.
        nudged_until(running_as("1.0.0-fake"));
        auto [tx, rx] = async::one_shot<SwitchVerdict>();
        if (!handle_->app_switch().switch_app(exe, std::move(tx))) return std::nullopt;
        return std::move(rx);
    }
    // Gives the verdict, or nothing when the channel closed without one; if neither comes in time
    // it throws.
    std::optional<SwitchVerdict> verdict_of(VerdictReceiver& rx) {
        auto [tx, got] = async::one_shot<std::optional<SwitchVerdict>>();
        // The receiver is awaited on the loop, and the outcome crosses to the test thread through
        // a second channel that can be polled. The lambda takes parameters instead of captures
        // because the lambda object is gone once this statement ends, while parameters live in the
        // coroutine's frame.
        boost::asio::co_spawn(
            io_,
            [](VerdictReceiver& rx,
               async::OneShotSender<std::optional<SwitchVerdict>> tx) -> boost::asio::awaitable<void> {
                auto [ec, v] = co_await rx.async_receive();
                std::move(tx).send(std::move(v));
            }(rx, std::move(tx)),
            boost::asio::detached);
        for (int i = 0; i < 20000; ++i) {
            // The outer optional says whether an outcome has arrived, the inner one whether it
            // holds a verdict.
            if (auto v = got.try_receive()) return *v;
            std::this_thread::sleep_for(1ms);
        }
        throw std::runtime_error("no verdict and no end of the channel");
    }
};

TEST_F(Switching, ABuildThatSaysHelloAndStaysForTheCheckTimeSucceeds) {
    hv::testing::LogCapture logs("info");
    const fs::path next = build("next", "version 2.0");
    auto rx = switched_from_shipped(next);
    ASSERT_TRUE(rx);
    logs.wait_for("INFO hv_launcher::supervisor: 다른 실행 파일로 바꿔 띄운다 app=" + next.string());
    nudged_until(running_as("2.0"));
    // Judged from the hello on: nothing before its check time has passed.
    clock_.wait_for_sleeper(clock_.now() + 5s);
    clock_.advance(5s);
    auto verdict = verdict_of(*rx);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_TRUE(verdict->ok());
    logs.wait_for("INFO hv_launcher::supervisor: 바꿔 띄운 앱이 제대로 떴다");
    EXPECT_EQ(handle_->app_status().state, proto::AppState::Running);
}

TEST_F(Switching, ABuildThatEndsFailsAndIsNotLaunchedAgainUntilTheNextOrder) {
    hv::testing::LogCapture logs("info");
    const fs::path broken = build("broken", "exit 1");
    auto rx = switched_from_shipped(broken);
    ASSERT_TRUE(rx);
    // No five seconds pass on the clock here: the exit decides the verdict before the check time
    // is over.
    auto verdict = verdict_of(*rx);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->failure, "앱이 스스로 끝났다(exit code: 1)");
    logs.wait_for("WARN hv_launcher::supervisor: 바꿔 띄운 앱이 제대로 뜨지 않았다. 되돌리라는 지시를 기다린다");
    EXPECT_EQ(logs.count("INFO hv_launcher::supervisor: 앱을 띄웠다 app=" + broken.string()), 1u);
    EXPECT_EQ(handle_->app_status().restarts_24h, 0u);  // a watched stop is no crash of the app
    // The order back launches the build before, unwatched.
    ASSERT_TRUE(handle_->app_switch().switch_app(HV_FAKE_KIOSK_BIN, std::nullopt));
    nudged_until(running_as("1.0.0-fake"));
    EXPECT_EQ(logs.count("INFO hv_launcher::supervisor: 앱을 띄웠다 app=" + broken.string()), 1u);
}

TEST_F(Switching, AMissingProgramFailsAtOnceAndASecondSwitchEndsTheFirstWatchUnanswered) {
    auto rx = switched_from_shipped(dir_ / "nowhere" / "hv-kiosk.exe");
    ASSERT_TRUE(rx);
    auto missing = verdict_of(*rx);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->failure, "앱 실행 파일이 없다");
    // Polled, because the verdict may arrive before the status has changed.
    status_when([](const proto::AppReport& r) { return r.state == proto::AppState::NotInstalled; });

    auto [first_tx, first] = async::one_shot<SwitchVerdict>();
    auto [second_tx, second] = async::one_shot<SwitchVerdict>();
    ASSERT_TRUE(handle_->app_switch().switch_app(build("one", "hang"), std::move(first_tx)));
    ASSERT_TRUE(handle_->app_switch().switch_app(build("two", "version 2.0"), std::move(second_tx)));
    // The clock stands still, so the first watch can't reach its five seconds. The second order
    // ends it, and its channel closes without a verdict.
    EXPECT_EQ(verdict_of(first), std::nullopt);
    nudged_until(running_as("2.0"));
}

TEST_F(Switching, ANewIotEndpointDuringTheWatchWaitsForTheVerdictThenRestartsWithIt) {
    hv::testing::LogCapture logs("info");
    const fs::path env_file = dir_ / "next-env.txt";
    const fs::path next = build("next", "version 2.0 env " + env_file.string());
    auto rx = switched_from_shipped(next);
    ASSERT_TRUE(rx);
    nudged_until(running_as("2.0"));
    ASSERT_TRUE(handle_->change_iot_endpoint("http://iot-b.local"));
    logs.wait_for(
        "INFO hv_launcher::supervisor: 바꿔 띄운 앱을 지켜보는 중이다. iot-api 는 판정이 난 뒤에 바꾼다 "
        "url=http://iot-b.local");
    // The log line above shows that the loop has taken in the new address. Without waiting for it
    // the clock could move first, and the verdict would come before the change.
    EXPECT_EQ(logs.count("INFO hv_launcher::supervisor: 앱을 띄웠다 app=" + next.string()), 1u);

    clock_.wait_for_sleeper(clock_.now() + 5s);
    clock_.advance(5s);
    auto verdict = verdict_of(*rx);
    ASSERT_TRUE(verdict.has_value());
    EXPECT_TRUE(verdict->ok());
    // Only after the verdict: the same build again, with the address it was given meanwhile.
    logs.wait_for("INFO hv_launcher::supervisor: iot-api 가 바뀌어 앱을 다시 띄운다 url=http://iot-b.local");
    logs.wait_for("INFO hv_launcher::supervisor: 앱을 띄웠다 app=" + next.string(), 2);
    // The file from the first launch is still there and lacks the variable, so its appearance
    // marks the second launch.
    for (int i = 0; i < 20000 && slurp(env_file).find("HV_IOT_API=") == std::string::npos; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_NE(slurp(env_file).find("\nHV_IOT_API=http://iot-b.local\n"), std::string::npos) << slurp(env_file);
    // A restart for a new address is planned and must not be logged as the application ending.
    EXPECT_EQ(logs.count("WARN hv_launcher::supervisor: 앱이 끝났다"), 0u);
}

TEST_F(Switching, ANewIotEndpointWhileAFailedBuildWaitsLaunchesNothingAndGoesToTheNextBuild) {
    hv::testing::LogCapture logs("info");
    const fs::path broken = build("broken", "exit 1");
    auto rx = switched_from_shipped(broken);
    ASSERT_TRUE(rx);
    ASSERT_TRUE(verdict_of(*rx).has_value());
    // The verdict can reach the test before the supervisor starts waiting for an order, so this
    // line makes sure that the address arrives during that wait.
    logs.wait_for("WARN hv_launcher::supervisor: 바꿔 띄운 앱이 제대로 뜨지 않았다. 되돌리라는 지시를 기다린다");
    ASSERT_TRUE(handle_->change_iot_endpoint("http://iot-c.local"));
    logs.wait_for(
        "INFO hv_launcher::supervisor: 되돌리기를 기다리는 중이다. iot-api 는 되돌린 앱을 띄울 때 준다 "
        "url=http://iot-c.local");
    EXPECT_EQ(logs.count("INFO hv_launcher::supervisor: 앱을 띄웠다 app=" + broken.string()), 1u);

    const fs::path env_file = dir_ / "back-env.txt";
    const fs::path back = build("back", "version 1.5 env " + env_file.string());
    ASSERT_TRUE(handle_->app_switch().switch_app(back, std::nullopt));
    nudged_until(running_as("1.5"));
    EXPECT_NE(slurp(env_file).find("\nHV_IOT_API=http://iot-c.local\n"), std::string::npos) << slurp(env_file);
    // The address went along with the ordered launch, so no extra restart was needed for it.
    EXPECT_EQ(logs.count("INFO hv_launcher::supervisor: iot-api 가 바뀌어 앱을 다시 띄운다"), 0u);
}

}  // namespace
}  // namespace hv::launcher
