// The launcher link as a process of its own: under the real hv-launcher and hv-server, and
// under a pipe this test serves as the process that started it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "hv/proto/app_pipe.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/temp_dir.hpp"
#include "link_support.hpp"

namespace hv::kiosk::testing {
namespace {

using namespace std::chrono_literals;
using hv::testing::Env;
using hv::testing::Program;

// A file that does not exist yet reads as an empty string, so callers can poll a log before
// anything has created it.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file once it holds `text`; the limit only guards against a hang.
std::string wait_for_text(const fs::path& file, const std::string& text) {
    // 4000 rounds of 5 ms give at least 20 seconds. Running out is not an error here: the text
    // read last comes back either way, so callers search it again and can print it when the check
    // fails.
    for (int i = 0; i < 4000 && slurp(file).find(text) == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
    return slurp(file);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// ---- under the real launcher ----

class UnderLauncher : public ::testing::Test {
protected:
    UnderLauncher() {
        fs::create_directories(dir_ / "server");
        // The server has to be up before the launcher is built, because the launcher's --server
        // address needs the port it listens on.
        server_.emplace(HV_SERVER_BIN, dir_ / "server", password);
        const std::string address = "ws://127.0.0.1:" + std::to_string(server_->port());
        launcher_.emplace(HV_LAUNCHER_BIN,
                          std::vector<std::string>{"--data-dir", (dir_ / "data").string(), "--app", HV_LINK_APP_BIN,
                                                   "--server", address},
                          Env{{"XDG_DATA_HOME", (dir_ / "xdg").string()},
                              {"HV_KIOSK_ROOT", (dir_ / "root").string()},
                              {"HV_PIPE_DIR", (dir_ / "pipes").string()},
                              {"NO_COLOR", "1"}});
    }
    fs::path app_log() const { return dir_ / "data" / "logs" / "app.log"; }
    // The application's process id from the launcher's line of its launch.
    static pid_t launched_pid(const std::string& out) {
        // The output accumulates over restarts, so the search runs from the end and finds the
        // newest launch. std::stoi then stops at the first character after the digits, so whatever
        // follows the pid does not matter.
        const std::string launched = "앱을 띄웠다 app=" + std::string(HV_LINK_APP_BIN) + " pid=";
        const auto at = out.rfind(launched);
        if (at == std::string::npos) throw std::runtime_error("no launch line: " + out);
        return std::stoi(out.substr(at + launched.size()));
    }

    static constexpr std::string_view password = "link-test-password";
    // Members are destroyed in reverse order: the launcher goes before the server it talks to, and
    // both before the directory their files live in.
    hv::testing::TempDir dir_;
    std::optional<hv::testing::ServerProgram> server_;
    std::optional<Program> launcher_;
};

TEST_F(UnderLauncher, TheAppSaysHelloShowsTheApprovalAndRunsOnForSeventySeconds) {
    const auto waiting = hv::testing::read_waiting(*launcher_, dir_ / "data");
    const std::string& kiosk = waiting.kiosk;
    const std::string& code = waiting.code;
    // Each read gives the whole output so far.
    const std::string out = launcher_->read_until("앱이 인사했다");
    EXPECT_NE(out.find("INFO hv_launcher::supervisor: 앱이 인사했다 version=0.1.0"), std::string::npos) << out;

    // The screen is compared as text, so the order of the JSON fields matters as well as their
    // values.
    const std::string waiting_screen =
        R"(screen {"screen":"waiting_for_approval","kiosk_id":")" + kiosk + R"(","code":")" + code + R"("})";
    EXPECT_NE(wait_for_text(app_log(), waiting_screen).find(waiting_screen), std::string::npos) << slurp(app_log());
    hv::testing::OperatorClient op(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
    op.log_in(std::string(password));
    // Stop here if approval fails; otherwise the wait for the ready screen would run through its
    // whole limit first.
    ASSERT_TRUE(hv::testing::approve(op, waiting));
    const std::string ready_screen = R"(screen {"screen":"ready","kiosk_id":")" + kiosk + R"("})";
    EXPECT_NE(wait_for_text(app_log(), ready_screen).find(ready_screen), std::string::npos) << slurp(app_log());

    // Alive every 5 seconds keeps it well inside the launcher's 30 seconds of silence.
    std::this_thread::sleep_for(70s);
    // The 70 seconds just slept span more than two of the launcher's silence windows, so a link
    // that stopped reporting would have been ended and launched again by now, and the counts below
    // would show it.
    launcher_->signal(SIGTERM);
    auto o = launcher_->wait();
    EXPECT_EQ(count_of(o.out, "앱을 띄웠다 app="), 1u) << o.out;
    EXPECT_EQ(count_of(o.out, "앱이 끝났다"), 0u) << o.out;
}

// SIGUSR1 stops only the main thread's beat. The process and its io thread keep running, so the
// silence has to come from ui_answers turning false once the last beat is 3 seconds old.
TEST_F(UnderLauncher, AHungWindowThreadFallsSilentAndTheLauncherStartsTheAppAgain) {
    std::string out = launcher_->read_until("앱이 인사했다");
    const pid_t app = launched_pid(out);
    ::kill(app, SIGUSR1);
    // Matching from this offset ignores everything printed before the hang.
    const std::size_t from = out.size();
    out = launcher_->read_until("앱이 끝났다", from);
    EXPECT_NE(out.find("앱이 끝났다 why=\"앱이 살아 있다는 소식이 끊겼다. 멈춘 것으로 보고 끈다\"", from),
              std::string::npos)
        << out.substr(from);
    // Searching past the current end skips the first hello. Without the offset it would match at
    // once, and launched_pid could still return the old process.
    out = launcher_->read_until("앱이 인사했다", out.size());
    EXPECT_NE(launched_pid(out), app);
    EXPECT_NE(slurp(app_log()).find("화면 스레드가 답하지 않는다"), std::string::npos) << slurp(app_log());
    launcher_->signal(SIGTERM);
    launcher_->wait();
}

// ---- under a pipe served here, by the process that started it ----

class UnderTestPipe : public ::testing::Test {
protected:
    // This environment reaches only the application. TestPipe resolves the same name inside the
    // test process, which is why the tests also set HV_PIPE_DIR here before they build one.
    Env env() const { return {{"HV_PIPE_DIR", (dir_ / "pipes").string()}, {"HV_LAUNCHER_PIPE", pipe_name}}; }
    // The application runs until it is signalled, so it is stopped here, before dir_ is destroyed.
    // A test that has already waited for it resets app_ to skip this.
    ~UnderTestPipe() override {
        if (app_) {
            app_->signal(SIGTERM);
            app_->wait();
        }
    }
    hv::testing::TempDir dir_;
    std::optional<Program> app_;
};

TEST_F(UnderTestPipe, AnUnreadableLineOnlyWarns) {
    // The pipe comes before the program, as the launcher's does not: the link waits for it either way.
    std::optional<TestPipe> pipe;
    ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
    pipe.emplace();
    app_.emplace(HV_LINK_APP_BIN, std::vector<std::string>{}, env());
    Peer launcher = pipe->accept();
    EXPECT_EQ(launcher.line(), hello_line);
    // The JSON is cut short but the newline is there, so the line ends where it should and only
    // its parsing fails. The valid line sent next must still arrive on the same connection.
    launcher.send("{\"kind\":\"show\",\"screen\":{\"screen\"\n");
    launcher.send(show_line(ready) + "\n");
    app_->read_until("screen " + ready);
    launcher.send(R"({"kind":"media","id":3,"media":{"do":"stop_video"}})"
                  "\n");
    // Alive lines come on a timer and may precede the answer, so they are skipped. The answer
    // carries the command's id, 3.
    for (auto l = launcher.line(); l; l = launcher.line()) {
        if (*l == alive_line) continue;
        EXPECT_EQ(*l, R"({"kind":"answer","id":3,"reply":{"status":"unsupported"}})");
        break;
    }
    app_->signal(SIGTERM);
    auto o = app_->wait();
    app_.reset();
    EXPECT_EQ(count_of(o.out, "WARN hv_kiosk::launcher: 런처가 보낸 것을 해석하지 못했다. 버린다 error="), 1u) << o.out;
    // One connection in the whole run shows that the bad line did not make the link reconnect.
    EXPECT_EQ(count_of(o.out, "런처와 이어졌다"), 1u) << o.out;
    ::unsetenv("HV_PIPE_DIR");
}

TEST_F(UnderTestPipe, ALineOneByteOverTheBoundEndsTheConnectionAndTheAppSaysHelloAgain) {
    ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
    std::optional<TestPipe> pipe(std::in_place);
    app_.emplace(HV_LINK_APP_BIN, std::vector<std::string>{}, env());
    Peer first = pipe->accept();
    EXPECT_EQ(first.line(), hello_line);
    first.send(std::string(proto::app_line_limit + 1, 'x') + "\n");
    // Reading on to the end of the stream waits for the link to hang up; until then it may send
    // nothing but alive lines.
    for (auto l = first.line(); l; l = first.line()) EXPECT_EQ(*l, alive_line);
    // accept() closed the first listener, so the link can only come back once this new instance
    // binds the same path.
    pipe.emplace();
    Peer second = pipe->accept();
    EXPECT_EQ(second.line(), hello_line);
    ::unsetenv("HV_PIPE_DIR");
}

// The fixture's SIGTERM goes to the shell, whose trap passes it on to the application in the
// background.
TEST_F(UnderTestPipe, APipeOfAnotherProcessIsRefusedWithTheWarningAndGetsNoByte) {
    ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
    TestPipe pipe;
    // Started through a shell, the application's parent is not the process serving the pipe.
    app_.emplace("/bin/sh",
                 std::vector<std::string>{"-c", "trap 'kill $!' TERM; " + std::string(HV_LINK_APP_BIN) + " & wait"},
                 env());
    Peer impostor = pipe.accept();
    EXPECT_EQ(impostor.line(), std::nullopt);
    // This counts raw bytes, so it also catches part of a line, which line() alone would not
    // return.
    EXPECT_EQ(impostor.bytes_seen(), 0u);
    const std::string out = app_->read_until("런처가 아닌 프로세스가 런처 통로를 열어 두었다");
    EXPECT_NE(
        out.find(
            " WARN hv_kiosk::launcher: 런처가 아닌 프로세스가 런처 통로를 열어 두었다. 믿지 않고 다시 잇는다 pid=" +
            std::to_string(::getpid()) + " launcher="),
        std::string::npos)
        << out;
    ::unsetenv("HV_PIPE_DIR");
}

TEST_F(UnderTestPipe, ARestartedServerIsReconnectedWithinTwoSeconds) {
    ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
    std::optional<TestPipe> pipe(std::in_place);
    app_.emplace(HV_LINK_APP_BIN, std::vector<std::string>{}, env());
    // Held in an optional so the connection can be dropped at a chosen moment, ahead of the pipe.
    std::optional<Peer> first(pipe->accept());
    EXPECT_EQ(first->line(), hello_line);
    first->send(show_line(waiting) + "\n");
    app_->read_until("screen " + waiting);
    // The server goes away and comes back: the link finds no pipe, then the new one.
    const auto gone = std::chrono::steady_clock::now();
    first.reset();
    pipe.reset();
    // The gap leaves the link with nothing listening for a while. It counts towards the 2 seconds
    // below, leaving about 1.7 for the reconnect.
    std::this_thread::sleep_for(300ms);
    pipe.emplace();
    Peer second = pipe->accept();
    EXPECT_LE(std::chrono::steady_clock::now() - gone, 2s);
    EXPECT_EQ(second.line(), hello_line);
    ::unsetenv("HV_PIPE_DIR");
}

TEST_F(UnderTestPipe, WithoutAPipeNameTheAppRunsStandalone) {
    // No TestPipe is made and env() is not used, so this run needs no peer. The application keeps
    // running afterwards until the fixture stops it.
    app_.emplace(HV_LINK_APP_BIN, std::vector<std::string>{}, Env{{"HV_LAUNCHER_PIPE", ""}});
    const std::string out = app_->read_until("screen standalone");
    EXPECT_NE(out.find("INFO hv_kiosk::launcher: 런처 통로 이름이 없다. 런처 없이 돈다"), std::string::npos) << out;
}

}  // namespace
}  // namespace hv::kiosk::testing
