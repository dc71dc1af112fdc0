// The launcher seat on a hand-moved clock with real stand-in launchers started as the kiosk
// account (uid 65534): back-off, trials, take-over, other builds, leaving the console.
#include "hv/agent/seat.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "hv/platform/process.hpp"
#include "hv/platform/sessions.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/pack.hpp"
#include "hv/slots/files.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/log_capture.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release::test::dev_key;
using release::test::read_text;
using release::test::TempDir;
using release::test::version;
using release::test::write_text;
using seat_phase::Running;
using seat_phase::Waiting;

// Drives supervise_launcher_seat one call at a time and checks the phase it returns, the shared
// seat, the log lines and the real processes it starts. step() feeds the last phase back in, so
// phase and quick carry the history between calls, while context.seat holds the slots and the
// launcher's pid. Time moves only when a test advances steady, but processes end in real time; a
// test therefore calls wait_end before the step that should notice an exit. load_seat builds a new
// seat from disk, which together with an Idle phase stands for a restarted agent.
const std::string kiosk_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Blocks until the process has ended (a zombie counts), whoever its parent is.
void wait_end(pid_t pid) {
    // waitpid works only for children, while a pidfd works for any process and becomes readable
    // when it ends. A failed open is taken as already ended; the poll gives up after 10 s.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return;
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    ::poll(&p, 1, 10'000);
    ::close(static_cast<int>(fd));
}

bool alive(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The program name in parentheses may itself contain spaces or brackets, so the state letter
    // is found from the last ')'. In "123 (hv-launcher) S 1" it is the S two characters further
    // on.
    const char state = stat[stat.rfind(')') + 2];
    return state != 'Z' && state != 'X';
}

class SeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starting a process as uid 65534 needs root; a failed ASSERT here also keeps the test
        // body from running.
        ASSERT_EQ(::geteuid(), 0u) << "the launcher is started as another account";
        ::umask(022);
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(sim_dir);
        fs::create_directories(dir / "bin");
        fs::copy_file(HV_FAKE_LAUNCHER, installed);
        write_text(sim_dir / "accounts.json",
                   R"([{"domain":"KIOSK-PC","user":"kiosk","sid":")" + kiosk_sid + R"(","uid":65534}])");
        // The same user has two sessions and only session 1 is the console; session 2 serves the
        // test of a launcher that must be left alone.
        write_text(sim_dir / "sessions.json",
                   R"({"console":1,"sessions":[{"id":1,"state":"active","domain":"KIOSK-PC","user":"kiosk"},)"
                   R"({"id":2,"state":"active","domain":"KIOSK-PC","user":"kiosk"}]})");
        fs::create_directories(agent_dir);
        ::setenv("HV_KIOSK_ROOT", (dir / "kiosk").c_str(), 1);
        config.kiosk_user_sid = kiosk_sid;
        config.launcher = installed.string();
        config.data_dir = data.string();
        config.server = "wss://fleet.example";
        // Last, because it reads the config filled in just above.
        load_seat();
    }
    void TearDown() override {
        auto created = platform::load_created_processes(sim);
        if (created) {
            for (const auto& c : *created) ::kill(static_cast<pid_t>(c.pid), SIGKILL);
        }
        // Processes started by run_by_hand are tracked here, since they do not come from the
        // agent's own starts.
        for (pid_t pid : others) ::kill(pid, SIGKILL);
        ::unsetenv("HV_KIOSK_ROOT");
    }

    // As the agent reads its seat at start.
    void load_seat() {
        // The public half of the key that store() signs with, so that the stored releases verify.
        std::optional<release::ReleaseKey> key = release::ReleaseKey{};
        std::copy(dev_key().public_key.begin(), dev_key().public_key.end(), key->begin());
        // A new seat object, so nothing the old one remembered about a running launcher carries
        // over.
        context.seat = std::make_shared<SharedLauncherSeat>(
            load_launcher_slots(agent_dir, config, key, std::nullopt, std::nullopt));
        context.config = config;
        context.sim = sim;
        // Pointers to the fixture's clocks: a test that advances them moves the time the seat
        // sees.
        context.clock = &steady;
        context.wall = &wall;
    }
    // A signed launcher release whose program is the stand-in.
    void store(std::string_view v) {
        const fs::path src = dir / "src" / v;
        fs::create_directories(src);
        fs::copy_file(HV_FAKE_LAUNCHER, src / "hv-launcher.exe");
        ASSERT_TRUE(release::pack_release(agent_dir / "releases", "launcher", src, version(v), 0, dev_key()));
        ::chmod((launcher_release_folder(agent_dir, version(v)) / "files" / "hv-launcher.exe").c_str(), 0755);
    }
    void slots(const Slots& s) {
        // The slots are written first and then read back, as a starting agent would find them.
        ASSERT_TRUE(slots::write_json_atomic(launcher_slot_path(agent_dir), s));
        load_seat();
    }
    // 1.0 the current launcher, 2.0 on trial, both stored.
    void on_trial() {
        store("1.0");
        store("2.0");
        slots({.current = AppSlot(slots::AppSlotRelease{version("1.0")}), .trial = slots::Trial{version("2.0"), 0}});
    }
    void quick_exits_with(int code) {
        ASSERT_TRUE(create_owned_folder(data, std::pair<uid_t, gid_t>{65534, 65534}));
        write_text(data / "exit-code", std::to_string(code));
    }

    void step(bool at_console = true) {
        // The old phase is moved in and replaced by the result. A nullopt user means that the
        // kiosk account is not at the console.
        phase =
            supervise_launcher_seat(std::move(phase), at_console ? std::optional(kiosk) : std::nullopt, context, quick);
    }
    pid_t running_pid() const {
        const auto* r = std::get_if<Running>(&phase);
        // 0 stands for any phase other than Running; tests assert a positive pid before they pass
        // it to kill, where 0 would mean the whole process group.
        return r ? static_cast<pid_t>(r->pid) : 0;
    }
    std::string record(pid_t pid) const {
        const fs::path p = data / ("launcher-" + std::to_string(pid) + ".txt");
        // The launcher writes its record some time after it was started, so this waits up to 2000
        // rounds of 5 ms, about 10 s. Calling it also makes sure that the launcher is really up.
        for (int i = 0; i < 2000 && !fs::exists(p); ++i) std::this_thread::sleep_for(5ms);
        return read_text(p);
    }
    // A process of the program in the session, as if the kiosk account had started it.
    pid_t run_by_hand(const fs::path& program, std::uint32_t session) {
        platform::Launch l;
        l.program = program;
        l.cwd = dir.path();
        auto p = platform::start_process(l);
        EXPECT_TRUE(p);
        // The sim takes the session from this entry, so the same program can be placed at the
        // console or elsewhere.
        EXPECT_TRUE(platform::set_process_session(sim, p->pid(), session));
        hand_started.push_back(std::move(*p));
        others.push_back(hand_started.back().pid());
        return others.back();
    }

    // Comes before the paths below, which are built from it in declaration order.
    TempDir dir;
    fs::path sim_dir = dir / "sim";
    platform::SimRoot sim = platform::SimRoot::at(sim_dir);
    fs::path installed = dir / "bin" / "hv-launcher.exe";
    fs::path agent_dir = dir / "kiosk" / "agent";
    fs::path data = dir / "launcher-data";
    Config config;
    testing::ManualSteadyClock steady;
    testing::ManualClock wall;
    SeatContext context;
    SeatPhase phase;
    std::uint32_t quick = 0;
    ConsoleUser kiosk{kiosk_sid, "KIOSK-PC\\kiosk", 1};
    std::vector<pid_t> others;
    std::vector<platform::Process> hand_started;
    // Captures for the whole test, so counts include the lines of earlier steps.
    testing::LogCapture logs;
};

TEST_F(SeatTest, StartsTheLauncherAsTheKioskAccountInItsDataFolder) {
    step();
    const pid_t pid = running_pid();
    ASSERT_GT(pid, 0);
    const std::string rec = record(pid);
    EXPECT_NE(rec.find("uid 65534\n"), std::string::npos) << rec;
    // Matched as one string, which fixes the order of the arguments as well as their values.
    EXPECT_NE(rec.find("arg --server\narg wss://fleet.example\narg --data-dir\narg " + data.string() + "\n"),
              std::string::npos)
        << rec;
    EXPECT_NE(rec.find("env HV_LAUNCHER_ROLE=current\n"), std::string::npos) << rec;  // the installed one as current
    // The installed launcher is no stored release, so it has no version to be told.
    EXPECT_EQ(rec.find("HV_LAUNCHER_VERSION"), std::string::npos) << rec;
    EXPECT_NE(rec.find("env HV_KIOSK_ROOT=" + (dir / "kiosk").string() + "\n"), std::string::npos) << rec;
    // The folder the agent made belongs to the account that writes there.
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(context.seat->lock()->launcher_process->pid, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(logs.count("키오스크 계정으로 런처를 띄웠다"), 1u);
    step();
    EXPECT_EQ(running_pid(), pid);  // watched, not started again
}

TEST_F(SeatTest, TheKioskRootIsReadAnewAtEveryStart) {
    step();
    const pid_t first = running_pid();
    ASSERT_GT(first, 0);
    EXPECT_NE(record(first).find("env HV_KIOSK_ROOT=" + (dir / "kiosk").string() + "\n"), std::string::npos);
    ::setenv("HV_KIOSK_ROOT", "/srv/elsewhere", 1);
    ::kill(first, SIGKILL);
    // Without this the next step could still find the old launcher running.
    wait_end(first);
    step();
    // Advances exactly to the end of the wait, which is already enough for the next start.
    steady.advance(std::get<Waiting>(phase).until - steady.now());
    step();
    const pid_t second = running_pid();
    ASSERT_GT(second, 0);
    EXPECT_NE(record(second).find("env HV_KIOSK_ROOT=/srv/elsewhere\n"), std::string::npos) << record(second);
    step();
    EXPECT_EQ(running_pid(), second);
}

TEST_F(SeatTest, QuickExitsBackOffThenALongRunResets) {
    // From now on the launcher ends with code 3 as soon as it is started.
    quick_exits_with(3);
    for (int i = 0; i < 7; ++i) {
        step();
        const pid_t pid = running_pid();
        ASSERT_GT(pid, 0) << i;
        wait_end(pid);
        // A run of 30 s still counts as a quick exit.
        steady.advance(30s);
        step();
        ASSERT_TRUE(std::holds_alternative<Waiting>(phase)) << i;
        if (i == 4) {
            EXPECT_EQ(quick, 5u);  // the fifth exit in a row carries the flag
        }
        steady.advance(std::get<Waiting>(phase).until - steady.now());
    }
    const auto lines = logs.matching("런처가 끝났다. 다시 띄운다");
    ASSERT_EQ(lines.size(), 7u);
    // The wait doubles from 2 s; the sixth would be 64 and is capped at 60.
    const int want[] = {2, 4, 8, 16, 32, 60, 60};
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(lines[i].ends_with("code=3 wait_secs=" + std::to_string(want[i]))) << lines[i];

    fs::remove(data / "exit-code");
    step();
    const pid_t pid = running_pid();
    ASSERT_GT(pid, 0);
    record(pid);
    // After 600 s the run no longer counts as quick: the exit below sets the count back to 0 and
    // the wait back to 2 s.
    steady.advance(600s);
    step();
    EXPECT_EQ(running_pid(), pid);
    ::kill(pid, SIGKILL);
    wait_end(pid);
    step();
    // 137 is 128 plus 9, the number of SIGKILL.
    EXPECT_TRUE(logs.matching("런처가 끝났다. 다시 띄운다").back().ends_with("code=137 wait_secs=2"));
    EXPECT_EQ(quick, 0u);
}

TEST_F(SeatTest, ATrialThatEndsBeforeConfirmingIsRevertedAndRestartedAtOnce) {
    on_trial();
    quick_exits_with(4);
    step();
    const pid_t trial = running_pid();
    ASSERT_GT(trial, 0);
    const std::string rec = record(trial);
    EXPECT_NE(rec.find("env HV_LAUNCHER_ROLE=trial\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("env HV_LAUNCHER_VERSION=2.0\n"), std::string::npos) << rec;
    wait_end(trial);
    steady.advance(5s);
    step();
    // An ordinary first exit waits 2 s. A reverted trial waits 0, because another launcher takes
    // its place.
    EXPECT_TRUE(logs.matching("런처가 끝났다. 다시 띄운다").back().ends_with("code=4 wait_secs=0"));
    EXPECT_EQ(context.seat->lock()->slots.trial, std::nullopt);
    EXPECT_EQ(context.seat->lock()->slots.last->result, proto::TrialResult::Reverted);
    // Otherwise the current launcher would end at once just like the trial.
    fs::remove(data / "exit-code");
    // The clock is not advanced, which proves the restart needs no wait.
    step();
    const pid_t current = running_pid();
    ASSERT_GT(current, 0);
    EXPECT_NE(record(current).find("env HV_LAUNCHER_ROLE=current\n"), std::string::npos);
}

TEST_F(SeatTest, ATrialStillRunningAtItsDeadlineIsRevertedAndTerminated) {
    on_trial();
    step();
    const pid_t trial = running_pid();
    ASSERT_GT(trial, 0);
    record(trial);
    // One second short of the ten minutes the trial stays; at 600 s exactly it is reverted.
    steady.advance(599s);
    step();
    EXPECT_EQ(running_pid(), trial);
    steady.advance(1s);
    step();
    EXPECT_TRUE(std::holds_alternative<Waiting>(phase));
    EXPECT_EQ(logs.count("시험으로 띄운 런처를 되돌린다 version=2.0 why=\"10분 안에 확인하지 않았다\""), 1u);
    EXPECT_FALSE(alive(trial));
    // Starts 1.0 without moving the clock, as the revert sets no back-off.
    step();
    const pid_t current = running_pid();
    ASSERT_GT(current, 0);
    EXPECT_NE(record(current).find("env HV_LAUNCHER_ROLE=current\nenv HV_LAUNCHER_VERSION=1.0\n"), std::string::npos);
}

TEST_F(SeatTest, AfterARestartItsOwnLauncherIsTakenOverAndAForeignOneTerminated) {
    step();
    const pid_t first = running_pid();
    ASSERT_GT(first, 0);
    record(first);
    phase = seat_phase::Idle{};  // the agent goes; its handle closes, the launcher stays
    load_seat();
    step();
    EXPECT_EQ(running_pid(), first);
    EXPECT_EQ(logs.count("이미 떠 있는 런처를 지켜본다"), 1u);
    EXPECT_EQ(logs.count("키오스크 계정으로 런처를 띄웠다"), 1u);
    // The seat is a new object after load_seat, so this pid was filled in by the take-over.
    EXPECT_EQ(context.seat->lock()->launcher_process->pid, static_cast<std::uint32_t>(first));

    // One the kiosk account runs itself from the same program is not obeyed.
    phase = seat_phase::Idle{};
    ::kill(first, SIGKILL);
    wait_end(first);
    // Same program and same session as the agent's own launcher; what differs is that the agent
    // did not start it.
    const pid_t foreign = run_by_hand(installed, 1);
    load_seat();
    step();
    EXPECT_EQ(logs.count("에이전트가 띄우지 않은 런처가 떠 있다. 끈다"), 1u);
    EXPECT_FALSE(alive(foreign));
    // A single step both ends the foreign launcher and starts the agent's own, hence two starts in
    // the log.
    EXPECT_NE(running_pid(), foreign);
    EXPECT_GT(running_pid(), 0);
    EXPECT_EQ(logs.count("키오스크 계정으로 런처를 띄웠다"), 2u);
}

TEST_F(SeatTest, AnotherBuildInTheSessionIsTerminatedOneElsewhereLeftAlone) {
    store("1.0");
    slots({.current = AppSlot(slots::AppSlotRelease{version("1.0")})});
    // The seat now expects release 1.0, so the installed program counts as another build.
    const pid_t here = run_by_hand(installed, 1);
    const pid_t elsewhere = run_by_hand(installed, 2);
    step();
    EXPECT_EQ(logs.count("다른 자리의 런처가 떠 있다. 끈다"), 1u);
    EXPECT_FALSE(alive(here));
    // The build is just as wrong here, but session 2 is not the console session.
    EXPECT_TRUE(alive(elsewhere));
    EXPECT_GT(running_pid(), 0);
}

TEST_F(SeatTest, LeavingTheConsoleStopsTheLauncherWithoutRevertingATrial) {
    on_trial();
    step();
    const pid_t trial = running_pid();
    ASSERT_GT(trial, 0);
    step(false);
    EXPECT_TRUE(std::holds_alternative<seat_phase::Idle>(phase));
    EXPECT_EQ(logs.count("키오스크 계정이 로그인해 있지 않다. 런처를 끝낸다"), 1u);
    EXPECT_FALSE(alive(trial));
    auto seat = context.seat->lock();
    // Leaving the console says nothing about the new version, so the trial stays for the next
    // logon.
    EXPECT_TRUE(seat->slots.trial);
    EXPECT_FALSE(seat->running);
    EXPECT_FALSE(seat->launcher_process);
}

TEST_F(SeatTest, PreviewStartsNothing) {
    context.preview = true;
    // Several steps, to show that the message is logged once and not on every call.
    for (int i = 0; i < 3; ++i) step();
    EXPECT_TRUE(std::holds_alternative<seat_phase::Preview>(phase));
    EXPECT_EQ(logs.count("미리보기라 런처를 띄우지 않는다"), 1u);
    // A start through the sim would have left this file.
    EXPECT_FALSE(fs::exists(sim_dir / platform::created_processes_file_name));
}

TEST_F(SeatTest, AFailedStartBacksOffAndEndsATrial) {
    on_trial();
    // Makes the start itself fail, so no process ever exists to end or be watched.
    write_text(sim_dir / "faults.json", R"([{"op":"CreateProcessAsUser","code":87}])");
    step();
    EXPECT_TRUE(std::holds_alternative<Waiting>(phase));
    // Unlike a trial that ran and ended, a failed start keeps the 2 s wait even though the trial
    // is dropped.
    EXPECT_TRUE(logs.matching("런처를 띄우지 못했다").back().ends_with("wait_secs=2"));
    EXPECT_EQ(context.seat->lock()->slots.trial, std::nullopt);
    // A failed start counts towards the back-off like a quick exit.
    EXPECT_EQ(quick, 1u);
}

}  // namespace
}  // namespace hv::agent
