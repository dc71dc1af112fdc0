// hv-launcher with the real server and the fake agent: the agent's status in the fleet's
// report, launcher builds handed to the agent on an operator's command, and a launcher the
// agent started on trial confirming itself or giving up.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_support.hpp"
#include "hv/json/codec.hpp"
#include "hv/launcher/agent.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/server_program.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test gets its own server process and a logged-in operator connection; most then start the
// fake agent, the launcher and the approval, in that order. The fake agent takes its answers from
// a script file and adds each request to a received file. Results are read in three places: the
// kiosk's report polled from the server, the received file, and the launcher's output. Output
// checks that count lines come after `wait()`, when the launcher has ended and can write no more.
constexpr std::string_view password = "agent-test-password";

// `getline` drops the line ends, so "a\nb" and "a\nb\n" both give two lines, and an empty text
// gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The search moves on by one character, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class WithAgent : public ::testing::Test {
protected:
    // The server must be up before the operator client is made, because the client needs its port.
    // The pipe folder is made here too, so a test without an agent sees an empty folder and not a
    // missing one.
    void SetUp() override {
        fs::create_directories(dir_.path() / "server");
        fs::create_directories(pipes());
        server_ = std::make_unique<hv::testing::ServerProgram>(HV_SERVER_BIN, dir_.path() / "server", password);
        op_ = std::make_unique<hv::testing::OperatorClient>(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
        op_->log_in(std::string(password));
    }

    fs::path data() const { return dir_.path() / "data"; }
    fs::path pipes() const { return dir_.path() / "pipes"; }
    fs::path script() const { return dir_.path() / "script"; }
    fs::path received() const { return dir_.path() / "received"; }
    fs::path store() const { return dir_.path() / "store"; }

    std::unique_ptr<hv::testing::Program> agent(const std::string& script_text) {
        // The script is written before the agent starts, so even the first request finds its
        // answer there.
        write_whole(script(), script_text);
        return start_fake_agent(pipes(), {"script", script().string(), "record", received().string()});
    }

    std::unique_ptr<hv::testing::Program> launcher(std::vector<std::string> args, Env extra = {}) {
        args.insert(args.end(),
                    {"--data-dir", data().string(), "--server", "ws://127.0.0.1:" + std::to_string(server_->port())});
        // Data and root folders stay inside the test's temporary folder, and HV_PIPE_DIR is the
        // folder the fake agent listens in, which is how the two meet. NO_COLOR keeps colour codes
        // out of the output that the tests compare as plain text.
        Env env{{"XDG_DATA_HOME", (dir_.path() / "xdg").string()},
                {"HV_KIOSK_ROOT", (dir_.path() / "root").string()},
                {"HV_PIPE_DIR", pipes().string()},
                {"NO_COLOR", "1"}};
        // Extras are appended, so a name already set above would appear twice and not be replaced.
        // The tests here pass only names that are not in the list.
        env.insert(env.end(), extra.begin(), extra.end());
        return std::make_unique<hv::testing::Program>(launcher_exe, args, env);
    }

    // Approves the waiting kiosk with the code its banner shows.
    proto::KioskId approve(hv::testing::Program& p) { return hv::testing::approve_launcher(p, data(), *op_).id(); }

    // The kiosk's latest report once `holds` is true of it. The limit only guards a hang.
    template <class Pred>
    proto::LauncherReport report_when(Pred holds) {
        // 6000 turns with a 10 ms pause wait for at least 60 seconds, plus the time the requests
        // take. A refused request throws at once and is not tried again.
        for (int i = 0; i < 6000; ++i) {
            auto r = op_->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
            auto* response = hv::testing::ok(r);
            if (!response) throw std::runtime_error("fleet refused");
            const auto& fleet = std::get<proto::FleetSnapshot>(*response);
            // No device yet and a device without a report both mean "ask again". Looking at the
            // first device is enough because a test approves a single kiosk.
            if (!fleet.devices.empty() && fleet.devices.front().report) {
                const auto& report = *fleet.devices.front().report->value;
                // `report` points into this turn's response, so it has to leave as a copy.
                if (holds(report)) return report;
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the report never held");
    }

    proto::RequestResult command(const proto::KioskId& kiosk, proto::DeviceCommand c) {
        // The result goes back unchecked, since the tests look at refused commands as well as
        // accepted ones.
        return op_->request(proto::OperatorRequest(proto::OperatorRequestCommand{kiosk, std::move(c)}));
    }

    // The file once it holds `text`. The limit only guards a hang.
    static std::string wait_for_text(const fs::path& file, const std::string& text) {
        // A file that does not exist yet reads as empty text, so waiting may begin before the
        // first request. At the limit nothing is thrown: the caller gets what the file holds and
        // must check it.
        for (int i = 0; i < 6000 && slurp_file(file).find(text) == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        return slurp_file(file);
    }

    // Declared first so that it is destroyed last, after the operator client and the server that
    // works inside this folder.
    TempDir dir_;
    std::unique_ptr<hv::testing::ServerProgram> server_;
    std::unique_ptr<hv::testing::OperatorClient> op_;
};

TEST_F(WithAgent, TheAgentsStatusReachesTheFleetAsTheLauncherReadIt) {
    auto a = agent(
        R"(status line {"kind":"status","status":{"agent_version":"0.9","role":"current","extra":{"a":[1]},"launcher":{"running":{"role":"trial","slot":{"kind":"bundled"},"pid":7}}}})");
    auto p = launcher({"--no-app"});
    approve(*p);
    const auto report = report_when([](const proto::LauncherReport& r) { return r.agent.has_value(); });
    // The whole text is compared, so field order counts too. The unknown `extra` and the `pid` are
    // gone, absent fields come out as null, the absent `drift` as an empty list, and the
    // launcher's absent `current` as bundled.
    EXPECT_EQ(
        json::encode(*report.agent),
        R"({"state":"answered","agent_version":"0.9","release":null,"role":"current","note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,)"
        R"("launcher":{"current":{"kind":"bundled"},"previous":null,"trial":null,"last_trial":null,"refused":null,"staging":null,"running":{"role":"trial","slot":{"kind":"bundled"},"note":null}},)"
        R"("agent_staging":null,"agent_refused":null,"console_return":null})");
    p->signal(SIGTERM);
    const auto o = p->wait();
    EXPECT_EQ(
        count_of(o.out, "INFO hv_launcher::agent: 에이전트가 상태를 답했다 release=내장 role=current untrusted=\"\""),
        1u)
        << o.out;
    // The status line is 17 characters and its line end makes 18. Only the first request is
    // compared, because the launcher may have polled again by now.
    EXPECT_EQ(slurp_file(received()).substr(0, 18), "{\"kind\":\"status\"}\n");
}

TEST_F(WithAgent, WithoutAnAgentTheReportSaysWhyAndTheLogSaysItOnce) {
    auto p = launcher({"--no-app"});
    approve(*p);
    // An unanswered status also fills `agent`, so this wait ends although no agent was started.
    const auto report = report_when([](const proto::LauncherReport& r) { return r.agent.has_value(); });
    EXPECT_EQ(json::encode(*report.agent),
              std::string(R"({"state":"unanswered","reason":")") + std::string(agent_pipe_missing_text) + "\"}");
    p->signal(SIGTERM);
    const auto o = p->wait();
    EXPECT_EQ(count_of(o.out, "WARN hv_launcher::agent: 에이전트의 상태를 받지 못했다 reason="), 1u) << o.out;
}

TEST_F(WithAgent, AnOperatorsLauncherBuildIsStagedAndHandedToTheAgent) {
    pack_release(store(), "launcher", "2.0.0");
    const fs::path go = dir_.path() / "go";
    // `after` holds the answer back until the file `go` exists. That keeps the launcher in the
    // handing phase for as long as the test needs to look at it and to send more commands.
    auto a = agent("try_launcher after " + go.string() + R"( line {"kind":"done","message":"받았다. 옮겨 적는다"})");
    auto p = launcher({"--no-app", "--releases", store().string()});
    const auto kiosk = approve(*p);
    report_when([](const proto::LauncherReport& r) { return r.agent.has_value(); });

    // The command is answered as soon as the work is accepted; the result shows up only in later
    // reports.
    auto first = command(kiosk, proto::DeviceCommandApplyLauncher{*proto::release_version_new("2.0.0"), false, false});
    auto* done = hv::testing::ok(first);
    ASSERT_NE(done, nullptr) << json::encode(first);
    EXPECT_EQ(std::get<proto::OperatorResponseCommandDone>(*done).output,
              "런처 2.0.0 을 받아 에이전트에 맡깁니다. 진행은 상태 보고에 나옵니다");
    auto handing = report_when([](const proto::LauncherReport& r) {
        return r.launcher_update && r.launcher_update->phase == proto::LauncherUpdatePhase::Handing;
    });
    EXPECT_EQ(handing.launcher_update->version.str(), "2.0.0");
    EXPECT_EQ(handing.launcher_update->detail, std::nullopt);

    // The refusal names 2.0.0, the update under way, and not the 2.0.1 asked for. The store has no
    // 2.0.1 either, so the message also shows that the running update is what stopped it.
    auto second = command(kiosk, proto::DeviceCommandApplyLauncher{*proto::release_version_new("2.0.1"), false, false});
    auto refused = hv::testing::err(second);
    ASSERT_TRUE(refused.has_value()) << json::encode(second);
    EXPECT_EQ(refused->message, "기기가 명령을 해내지 못했습니다: 런처 2.0.0 을 바꾸는 중이다. 끝난 뒤에 다시 시킨다");
    // An agent build is taken while a launcher build is being handed over: the two updates do not
    // block each other.
    auto beside = command(kiosk, proto::DeviceCommandApplyAgent{*proto::release_version_new("3.0.0"), false, false});
    ASSERT_NE(hv::testing::ok(beside), nullptr) << json::encode(beside);

    // The empty file releases the agent's held answer. Without it the wait below would run to its
    // limit.
    std::ofstream(go.string()) << "";
    auto handed = report_when([](const proto::LauncherReport& r) {
        return r.launcher_update && r.launcher_update->phase == proto::LauncherUpdatePhase::Handed;
    });
    EXPECT_EQ(handed.launcher_update->detail, "받았다. 옮겨 적는다");
    // An equal start time shows that this is the same update moved on, not a second one.
    EXPECT_EQ(handed.launcher_update->started_at, handing.launcher_update->started_at);
    // The agent's build was not in the store.
    ASSERT_TRUE(handed.agent_update.has_value());
    EXPECT_EQ(handed.agent_update->phase, proto::LauncherUpdatePhase::Failed);

    // Status polls land in the same file, so only the `try_` requests are kept. A single one left
    // proves that neither the refused 2.0.1 nor the agent build that failed ever reached the
    // agent.
    std::vector<std::string> tries;
    for (const auto& line : lines_of(slurp_file(received())))
        if (line.find("\"try_") != std::string::npos) tries.push_back(line);
    EXPECT_EQ(tries, std::vector<std::string>{R"({"kind":"try_launcher","version":"2.0.0","retry":false})"});
    p->signal(SIGTERM);
    const auto o = p->wait();
    EXPECT_NE(o.out.find(
                  "INFO hv_launcher::self_update: 새 릴리스를 받아 두었다. 에이전트에 맡긴다 layer=런처 version=2.0.0"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("WARN hv_launcher::self_update: 새 릴리스를 받아 두지 못했다 layer=에이전트 version=3.0.0"),
              std::string::npos)
        << o.out;
}

TEST_F(WithAgent, ATrialLauncherConfirmsOnceWelcomedAndTheAppRanItsHealthyTime) {
    auto a = agent(R"(confirm_launcher line {"kind":"done","message":"확인했다"})");
    // The role and version variables make this a trial launcher. HV_APPLY_CHECK_SECS is 2 here;
    // the next test leaves it out and waits for healthy_secs=300 in the log.
    auto p = launcher({"--app", HV_FAKE_KIOSK_BIN},
                      {{"HV_LAUNCHER_ROLE", "trial"}, {"HV_LAUNCHER_VERSION", "2.0.0"}, {"HV_APPLY_CHECK_SECS", "2"}});
    p->read_until("에이전트가 시험으로 띄운 런처다");
    approve(*p);
    const std::string seen = wait_for_text(received(), "confirm_launcher");
    // This also catches a wait that ran out, where the count is 0. The launcher is stopped first
    // so that its full output can go into the failure message.
    if (count_of(seen, R"({"kind":"confirm_launcher","version":"2.0.0"})") != 1u) {
        p->signal(SIGTERM);
        FAIL() << seen << p->wait().out;
    }
    const std::string out = p->read_until("에이전트에 이 런처가 제대로 떴다고 알렸다");
    EXPECT_NE(out.find("INFO hv_launcher::self_update: 에이전트에 이 런처가 제대로 떴다고 알렸다 version=2.0.0 "
                       "message=확인했다"),
              std::string::npos)
        << out;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().code, 0);
}

TEST_F(WithAgent, ATrialLauncherWithoutTheAppConfirmsRightAfterTheWelcome) {
    auto a = agent(R"(confirm_launcher line {"kind":"done","message":"확인했다"})");
    auto p = launcher({"--no-app"}, {{"HV_LAUNCHER_ROLE", "trial"}, {"HV_LAUNCHER_VERSION", "2.0.0"}});
    // Waiting for this line makes sure the trial has begun before the next check. That no
    // confirmation exists yet then means the launcher is holding it back until the server welcomes
    // it.
    p->read_until("healthy_secs=300");
    EXPECT_EQ(slurp_file(received()).find("confirm_launcher"), std::string::npos);
    approve(*p);
    const std::string out = p->read_until("에이전트에 이 런처가 제대로 떴다고 알렸다");
    // `out` ends at the confirmation, so finding the connection line in it shows that the welcome
    // came first.
    EXPECT_NE(out.find("서버에 접속했다"), std::string::npos) << out;
    EXPECT_NE(slurp_file(received()).find(R"({"kind":"confirm_launcher","version":"2.0.0"})"), std::string::npos);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().code, 0);
}

TEST_F(WithAgent, ATrialLauncherWhoseAppCannotComeUpEndsWithExitCodeThree) {
    auto a = agent("");
    auto p = launcher({"--app", HV_FAKE_KIOSK_BIN},
                      {{"HV_LAUNCHER_ROLE", "trial"}, {"HV_LAUNCHER_VERSION", "2.0.0"}, {"HV_FAKE_KIOSK", "exit 1"}});
    // Nobody approves or signals this launcher: it has to end by itself. Code 3 sets this apart
    // from the 0 that a trial launcher returns after SIGTERM.
    const auto o = p->wait();
    EXPECT_EQ(o.code, 3) << o.out << o.err;
    EXPECT_NE(
        o.out.find("ERROR hv_launcher::self_update: 시험으로 띄운 런처가 앱을 띄우지 못한다. 끝내서 에이전트가 쓰던 "
                   "런처로 되돌리게 한다 why="),
        std::string::npos)
        << o.out;
    // The agent records requests even with an empty script, so a confirmation would have been seen
    // here.
    EXPECT_EQ(slurp_file(received()).find("confirm_launcher"), std::string::npos);
}

}  // namespace
}  // namespace hv::launcher::testing
