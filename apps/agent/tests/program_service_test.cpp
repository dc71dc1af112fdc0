// The real hv-agent in its default run on the sim: settings passes with their originals, the
// drift a restart finds, the launcher started as the kiosk account and taken over after a
// restart, and an untrusted agent folder that leaves only the pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hv/fd.hpp"
#include "hv/platform/registry.hpp"
#include "hv/platform/user_process.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/slots/folders.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release::test::read_text;
using release::test::write_text;

// Runs the agent binary as a child process over a temporary folder tree and judges it from
// outside: by the files it leaves, the simulated registry, its status socket and its captured
// stderr. The fixture writes the accounts, the sessions and the agent's config before a test calls
// start(), because the agent takes them from disk. Tests wait with eventually(), then end the
// agent with SIGKILL and collect it with wait(), so what stays behind is what a sudden death
// leaves. Launchers survive that, which is why TearDown kills them from the sim's own record.
const std::string kiosk_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr std::string_view au_key = "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU";

// Polls until `done` holds; the limit only guards against a hang.
template <class F>
bool eventually(F done) {
    // 3000 rounds of 10 ms give at least 30 s before the caller's assertion fails.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class AgentProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Only root can start a process under uid 65534. The umask and the 0755 mode below let
        // that uid enter the temporary folder and reach the launcher program.
        ASSERT_EQ(::geteuid(), 0u) << "the launcher is started as another account";
        ::umask(022);
        ::chmod(tmp.path().c_str(), 0755);
        // Made by the product's own helper so that the agent accepts it; the second test spoils
        // exactly this by widening the mode.
        ASSERT_TRUE(slots::create_hardened_folder(agent_dir));
        fs::create_directories(tmp / "bin");
        fs::create_directories(tmp / "pipe");
        fs::copy_file(HV_FAKE_LAUNCHER, tmp / "bin" / "hv-launcher.exe");
        // Ties the SID in config.json to the uid the launcher will really run under.
        write_text(sim_dir / "accounts.json",
                   R"([{"domain":"KIOSK-PC","user":"kiosk","sid":")" + kiosk_sid + R"(","uid":65534}])");
        // Session 1 is the console and its domain and user match the account above, so the kiosk
        // account counts as logged on.
        write_text(sim_dir / "sessions.json",
                   R"({"console":1,"sessions":[{"id":1,"state":"active","domain":"KIOSK-PC","user":"kiosk"}]})");
        // The paths go into the JSON unescaped, so they must hold no quote or backslash. data_dir
        // is named here but not created, which the second test relies on.
        write_text(agent_dir / "config.json", R"({"kiosk_user_sid":")" + kiosk_sid + R"(","launcher":")" +
                                                  (tmp / "bin" / "hv-launcher.exe").string() + R"(","data_dir":")" +
                                                  data.string() + R"(","server":"wss://fleet.example"})");
    }
    void TearDown() override {
        // Runs before tmp is destroyed, while the sim's record is still readable. When it cannot
        // be loaded there is nothing to kill by.
        auto created = platform::load_created_processes(sim);
        if (created) {
            for (const auto& c : *created) ::kill(static_cast<pid_t>(c.pid), SIGKILL);
        }
    }
    std::unique_ptr<testing::Program> start() {
        // No arguments means the default run; the environment alone points the agent at this
        // test's folders.
        return std::make_unique<testing::Program>(HV_AGENT_BIN, std::vector<std::string>{},
                                                  testing::Env{{"HV_KIOSK_ROOT", root.string()},
                                                               {"HV_SIM_ROOT", sim_dir.string()},
                                                               {"HV_PIPE_DIR", (tmp / "pipe").string()},
                                                               {"HV_LOG", "info"}});
    }
    // One status request on the agent pipe; empty when nobody answers.
    std::string status() const {
        // Fd closes the socket on every return below.
        Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Zeroed, so the path copied into it ends in a NUL.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (tmp / "pipe" / "halvora-kiosk-agent").string();
        std::copy(path.begin(), path.end(), addr.sun_path);
        // An agent that is not listening yet gives an empty answer, so pollers simply ask again.
        if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
        const std::string ask = "{\"kind\":\"status\"}\n";
        if (::write(s.get(), ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) return {};
        std::string answer;
        char buf[4096];
        // Reads until the other end closes, so an answer longer than the buffer is put together
        // from several reads.
        ssize_t n;
        while ((n = ::read(s.get(), buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        return answer;
    }
    std::vector<pid_t> launchers() const {
        std::vector<pid_t> out;
        // The iterator throws when the folder is missing, so callers check that it exists first.
        // The nine characters of "launcher-" are cut off: launcher-4711.txt gives 4711.
        for (const auto& e : fs::directory_iterator(data))
            if (e.path().filename().string().starts_with("launcher-") && e.path().extension() == ".txt")
                out.push_back(std::stoi(e.path().stem().string().substr(9)));
        return out;
    }

    // Declared first because the paths below are built from it in declaration order.
    testing::TempDir tmp;
    fs::path root = tmp / "kiosk";
    fs::path agent_dir = slots::agent_folder(root);
    fs::path sim_dir = tmp / "sim";
    platform::SimRoot sim = platform::SimRoot::at(sim_dir);
    fs::path data = tmp / "data";
};

TEST_F(AgentProgram, LocksDownStartsTheLauncherAndCountsDriftAfterARestart) {
    auto agent = start();
    // The agent records its launcher once it has started it.
    ASSERT_TRUE(eventually([&] { return fs::exists(agent_dir / "launcher-pid.json"); }));
    ASSERT_TRUE(eventually([&] { return fs::exists(data) && launchers().size() == 1; }));
    ASSERT_TRUE(
        eventually([&] { return read_text(agent_dir / "settings.json").find("NoAutoUpdate") != std::string::npos; }));
    // SIGKILL leaves the agent no chance to undo its settings or stop its launcher.
    agent->signal(SIGKILL);
    agent->wait();

    // The original was absent; the value the agent wants is in place.
    const std::string settings = read_text(agent_dir / "settings.json");
    const auto at = settings.find("\"NoAutoUpdate\"");
    ASSERT_NE(at, std::string::npos) << settings;
    // The search starts at the value's name, so a null recorded earlier in the file cannot satisfy
    // it.
    EXPECT_NE(settings.find("\"value\": null", at), std::string::npos) << settings;
    platform::Registry registry(sim);
    auto value = registry.query_value(platform::RegRoot::local_machine, au_key, "NoAutoUpdate");
    ASSERT_TRUE(value) << value.error().text();
    // A DWORD of 1 in little-endian bytes.
    EXPECT_EQ(*value, (platform::RegData{platform::reg_dword, {1, 0, 0, 0}}));

    // The launcher runs as the kiosk account, writes into its data folder and outlives the agent.
    const pid_t launcher = launchers().front();
    EXPECT_NE(read_text(data / ("launcher-" + std::to_string(launcher) + ".txt")).find("uid 65534\n"),
              std::string::npos);
    // Signal 0 sends nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(launcher, 0), 0);

    // Someone sets it back; the next agent puts it right, counts it once and keeps the launcher.
    ASSERT_TRUE(registry.set_value(platform::RegRoot::local_machine, au_key, "NoAutoUpdate",
                                   platform::RegData{platform::reg_dword, {0, 0, 0, 0}}));
    agent = start();
    std::string answer;
    ASSERT_TRUE(eventually([&] {
        answer = status();
        return answer.find("NoAutoUpdate") != std::string::npos;
    })) << answer;
    // The raw string keeps the doubled backslashes of JSON. The closing bracket after the count
    // shows that this is the last entry of the list.
    EXPECT_NE(answer.find(R"(\\AU\\NoAutoUpdate","count":1}])"), std::string::npos) << answer;
    agent->signal(SIGKILL);
    const auto second = agent->wait();
    EXPECT_NE(second.err.find("이미 떠 있는 런처를 지켜본다"), std::string::npos) << second.err;
    // A second start would have left a second record under a new pid.
    EXPECT_EQ(launchers().size(), 1u);
    EXPECT_EQ(registry.query_value(platform::RegRoot::local_machine, au_key, "NoAutoUpdate").value().data,
              (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST_F(AgentProgram, AnUntrustedFolderLeavesOnlyThePipe) {
    // Mode 0777 lets other accounts write to the folder, which the answer reports as the Users
    // group, S-1-5-32-545.
    ASSERT_EQ(::chmod(agent_dir.c_str(), 0777), 0);
    auto agent = start();
    std::string answer;
    ASSERT_TRUE(eventually([&] {
        answer = status();
        return !answer.empty();
    }));
    EXPECT_NE(answer.find(R"("untrusted":")" + agent_dir.string() + " 를 S-1-5-32-545 가 고칠 수 있다\""),
              std::string::npos)
        << answer;
    std::this_thread::sleep_for(2500ms);  // a cycle would have run by now
    agent->signal(SIGKILL);
    const auto outcome = agent->wait();
    std::vector<std::string> lines;
    std::istringstream in(outcome.err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The exact count matters as much as the texts: a settings pass or a launcher start would have
    // logged more.
    ASSERT_EQ(lines.size(), 4u) << outcome.err;
    EXPECT_NE(lines[0].find("hv-agent 0.1.0 (proto v1)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("에이전트가 켜졌다"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("에이전트 폴더를 믿을 수 없다. 아무것도 하지 않는다"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("런처의 요청을 받는 파이프를 열었다"), std::string::npos) << lines[3];
    EXPECT_FALSE(fs::exists(agent_dir / "settings.json"));
    // SetUp never makes this folder, so its absence shows that no launcher was prepared.
    EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace hv::agent
