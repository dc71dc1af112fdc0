// The whole kiosk supervisor chain as it runs on a kiosk PC: the real hv-boot starting the
// real hv-agent, which starts a launcher as the kiosk account on the sim machine. Updates of
// the agent and the launcher go through the agent pipe as the launcher sends them; builds
// that die at start are reverted; power cuts at each step leave a kiosk that boots again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hv/crash_point.hpp"
#include "hv/fd.hpp"
#include "hv/platform/user_process.hpp"
#include "hv/proto/agent_pipe.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"
#include "hv/release/verify.hpp"
#include "hv/slots/files.hpp"
#include "hv/slots/folders.hpp"
#include "hv/testing/files.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/sim_kiosk.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::boot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release::test::version;

using hv::testing::kiosk_sid;
using hv::testing::kiosk_uid;

using hv::testing::read_text;
using hv::testing::write_text;

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// Polls until `done` holds; the limit only guards against a hang.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// One kiosk PC: the program folder with hv-boot, its built-in agent and the installed
// launcher; the kiosk root; the sim machine with the kiosk account at the console; the
// launcher's data folder with four staged releases.
class Pc {
public:
    Pc() {
        ::umask(022);
        ::chmod(tmp_.path().c_str(), 0755);
        fs::create_directories(bin);
        fs::copy_file(HV_BOOT_BIN, bin / "hv-boot");
        fs::copy_file(HV_AGENT_BIN, bin / "hv-agent.exe");
        fs::copy_file(HV_CHAIN_LAUNCHER_BIN, bin / "hv-launcher.exe");
        fs::create_directories(root);
        EXPECT_TRUE(slots::create_hardened_folder(agent_dir));
        fs::create_directories(pipes);
        hv::testing::write_kiosk_at_console(sim_dir, pipes);
        write_text(agent_dir / "config.json", R"({"kiosk_user_sid":")" + kiosk_sid + R"(","launcher":")" +
                                                  (bin / "hv-launcher.exe").string() + R"(","data_dir":")" +
                                                  data.string() + R"(","server":"wss://fleet.example"})");
        // The launcher's own folder, written by the kiosk account; the releases in it are staged
        // as the launcher would have downloaded them.
        fs::create_directories(data);
        EXPECT_EQ(::chown(data.c_str(), kiosk_uid, kiosk_uid), 0);
        stage("agent", "2.0.0", {{"hv-agent.exe", HV_AGENT_BIN}});
        stage("agent", "2.0.1", {{"hv-agent.exe", HV_FAKE_AGENT_BIN}}, {{"script.txt", "exit 1\n"}});
        stage("launcher", "1.2.0", {{"hv-launcher.exe", HV_CHAIN_LAUNCHER_BIN}});
        stage("launcher", "1.2.1", {{"hv-launcher.exe", HV_CHAIN_LAUNCHER_BIN}}, {{"exit-at-start", "1\n"}});
    }
    ~Pc() {
        if (boot_) cut();
        kill_launchers();
    }

    // hv-boot in a console, its output and its agent's appended to one file.
    void start(const hv::testing::Env& extra = {}) {
        hv::testing::Env env{{"HV_SIM_ROOT", sim_dir.string()}, {"HV_PIPE_DIR", pipes.string()}, {"HV_LOG", "info"}};
        env.insert(env.end(), extra.begin(), extra.end());
        boot_ = std::make_unique<hv::testing::Program>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec \"$0\" --console --root \"$1\" >>\"$2\" 2>&1",
                                     (bin / "hv-boot").string(), root.string(), console.string()},
            env);
    }
    // A power cut: hv-boot and its agent at once, and every launcher with them.
    void cut() {
        // The agent goes with hv-boot, but its end signal comes a moment later; power goes
        // for both at once, so the next start must not find the old agent still on its pipe.
        const std::vector<pid_t> agents = children_of(boot_->pid());
        boot_->signal(SIGKILL);
        for (pid_t pid : agents) ::kill(pid, SIGKILL);
        boot_->wait();
        boot_.reset();
        kill_launchers();
        for (pid_t pid : agents) EXPECT_TRUE(eventually([&] { return ended(pid); }, 10s)) << "agent " << pid;
    }
    // hv-boot has ended and waits to be reaped.
    bool boot_ended() const { return ended(boot_->pid()); }

    // The request the running launcher sends next, once.
    void request(std::string_view line) {
        write_text(data / "request.json.partial", std::string(line) + "\n");
        fs::rename(data / "request.json.partial", data / "request.json");
    }

    // The agent's status as anyone on the PC may ask for it.
    std::optional<proto::AgentStatus> status() const {
        Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (pipes / "halvora-kiosk-agent").string();
        std::copy(path.begin(), path.end(), addr.sun_path);
        if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
        const std::string ask = "{\"kind\":\"status\"}\n";
        if (::write(s.get(), ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) return std::nullopt;
        ::shutdown(s.get(), SHUT_WR);
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(s.get(), buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        auto read = proto::read_agent_answer(answer);
        if (!read) return std::nullopt;
        const auto* st = std::get_if<proto::AgentAnswerStatus>(&*read);
        if (!st) return std::nullopt;
        return st->status;
    }

    std::string answers() const { return read_text(data / "answers.log"); }
    std::string output() const { return read_text(console); }
    std::string boot_log() const { return read_text(agent_dir / "logs" / "boot.log"); }
    slots::Slots agent_slots() const {
        auto s = slots::load_agent_slots(agent_dir);
        return s ? *s : slots::Slots{};
    }
    slots::Slots launcher_slots() const {
        auto s = slots::load_slots_with_backup(agent_dir / "launcher-slot.json");
        return s ? *s : slots::Slots{};
    }
    // Launchers that have said they started, in order: "role=... version=... exe=...".
    std::vector<std::string> launcher_starts() const {
        std::vector<std::string> out;
        std::istringstream in(answers());
        for (std::string line; std::getline(in, line);)
            if (auto at = line.find(" started "); at != std::string::npos) out.push_back(line.substr(at + 9));
        return out;
    }
    std::vector<pid_t> launcher_pids() const {
        std::vector<pid_t> out;
        std::istringstream in(answers());
        for (std::string line; std::getline(in, line);)
            if (line.find(" started ") != std::string::npos) out.push_back(std::stoi(line));
        return out;
    }
    bool launcher_alive(pid_t pid) const { return ::kill(pid, 0) == 0; }

    fs::path release_folder(std::string_view component, std::string_view v) const {
        return agent_dir / "releases" / component / v;
    }

private:
    void stage(std::string_view component, const std::string& v, std::vector<std::pair<std::string, fs::path>> programs,
               std::vector<std::pair<std::string, std::string>> texts = {}) {
        const fs::path src = tmp_.path() / "src" / component / v;
        fs::create_directories(src);
        for (const auto& [name, from] : programs) fs::copy_file(from, src / name);
        for (const auto& [name, text] : texts) write_text(src / name, text);
        auto packed = release::pack_release(data / "releases", component, src, version(v), 0, release::test::dev_key());
        ASSERT_TRUE(packed) << packed.error().text();
    }
    static std::vector<pid_t> children_of(pid_t parent) {
        std::vector<pid_t> out;
        std::istringstream in(
            read_text("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"));
        for (pid_t pid; in >> pid;) out.push_back(pid);
        return out;
    }
    // Gone, or a zombie nobody has reaped yet.
    static bool ended(pid_t pid) {
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto end = stat.rfind(')');
        return end == std::string::npos || stat.substr(end + 2, 1) == "Z";
    }
    void kill_launchers() {
        for (pid_t pid : launcher_pids()) ::kill(pid, SIGKILL);
        if (auto created = platform::load_created_processes(sim))
            for (const auto& c : *created) ::kill(static_cast<pid_t>(c.pid), SIGKILL);
    }

    hv::testing::TempDir tmp_;
    std::unique_ptr<hv::testing::Program> boot_;

public:
    const fs::path bin = tmp_.path() / "bin";
    const fs::path root = tmp_.path() / "kiosk";
    const fs::path agent_dir = slots::agent_folder(root);
    const fs::path sim_dir = tmp_.path() / "sim";
    const platform::SimRoot sim = platform::SimRoot::at(sim_dir);
    const fs::path pipes = tmp_.path() / "pipe";
    const fs::path data = tmp_.path() / "data";
    const fs::path console = tmp_.path() / "console.log";
};

// The stored release passes the strict check hv-boot and the agent make before a start.
bool verifies(const fs::path& folder, std::string_view component, const proto::ReleaseVersion& v) {
    auto checked = release::verify_release_tree_strict(folder, *release::trusted_key(), component, v);
    EXPECT_TRUE(checked) << folder << ": " << checked.error().text();
    return checked.has_value();
}

bool is_release(const slots::AppSlot& slot, std::string_view v) {
    const auto* r = std::get_if<slots::AppSlotRelease>(&slot);
    return r && r->version.str() == v;
}

class Chain : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "the launcher is started as the kiosk account"; }
};

TEST_F(Chain, AgentUpdateIsKeptAndOneDyingAtStartIsReverted) {
    Pc pc;
    pc.start();
    ASSERT_TRUE(eventually([&] { return pc.launcher_starts().size() == 1; })) << pc.output();
    const pid_t launcher = pc.launcher_pids().front();

    pc.request(R"({"kind":"try_agent","version":"2.0.0"})");
    ASSERT_TRUE(eventually([&] {
        const auto s = pc.agent_slots();
        return is_release(s.current, "2.0.0") && s.last && s.last->result == slots::TrialResult::Confirmed;
    })) << pc.output()
        << pc.answers() << pc.boot_log();
    auto s = pc.agent_slots();
    EXPECT_EQ(s.previous, slots::AppSlot(slots::AppSlotBundled{}));
    EXPECT_EQ(s.trial, std::nullopt);
    EXPECT_EQ(s.last->version, version("2.0.0"));
    EXPECT_TRUE(verifies(pc.release_folder("agent", "2.0.0"), "agent", version("2.0.0")));
    const std::string log = pc.boot_log();
    EXPECT_EQ(count(log, "시험 요청을 받아들였다 version="), 1u) << log;
    EXPECT_EQ(count(log, "시험 중인 에이전트가 확인했다. 이 버전을 쓴다"), 1u) << log;
    EXPECT_NE(pc.answers().find("sent {\"kind\":\"try_agent\",\"version\":\"2.0.0\"} answer {\"kind\":\"done\""),
              std::string::npos)
        << pc.answers();
    // The trial build itself, now answering as the current one.
    std::optional<proto::AgentStatus> st;
    ASSERT_TRUE(eventually([&] {
        st = pc.status();
        return st && st->role == proto::AgentRole::Current;
    })) << pc.output();
    EXPECT_EQ(st->release, version("2.0.0"));

    pc.request(R"({"kind":"try_agent","version":"2.0.1"})");
    ASSERT_TRUE(eventually([&] {
        const auto s = pc.agent_slots();
        return s.last && s.last->version == version("2.0.1");
    })) << pc.output();
    s = pc.agent_slots();
    EXPECT_EQ(s.last->result, slots::TrialResult::Reverted);
    EXPECT_EQ(s.last->detail, "확인하기 전에 끝났다(exit code: 1)");
    EXPECT_TRUE(is_release(s.current, "2.0.0"));
    EXPECT_EQ(s.trial, std::nullopt);
    ASSERT_TRUE(eventually([&] {
        st = pc.status();
        return st && st->release == version("2.0.0") && st->role == proto::AgentRole::Current &&
               pc.boot_log().find("시험 중인 에이전트가 확인하기 전에 끝났다") != std::string::npos;
    })) << pc.output();

    // The launcher the first agent started ran through both swaps.
    EXPECT_TRUE(pc.launcher_alive(launcher));
    EXPECT_EQ(pc.launcher_starts().size(), 1u) << pc.answers();
}

TEST_F(Chain, LauncherUpdateIsKeptAndOneDyingAtStartIsReverted) {
    Pc pc;
    pc.start();
    ASSERT_TRUE(eventually([&] { return pc.launcher_starts().size() == 1; })) << pc.output();

    pc.request(R"({"kind":"try_launcher","version":"1.2.0"})");
    ASSERT_TRUE(eventually([&] {
        const auto s = pc.launcher_slots();
        return is_release(s.current, "1.2.0") && s.last && s.last->result == slots::TrialResult::Confirmed;
    })) << pc.output()
        << pc.answers();
    EXPECT_EQ(pc.launcher_slots().trial, std::nullopt);
    auto starts = pc.launcher_starts();
    ASSERT_EQ(starts.size(), 2u) << pc.answers();
    EXPECT_TRUE(starts[1].starts_with("role=trial version=1.2.0 exe=" +
                                      (pc.release_folder("launcher", "1.2.0") / "files" / "hv-launcher.exe").string()))
        << starts[1];
    std::optional<proto::AgentStatus> st;
    ASSERT_TRUE(eventually([&] {
        st = pc.status();
        return st && st->launcher && st->launcher->running && is_release(st->launcher->current, "1.2.0");
    })) << pc.output();

    pc.request(R"({"kind":"try_launcher","version":"1.2.1"})");
    ASSERT_TRUE(eventually([&] {
        const auto s = pc.launcher_slots();
        return s.last && s.last->version == version("1.2.1");
    })) << pc.output()
        << pc.answers();
    auto s = pc.launcher_slots();
    EXPECT_EQ(s.last->result, slots::TrialResult::Reverted);
    EXPECT_EQ(s.last->detail, "확인하기 전에 끝났다(exit code: 1)");
    EXPECT_TRUE(is_release(s.current, "1.2.0"));
    // 1.2.0 comes back after the one that died.
    ASSERT_TRUE(eventually([&] {
        const auto starts = pc.launcher_starts();
        return starts.size() >= 4 && starts[2].starts_with("role=trial version=1.2.1") &&
               starts.back().starts_with("role=current version=1.2.0");
    })) << pc.answers();
    EXPECT_EQ(count(pc.output(), "런처 시험 요청을 받았다. 옮겨 적고 확인한다"), 2u) << pc.output();
}

// The installed launcher itself, under an account whose environment is what an installer leaves
// it: nothing there names this build's pipe folder, which the agent hands on.
TEST_F(Chain, TheLauncherReachesTheAgentWithoutItsAccountNamingThePipeFolder) {
    Pc pc;
    fs::copy_file(HV_LAUNCHER_BIN, pc.bin / "hv-launcher.exe", fs::copy_options::overwrite_existing);
    hv::testing::write_kiosk_at_console_with(pc.sim_dir,
                                             {"XDG_DATA_HOME=" + (pc.data / "xdg").string(), "HV_NO_APP=true"});
    pc.start();
    const fs::path log = pc.data / "logs" / "launcher.log";
    EXPECT_TRUE(eventually([&] {
        return read_text(log).find(" INFO hv_launcher::agent: 에이전트가 상태를 답했다") != std::string::npos;
    })) << read_text(log)
        << pc.output();
    EXPECT_EQ(read_text(log).find("에이전트의 파이프가 없다"), std::string::npos) << read_text(log);
}

// What a kiosk must show after any cut: hv-boot, an agent and a launcher back within 10 s,
// slot files that load, only verified releases started, no request taken twice.
void boots_again(Pc& pc, const std::string& what) {
    SCOPED_TRACE(what);
    const std::size_t before = pc.launcher_starts().size();
    pc.start();
    EXPECT_TRUE(eventually([&] { return pc.launcher_starts().size() > before && pc.status().has_value(); }, 10s))
        << pc.output() << pc.answers();
    auto agent = slots::load_agent_slots(pc.agent_dir);
    EXPECT_TRUE(agent) << agent.error().text();
    auto launcher = slots::load_slots_with_backup(pc.agent_dir / "launcher-slot.json");
    EXPECT_TRUE(launcher) << launcher.error().text();
    if (auto st = pc.status(); st && st->release) {
        EXPECT_TRUE(verifies(pc.release_folder("agent", st->release->str()), "agent", *st->release));
    }
    for (const auto& start : pc.launcher_starts()) {
        EXPECT_EQ(start.find(".partial-"), std::string::npos) << start;
        const auto v = start.find("version=");
        const std::string version_text = start.substr(v + 8, start.find(' ', v) - v - 8);
        if (version_text.empty()) continue;
        EXPECT_TRUE(verifies(pc.release_folder("launcher", version_text), "launcher", version(version_text))) << start;
    }
    // A copy cut short is cleared away when the agent starts again, never kept as a release.
    for (const char* component : {"agent", "launcher"}) {
        const fs::path store = pc.agent_dir / "releases" / component;
        if (!fs::exists(store)) continue;
        for (const auto& e : fs::directory_iterator(store))
            EXPECT_FALSE(e.path().filename().string().starts_with(".partial-")) << e.path();
    }
    const std::string out = pc.output();
    // A request taken before a cut and not yet saved is taken up again by the next start, so
    // only the last start's acceptances count; the trial itself starts once in all.
    const std::string boot_log = pc.boot_log();
    const std::size_t last_start = boot_log.rfind("INFO hv_boot: hv-boot ");
    const std::string last_run = last_start == std::string::npos ? boot_log : boot_log.substr(last_start);
    EXPECT_LE(count(last_run, "시험 요청을 받아들였다 version="), 1u) << boot_log;
    EXPECT_LE(count(boot_log, "에이전트를 띄운다 role=trial"), 1u) << boot_log;
    EXPECT_LE(count(out, "에이전트 시험 요청을 받았다. 옮겨 적고 확인한다"), 1u) << out;
    EXPECT_LE(count(out, "런처 시험 요청을 받았다. 옮겨 적고 확인한다"), 1u) << out;
    EXPECT_LE(count(pc.answers(), "sent "), 1u) << pc.answers();
    pc.cut();
}

TEST_F(Chain, PowerCutsAtEveryStepLeaveAKioskThatBoots) {
    if (!crash_points_compiled()) GTEST_SKIP() << "this build has no crash points";
    struct Case {
        const char* point;
        const char* request;  // sent once the first launcher runs; none for points of the start
    } cases[] = {
        {"release-partial-filled", R"({"kind":"try_agent","version":"2.0.0"})"},
        {"agent-try-write", R"({"kind":"try_agent","version":"2.0.0"})"},
        {"release-partial-filled", R"({"kind":"try_launcher","version":"1.2.0"})"},
        {"launcher-slot-write", R"({"kind":"try_launcher","version":"1.2.0"})"},
        {"launcher-pid-write", nullptr},
        {"settings-write", nullptr},
        // hv-boot's own points, reached through the agent's request.
        {"request-taken", R"({"kind":"try_agent","version":"2.0.0"})"},
        {"request-read", R"({"kind":"try_agent","version":"2.0.0"})"},
        {"slot-partial-flushed", R"({"kind":"try_agent","version":"2.0.0"})"},
        {"slot-backup-kept", R"({"kind":"try_agent","version":"2.0.0"})"},
        {"slot-moved-in", R"({"kind":"try_agent","version":"2.0.0"})"},
        {"trial-launch-saved", R"({"kind":"try_agent","version":"2.0.0"})"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.point) + (c.request ? std::string(" ") + c.request : "");
        SCOPED_TRACE(what);
        Pc pc;
        if (c.request) {
            pc.start();
            ASSERT_TRUE(eventually([&] { return pc.launcher_starts().size() == 1; })) << pc.output();
            pc.cut();
            pc.request(c.request);
        }
        pc.start({{"HV_CRASH_AT", c.point}});
        // The agent killed at its point shows as an agent ended by signal 9; hv-boot killed at
        // its own ends the program.
        ASSERT_TRUE(eventually([&] {
            return pc.boot_log().find("exit code: 137") != std::string::npos || pc.boot_ended();
        })) << pc.boot_log()
            << pc.answers() << pc.output();
        pc.cut();
        boots_again(pc, what);
    }
}

TEST_F(Chain, HvBootKilledDuringACopyOrATrialLeavesAKioskThatBoots) {
    struct Case {
        const char* name;
        std::function<bool(Pc&)> step;
        bool may_miss;  // a copy of a few megabytes can end between two looks
    } cases[] = {
        {"during the copy",
         [](Pc& pc) {
             auto st = pc.status();
             return st && st->agent_staging.has_value();
         },
         true},
        {"during the trial", [](Pc& pc) { return pc.agent_slots().trial.has_value(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pc pc;
        pc.start();
        ASSERT_TRUE(eventually([&] { return pc.launcher_starts().size() == 1; })) << pc.output();
        pc.request(R"({"kind":"try_agent","version":"2.0.0"})");
        // Killed at the first look that sees the step, or just after it when it was missed.
        ASSERT_TRUE(eventually([&] { return c.step(pc) || (c.may_miss && pc.agent_slots().last.has_value()); }))
            << pc.output();
        pc.cut();
        boots_again(pc, c.name);
    }
}

}  // namespace
}  // namespace hv::boot
