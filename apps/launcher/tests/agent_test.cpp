// The agent pipe client against the fake agent program over the real pipe stand-in: the
// answers and failures of one exchange, the server check, and the status poll's report and log.
#include "hv/launcher/agent.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_support.hpp"
#include "hv/json/codec.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/run.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hv::testing::ManualSteadyClock;

// The client runs inside the test process and the fake agent in another, both finding the pipe
// through HV_PIPE_DIR. Most tests run one exchange to its end on the fixture's loop, turn the
// answer or error into a report and compare its JSON; the poll test keeps the loop on a second
// thread and moves time by hand. The script may be rewritten while the agent runs, and the next
// request gets the new answer. This text is the report for a status that gives nothing but its
// version.
const std::string minimal_status_report =
    R"({"state":"answered","agent_version":"a","release":null,"role":null,"note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,"launcher":null,"agent_staging":null,"agent_refused":null,"console_return":null})";

// The minimal status of an agent of that version, as the report carries it.
std::string answered_as(const std::string& version) {
    std::string out = minimal_status_report;
    // 19 is the length of `"agent_version":"a"`, quotes included, so exactly that pair is
    // replaced. The version goes in unescaped and must not hold quotes or backslashes.
    out.replace(out.find(R"("agent_version":"a")"), 19, R"("agent_version":")" + version + "\"");
    return out;
}

class AgentPipe : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(pipes());
        ::setenv("HV_PIPE_DIR", pipes().c_str(), 1);
    }
    // The variable belongs to the whole process, so it is removed before another test can pick up
    // this folder.
    void TearDown() override { ::unsetenv("HV_PIPE_DIR"); }

    fs::path pipes() const { return dir_.path() / "pipes"; }
    fs::path script() const { return dir_.path() / "script"; }
    fs::path received() const { return dir_.path() / "received"; }

    std::unique_ptr<hv::testing::Program> agent(const std::string& script_text, bool as_nobody = false) {
        write_whole(script(), script_text);
        return start_fake_agent(pipes(), {"script", script().string(), "record", received().string()}, as_nobody);
    }

    Result<proto::AgentAnswer> ask(proto::AgentAsk what, async::SteadyClock& clock = async::SteadyClock::real()) {
        // A loop that has run out of work stays stopped, and running it again would return at
        // once. The restart lets one test ask many times.
        io_.restart();
        return hv::testing::run_task(io_, ask_agent(AgentCallContext{5s, std::string(proto::agent_pipe_name),
                                                                     check_agent_service, std::move(what), &clock}));
    }
    std::string status_report(async::SteadyClock& clock = async::SteadyClock::real()) {
        // Answers and errors take the same way into a report, so a failed exchange comes back as
        // an "unanswered" state and not as a test error.
        return json::encode(agent_report_of(ask(proto::AgentAskStatus{}, clock)));
    }

    hv::testing::TempDir dir_;
    ManualSteadyClock clock_;  // outlives the tasks on the loop that wait on it
    boost::asio::io_context io_;
};

// The two `pad` cases sit on both sides of the length limit: 65536 is still read, while 65537 ends
// like an answer that was cut off. `nolf` gives that same reason, so an answer counts only once
// its line is finished. Known answers of the wrong kind, such as `done`, read like `unsupported`.
TEST_F(AgentPipe, EachAnswerBecomesTheReportAsTheLauncherUnderstoodIt) {
    const std::string status = R"({"kind":"status","status":{"agent_version":"a"}})";
    struct Case {
        std::string script;
        std::string report;  // the report, or the start of an unanswered reason
    } cases[] = {
        {"", answered_as("fake")},
        {R"(status line {"status":{"agent_version":"a","future":[1],"drift":[]},"kind":"status","x":1})",
         minimal_status_report},
        {"status pad 65536 " + status, minimal_status_report},
        {R"(status line {"kind":"failed","reason":"x"})", "에이전트가 상태를 답하지 못했다: x"},
        {R"(status line {"kind":"unsupported"})", "에이전트가 상태 요청을 모른다"},
        {R"(status line {"kind":"done","message":"m"})", "에이전트가 상태 요청을 모른다"},
        {R"(status line {"kind":"restarted"})", "에이전트가 상태 요청을 모른다"},
        {"status pad 65537 " + status, "에이전트가 답을 끝내지 않고 끊었다"},
        {"status nolf " + status, "에이전트가 답을 끝내지 않고 끊었다"},
        {R"(status line {"kind":"status","status":{}})",
         "에이전트의 답을 해석하지 못했다: missing field `agent_version`"},
        {R"(status line {"kind":"status","status":{"agent_version":"a","drift":null}})",
         "에이전트의 답을 해석하지 못했다: invalid type: unit value"},
    };
    auto p = agent("");
    // One agent serves all the cases; replacing the script between requests is enough to change
    // its answer.
    for (const auto& c : cases) {
        write_whole(script(), c.script);
        const std::string got = status_report();
        // A full report is compared whole. For an unanswered one the case holds only the start of
        // the reason, so a parser message may go on after "invalid type: unit value".
        if (c.report.starts_with("{"))
            EXPECT_EQ(got, c.report) << c.script;
        else
            EXPECT_TRUE(got.starts_with(R"({"state":"unanswered","reason":")" + c.report)) << c.script << "\n" << got;
    }
    // Every request went out as the one status line.
    const std::string lines = slurp_file(received());
    // One line for each case, the failed ones included, shows that the client does not ask again
    // after a bad answer.
    std::string expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) expected += "{\"kind\":\"status\"}\n";
    EXPECT_EQ(lines, expected);
}

TEST_F(AgentPipe, SilenceEndsAtTheLimitOfTheRequest) {
    auto p = agent("status silent");
    ManualSteadyClock clock;
    // The request blocks this thread, so a second one moves the clock. It first waits until
    // something sleeps until the 5 second mark; moving the clock earlier could put the limit 5
    // seconds further on, where nothing would reach it.
    std::thread mover([&] {
        clock.wait_for_sleeper(ManualSteadyClock::start + 5s);
        clock.advance(5s);
    });
    const std::string got = status_report(clock);
    mover.join();
    EXPECT_EQ(got, R"({"state":"unanswered","reason":"에이전트가 5초 안에 답하지 않았다"})");
}

TEST_F(AgentPipe, NoServerIsTheMissingPipe) {
    const std::string missing =
        std::string(R"({"state":"unanswered","reason":")") + std::string(agent_pipe_missing_text) + "\"}";
    EXPECT_EQ(status_report(), missing);
    // A socket left behind by an agent that died.
    {
        auto p = agent("");
        // SIGKILL leaves the agent no chance to remove its socket, and `wait` makes sure it is
        // gone before the next request.
        p->signal(SIGKILL);
        p->wait();
    }
    // Without the leftover socket the last check would only repeat the first one. With it, a
    // refused connection is shown to read the same as a missing pipe.
    ASSERT_TRUE(fs::exists(pipes() / "halvora-kiosk-agent"));
    EXPECT_EQ(status_report(), missing);
}

TEST_F(AgentPipe, ABusyPipeIsOpenedOnceAPlaceIsFree) {
    write_whole(script(), "");
    auto p = start_fake_agent(pipes(), {"busy", "300", "record", received().string()});
    EXPECT_EQ(status_report(), answered_as("fake"));
    // A single recorded line shows that waiting for a free place does not send the request twice.
    EXPECT_EQ(slurp_file(received()), "{\"kind\":\"status\"}\n");
}

TEST_F(AgentPipe, AProgramOfAnotherAccountOnThePipeIsRefusedBeforeAnyByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as nobody needs root";
    // The nobody account must be able to pass through the temporary folder and create its socket
    // in the pipe folder.
    fs::permissions(dir_.path(), fs::perms::all);
    fs::permissions(pipes(), fs::perms::all);
    auto p = agent("", true);
    auto got = ask(proto::AgentAskStatus{});
    ASSERT_FALSE(got);
    // The message carries the resolved path, so links in the configured one are followed first.
    // setpriv replaces itself with the agent, which is why `p->pid()` is the agent's own pid; the
    // expected session number is the same.
    const std::string program = fs::canonical(fake_agent_exe).string();
    EXPECT_EQ(got.error().text(), "다른 프로그램이 에이전트 파이프를 차지했다. 서비스가 아니다(pid " +
                                      std::to_string(p->pid()) + ", 세션 " + std::to_string(p->pid()) + ", " + program +
                                      ")");
    // The agent is ended before the file is looked for, so it cannot write a late request after
    // the check.
    p->signal(SIGTERM);
    p->wait();
    EXPECT_FALSE(fs::exists(received())) << slurp_file(received());
}

TEST_F(AgentPipe, TheServiceCheckNamesAProcessItCannotFind) {
    // The largest `pid_t`, 2147483647, is above any pid Linux gives out, so no running process can
    // have it.
    EXPECT_EQ(check_agent_service(std::numeric_limits<pid_t>::max()).error().text(),
              "에이전트 파이프를 연 프로그램(pid " + std::to_string(std::numeric_limits<pid_t>::max()) +
                  ")을 이 PC 의 프로세스 목록에서 찾지 못했다");
    // Only a process of root passes as the service, so the test's own pid is tried only then.
    if (::geteuid() == 0) {
        EXPECT_TRUE(check_agent_service(::getpid()));
    }
}

TEST_F(AgentPipe, ThePollLogsOnlyWhenWhatItSaysChanges) {
    hv::testing::LogCapture logs("info");
    auto& clock = clock_;
    // Keeps `run` from returning when the loop has nothing to do, as before the poll is spawned.
    auto work = boost::asio::make_work_guard(io_);
    std::thread loop([&] { io_.run(); });
    auto report = spawn_agent_poll(
        io_.get_executor(), AgentPollSettings{std::string(proto::agent_pipe_name), 30s, check_agent_service, &clock});
    // The next report the poll publishes, once it has logged what it had to.
    auto next = [&] {
        // The watch can hold an empty value before the first poll is done, and that is passed
        // over. A closed watch gives a text that no expected report equals, so the test fails
        // instead of hanging.
        for (;;) {
            auto value = next_value(io_, report);
            if (!value) return std::string("(closed)");
            if (*value) return json::encode(**value);
        }
    };
    // Call it with 1, 2, 3 in turn. `period(2)` waits until the poll sleeps until the 60 second
    // mark, then moves the clock from 30 to 60. Moving it before the poll sleeps would shift the
    // next mark and leave the following call waiting.
    auto period = [&](int n) {
        clock.wait_for_sleeper(ManualSteadyClock::start + n * 30s);
        clock.advance(30s);
    };
    const std::string missing =
        std::string(R"({"state":"unanswered","reason":")") + std::string(agent_pipe_missing_text) + "\"}";
    EXPECT_EQ(next(), missing);
    period(1);
    EXPECT_EQ(next(), missing);
    EXPECT_EQ(logs.matching("에이전트의 상태를 받지 못했다"),
              std::vector<std::string>{" WARN hv_launcher::agent: 에이전트의 상태를 받지 못했다 reason=\"" +
                                       std::string(agent_pipe_missing_text) + "\""});

    // The agent listens before the clock moves, so the third poll is sure to find it. Its role
    // "pending" is not one the launcher knows and is reported as "unknown".
    auto p = agent(
        R"(status line {"kind":"status","status":{"agent_version":"a","release":"1.2","role":"pending","untrusted":"x y"}})");
    period(2);
    EXPECT_TRUE(next().starts_with(R"({"state":"answered","agent_version":"a","release":"1.2","role":"unknown")"));
    EXPECT_EQ(logs.matching("에이전트가 상태를 답했다"),
              std::vector<std::string>{
                  " INFO hv_launcher::agent: 에이전트가 상태를 답했다 release=1.2 role=unknown untrusted=\"x y\""});
    // A new note and an unknown role text read as the same role: nothing new in the log.
    write_whole(
        script(),
        R"(status line {"kind":"status","status":{"agent_version":"a","release":"1.2","role":"other","note":"n","untrusted":"x y"}})");
    period(3);
    EXPECT_NE(next().find(R"("note":"n")"), std::string::npos);
    EXPECT_EQ(logs.count("에이전트가 상태를 답했다"), 1u);
    EXPECT_EQ(logs.count("에이전트의 상태를 받지 못했다"), 1u);

    // The loop's thread must be finished before the watch and the log capture, both locals here,
    // go away. The poll itself is still pending and is dropped with the loop, while `clock_` is
    // still alive.
    io_.stop();
    loop.join();
}

}  // namespace
}  // namespace hv::launcher::testing
