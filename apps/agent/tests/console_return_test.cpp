// The console return on a clock moved by hand, over the sim's session table: which session is
// the kiosk account's, when attempts are made, what is logged and recorded.
#include "hv/agent/console_return.hpp"
#include "hv/testing/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "hv/platform/process.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using time_point = ConsoleReturnTracker::time_point;

const std::string kiosk_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
// These texts are searched for in the captured log, so they have to match the logged wording to
// the letter.
constexpr std::string_view attached_text =
    "키오스크 계정이 원격 데스크톱으로 붙었다. 그동안 런처를 끄고, 원격이 끝나면 화면 앞으로 돌려놓는다";
constexpr std::string_view failed_text = "끊긴 세션을 화면 앞으로 돌려놓지 못했다. 나중에 다시 한다";
constexpr std::string_view returned_text = "원격 데스크톱이 끝나 끊긴 세션을 화면 앞으로 돌려놓았다";
constexpr std::string_view preview_text = "미리보기라 끊긴 세션을 화면 앞으로 돌려놓지 않는다";

using hv::testing::write_text;

// Drives the tracker one cycle at a time. sessions() rewrites the sim's table, cycle() steps and
// reports at a time the test names, and the tracker carries the state from one cycle to the next;
// no test here sleeps.
class ConsoleReturnTest : public ::testing::Test {
protected:
    // The session table names users and not SIDs; these accounts are what links the two. The
    // second one is there to hold the console.
    void SetUp() override {
        write_text(tmp / "accounts.json",
                   R"([{"domain":"KIOSK-PC","user":"kiosk","sid":")" + kiosk_sid +
                       R"(","uid":1001},)"
                       R"({"domain":"KIOSK-PC","user":"tech","sid":"S-1-5-21-9-9-9-1002","uid":1002}])");
        shared = new_agent_shared(tmp.path(), {}, std::nullopt);
    }
    // The console session 1 with `console_user` (empty: the logon screen), and the kiosk
    // account's session 2 in `state`.
    void sessions(std::string_view kiosk_state, std::string_view console_user = "") {
        write_text(tmp / "sessions.json",
                   std::string(R"({"console":1,"sessions":[{"id":1,"state":"active","domain":"KIOSK-PC","user":")") +
                       std::string(console_user) + R"("},{"id":2,"state":")" + std::string(kiosk_state) +
                       R"(","domain":"KIOSK-PC","user":"kiosk"}]})");
    }
    // One cycle at `at`: the step on a fresh look at the sessions, and its report.
    std::optional<ConsoleReturnEvent> cycle(time_point at, bool preview = false) {
        auto event = console_return_step(sim, tracker, find_kiosk_session(sim, kiosk_sid), at, preview);
        if (event) report_console_return(*shared, *event, preview, 1'750'000'000'000);
        return event;
    }

    testing::TempDir tmp;
    platform::SimRoot sim = platform::SimRoot::at(tmp.path());
    std::shared_ptr<AgentShared> shared;
    ConsoleReturnTracker tracker;
    testing::LogCapture logs;
    // The tests count from here; the differences between the times are what matters.
    const time_point t0 = time_point(std::chrono::hours(5));
};

TEST_F(ConsoleReturnTest, FindsTheKioskSessionAndTheConsole) {
    sessions("disconnected");
    // The fields are whether the console is free for a return, its session id, the state of the
    // kiosk's session and that session's id. An empty user at the console makes it free; `tech`
    // below does not.
    EXPECT_EQ(find_kiosk_session(sim, kiosk_sid), (KioskSession{true, 1, KioskSessionState::disconnected, 2}));
    sessions("active", "tech");
    // Active but not at the console is what counts as remote.
    EXPECT_EQ(find_kiosk_session(sim, kiosk_sid), (KioskSession{false, 1, KioskSessionState::remote, 2}));
    // The SID's letters may differ in case.
    std::string lower = kiosk_sid;
    lower[0] = 's';
    EXPECT_EQ(find_kiosk_session(sim, lower).state, KioskSessionState::remote);
    // Two kiosk sessions: the one at the console wins.
    write_text(tmp / "sessions.json",
               R"({"console":3,"sessions":[{"id":2,"state":"disconnected","domain":"KIOSK-PC","user":"kiosk"},)"
               R"({"id":3,"state":"active","domain":"KIOSK-PC","user":"kiosk"}]})");
    // The console is not free when the kiosk account itself holds it.
    EXPECT_EQ(find_kiosk_session(sim, kiosk_sid), (KioskSession{false, 3, KioskSessionState::at_console, 3}));
    EXPECT_EQ(query_console_user(sim), (ConsoleUser{kiosk_sid, "KIOSK-PC\\kiosk", 3}));
    EXPECT_TRUE(user_has_session(sim, kiosk_sid));
    EXPECT_FALSE(user_has_session(sim, "S-1-5-21-9-9-9-1002"));
    // No console and no listing: nothing found, yet an account is taken to have a session.
    write_text(tmp / "sessions.json", R"({"console":null,"sessions":[]})");
    EXPECT_EQ(find_kiosk_session(sim, kiosk_sid),
              (KioskSession{false, platform::no_session, KioskSessionState::none, 0}));
    EXPECT_EQ(query_console_user(sim), std::nullopt);
    // Listing the sessions now fails, and the answer is the cautious one: the account counts as
    // present.
    write_text(tmp / "faults.json", R"([{"op":"WTSEnumerateSessions","code":5}])");
    EXPECT_TRUE(user_has_session(sim, kiosk_sid));
}

TEST_F(ConsoleReturnTest, RemoteThenDisconnectedIsReturnedOnce) {
    sessions("active");
    // The event comes when the remote session is first seen. The same session two seconds later
    // gives none, so it is logged once.
    EXPECT_EQ(cycle(t0), (ConsoleReturnEvent{RemoteAttached{2}}));
    EXPECT_EQ(cycle(t0 + 2s), std::nullopt);
    EXPECT_EQ(logs.count(attached_text), 1u);

    sessions("disconnected");
    EXPECT_EQ(cycle(t0 + 4s), std::nullopt);  // first seen disconnected
    EXPECT_EQ(cycle(t0 + 13s), std::nullopt);
    // The wait is ten seconds from the first sight of the disconnect: seen at 4, nothing at 13,
    // returned at 14. The event holds the session and the number of the attempt.
    EXPECT_EQ(cycle(t0 + 14s), (ConsoleReturnEvent{Returned{2, 1}}));
    EXPECT_EQ(logs.count(returned_text), 1u);
    // A success is recorded with its time, session and attempt, and no error.
    EXPECT_EQ(*shared->console_return.lock(), (proto::ConsoleReturn{1'750'000'000'000, 2, 1, std::nullopt}));
    // The session is at the console now; the tracker goes idle.
    EXPECT_EQ(find_kiosk_session(sim, kiosk_sid).state, KioskSessionState::at_console);
    EXPECT_EQ(cycle(t0 + 16s), std::nullopt);
    // Back at the console the tracker lets go, so a later disconnect counts only after a new
    // remote connection.
    EXPECT_FALSE(tracker.watching);
}

// Checks the growing delay together with the log line and the record that each failed attempt
// leaves.
TEST_F(ConsoleReturnTest, FailuresBackOffWithAnErrorAndARecordEach) {
    // The fault stays in the file, so each attempt fails alike.
    write_text(tmp / "faults.json", R"([{"op":"WTSConnectSession","code":7007}])");
    sessions("active");
    cycle(t0);
    sessions("disconnected");
    cycle(t0 + 1s);
    // The disconnect was seen at 1, and the first attempt is due ten seconds later.
    time_point at = t0 + 11s;
    // Doubles from 30 and stops at 600 where it would be 960. Attempts thus fall at 11, 41, 101,
    // 221 and so on.
    const std::uint64_t delays[] = {30, 60, 120, 240, 480, 600, 600, 600};
    for (std::uint32_t i = 0; i < std::size(delays); ++i) {
        auto event = cycle(at);
        ASSERT_TRUE(event) << i;
        const auto* failed = std::get_if<ReturnFailed>(&*event);
        ASSERT_TRUE(failed) << i;
        EXPECT_EQ(*failed, (ReturnFailed{"Windows error 7007 (os error 7007)", delays[i], 2, i + 1}));
        EXPECT_EQ(shared->console_return.lock()->value().attempt, i + 1);
        EXPECT_EQ(shared->console_return.lock()->value().error, "Windows error 7007 (os error 7007)");
        // Nothing until the delay has passed.
        EXPECT_EQ(cycle(at + std::chrono::seconds(delays[i]) - 1s), std::nullopt) << i;
        at += std::chrono::seconds(delays[i]);
    }
    EXPECT_EQ(logs.count(failed_text), std::size(delays));
    // The last three delays are at the cap.
    EXPECT_EQ(logs.count("retry_secs=600"), 3u);
}

// While `tech` is at the console no attempt is made or counted. The ten seconds have long passed
// when the console comes free, so the return follows in the next cycle, as attempt 1.
TEST_F(ConsoleReturnTest, NoAttemptWhileSomeoneHoldsTheConsole) {
    sessions("active", "tech");
    cycle(t0);
    sessions("disconnected", "tech");
    for (int s = 1; s < 120; s += 2) EXPECT_EQ(cycle(t0 + std::chrono::seconds(s)), std::nullopt);
    sessions("disconnected");
    EXPECT_EQ(cycle(t0 + 121s), (ConsoleReturnEvent{Returned{2, 1}}));
}

// A session that was disconnected when first seen never came through remote, so it isn't watched
// and stays as it is for the whole 98 seconds.
TEST_F(ConsoleReturnTest, NeverSeenRemoteIsLeftAlone) {
    sessions("disconnected");
    for (int s = 0; s < 100; s += 2) EXPECT_EQ(cycle(t0 + std::chrono::seconds(s)), std::nullopt);
    EXPECT_EQ(find_kiosk_session(sim, kiosk_sid).state, KioskSessionState::disconnected);
}

TEST_F(ConsoleReturnTest, PreviewOnlyPretends) {
    sessions("active");
    cycle(t0, true);
    sessions("disconnected");
    cycle(t0 + 1s, true);
    // Reported as returned although the session isn't touched, so the tracker finds it
    // disconnected again and retries after the first delay: 11 and 30 make 41.
    EXPECT_EQ(cycle(t0 + 11s, true), (ConsoleReturnEvent{Returned{2, 1}}));
    EXPECT_EQ(cycle(t0 + 40s, true), std::nullopt);
    EXPECT_EQ(cycle(t0 + 41s, true), (ConsoleReturnEvent{Returned{2, 2}}));
    EXPECT_EQ(logs.count(preview_text), 2u);
    EXPECT_EQ(logs.count(returned_text), 0u);
    // A pretended return leaves no record and doesn't log the line of a real one.
    EXPECT_EQ(*shared->console_return.lock(), std::nullopt);
    EXPECT_EQ(find_kiosk_session(sim, kiosk_sid).state, KioskSessionState::disconnected);
}

// The failure at 11 would put the next attempt at 41. The new connection wipes that: the
// disconnect is seen at 15, the attempt comes at 25, and it is number 1 again.
TEST_F(ConsoleReturnTest, ANewRemoteConnectionRestartsTheTiming) {
    write_text(tmp / "faults.json", R"([{"op":"WTSConnectSession","code":7007}])");
    sessions("active");
    cycle(t0);
    sessions("disconnected");
    cycle(t0 + 1s);
    ASSERT_TRUE(cycle(t0 + 11s));
    sessions("active");
    EXPECT_EQ(cycle(t0 + 13s), std::nullopt);  // the same session: no second log line
    // The count is reset as soon as the session is seen remote again, not at the next disconnect.
    EXPECT_EQ(tracker.attempts, 0u);
    sessions("disconnected");
    cycle(t0 + 15s);
    EXPECT_EQ(cycle(t0 + 24s), std::nullopt);
    auto event = cycle(t0 + 25s);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<ReturnFailed>(*event).attempt, 1u);
    EXPECT_EQ(logs.count(attached_text), 1u);
}

TEST(ProcessRunning, ByWholeFileNameWithoutCase) {
    testing::TempDir tmp;
    // The copy gives the running program a name in mixed case, which the lower-case query has to
    // match.
    fs::copy_file(HV_FAKE_LAUNCHER, tmp / "HV-Launcher.EXE");
    platform::Launch l;
    l.program = tmp / "HV-Launcher.EXE";
    l.cwd = tmp.path();
    auto p = platform::start_process(l);
    ASSERT_TRUE(p);
    EXPECT_TRUE(process_running("hv-launcher.exe"));
    // A name that is just the beginning of the running one must not match.
    EXPECT_FALSE(process_running("hv-launcher.ex"));
    // The process id keeps the name from matching something else that runs on this machine.
    EXPECT_FALSE(process_running("hv-no-such-program-" + std::to_string(::getpid()) + ".exe"));
    // Started by this test, so it is ended here; it would otherwise go on running from a folder
    // about to be removed.
    p->terminate();
}

}  // namespace
}  // namespace hv::agent
