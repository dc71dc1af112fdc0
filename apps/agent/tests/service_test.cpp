// The service loop in-process on hand-moved clocks over the sim: the trial deadline, the
// configuration retries, when settings passes run, preview, and the agent trial confirmation.
#include "hv/agent/service.hpp"
#include "hv/testing/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "hv/platform/registry.hpp"
#include "hv/platform/user_process.hpp"
#include "hv/slots/files.hpp"
#include "hv/slots/folders.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One SID ties the fixture's files together: it appears in accounts.json, in config.json as
// kiosk_user_sid, and as the key under HKU that stands for the account's open hive. Change it in
// one place only and the service no longer matches the session's user to the configured account.
const std::string kiosk_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";

using hv::testing::read_text;
using hv::testing::write_text;

// A null value removes the variable, which differs from setting it to "". The deadline table has a
// row for each.
void set(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// The trial variable wins when it is a whole decimal number above 0 that fits 64 bits, with at
// most one leading plus. Otherwise the deadline is the check time plus 180 s, and the check time
// defaults to 420 s. So check "900" gives 1080, "421" gives 601, and trial "0" with check "0"
// gives 0 + 180 = 180. A number one past the 64-bit maximum falls back to 600 instead of wrapping.
TEST(LauncherTrialDeadline, Table) {
    struct {
        const char* trial;
        const char* check;
        std::uint64_t want;
    } cases[] = {
        {nullptr, nullptr, 600},
        {nullptr, "900", 1080},
        {"+700", nullptr, 700},
        {" 700", nullptr, 600},
        {"700 ", nullptr, 600},
        {"++700", nullptr, 600},
        {"", nullptr, 600},
        {"0", "0", 180},
        {"18446744073709551615", nullptr, 18446744073709551615ull},
        {"18446744073709551616", nullptr, 600},
        {"-5", nullptr, 600},
        {nullptr, "+420", 600},
        {nullptr, "421", 601},
    };
    // Both variables are set or removed for each row, so no row sees the one before it. They
    // belong to the whole process, which is why they are removed again after the loop.
    for (const auto& c : cases) {
        set("HV_AGENT_LAUNCHER_TRIAL_SECS", c.trial);
        set("HV_APPLY_CHECK_SECS", c.check);
        EXPECT_EQ(launcher_trial_deadline(), c.want) << (c.trial ? c.trial : "-") << " " << (c.check ? c.check : "-");
    }
    set("HV_AGENT_LAUNCHER_TRIAL_SECS", nullptr);
    set("HV_APPLY_CHECK_SECS", nullptr);
}

// A test drives the service by calling cycle() and moving the steady clock in between, so
// intervals of minutes take no real time. The seams point at members of this fixture, so a Service
// must not be used after the fixture is gone.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::umask(022);
        // The agent folder has to exist before config() writes into it. A failed ASSERT ends SetUp
        // here, before the rest is prepared.
        ASSERT_TRUE(slots::create_hardened_folder(agent_dir));
        fs::create_directories(sim_dir);
        write_text(sim_dir / "accounts.json",
                   R"([{"domain":"KIOSK-PC","user":"kiosk","sid":")" + kiosk_sid + R"(","uid":65534}])");
        // Nobody at the console: no launcher is started unless a test logs the account on.
        sessions(false);
        config(R"({"kiosk_user_sid":")" + kiosk_sid + R"(","launcher":")" + (tmp / "bin" / "hv-launcher.exe").string() +
               R"(","data_dir":")" + (tmp / "data").string() + R"(","server":"wss://fleet.example"})");
        seams.sim = sim;
        seams.clock = &steady;
        seams.wall = &wall;
        // Nothing really waits: the length is recorded and the hook runs. The push comes first, so
        // inside on_sleep the size of sleeps already counts the current sleep.
        seams.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            if (on_sleep) on_sleep();
        };
        seams.machine.sleep = [](std::chrono::milliseconds) {};
        // Every lookup through this seam finds nothing, so variables on the developer's machine
        // cannot steer the machine code under test.
        seams.machine.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        seams.resync = [] {};
        // No pipe server runs. The flag is still raised, because the trial confirmation requires
        // an open pipe.
        seams.start_pipe = [](AgentPipeContext c) { c.pipe_open->store(true); };
    }
    // Launchers started through the sim are real processes, so they are killed from the sim's own
    // record of created processes. If that record cannot be loaded, nothing is killed.
    void TearDown() override {
        auto created = platform::load_created_processes(sim);
        if (created) {
            for (const auto& c : *created) ::kill(static_cast<pid_t>(c.pid), SIGKILL);
        }
    }
    void config(std::string_view text) { write_text(agent_dir / "config.json", text); }
    // Session 1 is active at the console either way. What changes is whether it names the kiosk
    // user, so false means a console with nobody logged on.
    void sessions(bool kiosk_at_console) {
        write_text(sim_dir / "sessions.json",
                   kiosk_at_console
                       ? R"({"console":1,"sessions":[{"id":1,"state":"active","domain":"KIOSK-PC","user":"kiosk"}]})"
                       : R"({"console":1,"sessions":[{"id":1,"state":"active"}]})");
    }
    // Returns only once the configuration has been read, sleeping between failed reads. Tests then
    // call cycle() themselves.
    Service start(AgentIdentity identity = {}, bool preview = false) {
        return Service::start(root, identity, preview, seams);
    }
    // Lines of a pass: every pass tries the rows the sim cannot satisfy again.
    std::size_t pass_lines() const { return logs.count("바꾸지 못했다: ") + logs.count("바꿀 것: "); }

    // Members are built in this order: the paths and the sim derive from tmp, so tmp has to stay
    // first.
    testing::TempDir tmp;
    fs::path root = tmp / "kiosk";
    fs::path agent_dir = slots::agent_folder(root);
    fs::path sim_dir = tmp / "sim";
    platform::SimRoot sim = platform::SimRoot::at(sim_dir);
    testing::ManualSteadyClock steady;
    testing::ManualClock wall;
    ServiceSeams seams;
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> on_sleep;
    testing::LogCapture logs;
};

// The reads go: fail, sleep, fail, sleep, fail, sleep, succeed. That makes three sleeps of 60 s
// but one error line, since the failure text stays the same.
TEST_F(ServiceTest, AConfigurationFailingThreeTimesWithOneTextLogsOneError) {
    config("{");
    // The hook must be in place before start(), which does not return while the configuration is
    // unreadable. Without the repair at the third sleep the test would loop without end.
    on_sleep = [&] {
        if (sleeps.size() == 3)
            config(R"({"kiosk_user_sid":")" + kiosk_sid + R"(","launcher":"/x","data_dir":"/y","server":"wss://s"})");
    };
    auto service = start();
    EXPECT_FALSE(service.untrusted());
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, 60s)));
    EXPECT_EQ(logs.count("설정을 읽지 못했다. 1분마다 다시 읽는다"), 1u);
    EXPECT_EQ(logs.count("설정을 읽었다"), 1u);
    EXPECT_EQ(logs.count("에이전트가 켜졌다"), 1u);
    EXPECT_EQ(logs.count("에이전트가 켜졌다 role=\"직접 실행\" version=내장 note=\"\" dry_run=false"), 1u);
}

TEST_F(ServiceTest, PassesAtStartAtLogonAndEvery600Seconds) {
    auto service = start();
    service.cycle();
    // The first pass sets the unit of measure. Later checks compare against multiples of this
    // count, which works because each pass tries the same failing rows again.
    const std::size_t per_pass = pass_lines();
    ASSERT_GT(per_pass, 0u);
    // The next timed pass: not 599 s after the last one ended, but 600 s after it.
    steady.advance(599s);
    service.cycle();
    EXPECT_EQ(pass_lines(), per_pass);
    steady.advance(1s);
    service.cycle();
    EXPECT_EQ(pass_lines(), 2 * per_pass);

    // The account logs on; its hive is not there yet: no logon pass until it opens.
    sessions(true);
    // Three steps of 2 s make 6 s since the last pass, far from 600 s, so a timed pass cannot be
    // mistaken for a logon pass.
    for (int i = 0; i < 3; ++i) {
        steady.advance(2s);
        service.cycle();
    }
    EXPECT_EQ(pass_lines(), 2 * per_pass);
    EXPECT_EQ(logs.count("키오스크 계정이 로그인했다. 계정에 거는 설정을 맞춘다"), 0u);
    // Creating the account's key under HKU is how the sim shows that the hive has opened.
    ASSERT_TRUE(platform::Registry(sim).create_key(platform::RegRoot::users, kiosk_sid));
    steady.advance(2s);
    service.cycle();
    EXPECT_EQ(logs.count("키오스크 계정이 로그인했다. 계정에 거는 설정을 맞춘다"), 1u);
    // Only growth is checked, not a multiple of per_pass, since rows of the account may log
    // differently once its hive is open.
    EXPECT_GT(pass_lines(), 2 * per_pass);
    const std::size_t after_logon = pass_lines();
    steady.advance(2s);
    service.cycle();
    // A logon brings one pass: the next cycle, with the account still there, adds no lines.
    EXPECT_EQ(pass_lines(), after_logon);
}

// The session table is kept in memory once it has settled: a logon written over it, at the
// same size, is seen by the next cycle all the same.
TEST_F(ServiceTest, ALogonWrittenOverASettledSessionTableIsSeenAtTheNextCycle) {
    // "guest" and "kiosk" both have five letters, so the two tables have the same length and file
    // size alone cannot reveal the change.
    const auto at_console = [&](std::string_view user) {
        write_text(sim_dir / "sessions.json",
                   R"({"console":1,"sessions":[{"id":1,"state":"active","domain":"KIOSK-PC","user":")" +
                       std::string(user) + "\"}]}");
    };
    at_console("guest");
    // The hive is there from the start, so the user's name in the session table is the one thing
    // that holds back the logon pass.
    ASSERT_TRUE(platform::Registry(sim).create_key(platform::RegRoot::users, kiosk_sid));
    auto service = start();
    service.cycle();
    // This has to be a real sleep: the hand-moved clocks do not age files on disk.
    std::this_thread::sleep_for(1100ms);  // every sim file settled
    steady.advance(2s);
    service.cycle();
    EXPECT_EQ(logs.count("키오스크 계정이 로그인했다. 계정에 거는 설정을 맞춘다"), 0u);
    at_console("kiosk");
    steady.advance(2s);
    service.cycle();
    EXPECT_EQ(logs.count("키오스크 계정이 로그인했다. 계정에 거는 설정을 맞춘다"), 1u);
}

// The preview start comes first because a normal start moves the file away. Afterwards the
// imported copy must hold the same text, byte for byte.
TEST_F(ServiceTest, AnEarlierLockdownsBackupIsTakenOverAtStartButNotInAPreview) {
    const std::string backup =
        R"({"userSid":")" + kiosk_sid +
        R"(","registry":[{"hive":"Machine","path":"SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU",)"
        R"("name":"NoAutoUpdate","existed":false}],"power":null})";
    write_text(agent_dir / "lockdown-backup.json", backup);
    (void)start(AgentIdentity{}, true);
    EXPECT_TRUE(fs::exists(agent_dir / "lockdown-backup.json"));

    (void)start();
    EXPECT_FALSE(fs::exists(agent_dir / "lockdown-backup.json"));
    EXPECT_EQ(read_text(agent_dir / "lockdown-backup.imported.json"), backup);
}

TEST_F(ServiceTest, PreviewStartsNoLauncherAndSaysSoOnce) {
    // The account has to be at the console, or the absence of a launcher would prove nothing about
    // the preview.
    sessions(true);
    auto service = start({}, true);
    for (int i = 0; i < 4; ++i) {
        service.cycle();
        steady.advance(2s);
    }
    EXPECT_EQ(logs.count("미리보기라 런처를 띄우지 않는다"), 1u);
    EXPECT_FALSE(fs::exists(sim_dir / platform::created_processes_file_name));
    EXPECT_FALSE(fs::exists(agent_dir / "settings.json"));
}

// The wait is logged when it begins, not in each cycle. Three cycles give one line, being at the
// console ends that wait, and two cycles after the account has gone add one more.
TEST_F(ServiceTest, TheWaitForTheKioskAccountIsSaidOnceWithWhereTheStandInTablesAre) {
    const std::string waiting =
        "INFO hv_agent::run: 키오스크 계정이 콘솔에 로그인하기를 기다린다. 그때 런처를 띄운다 "
        "kiosk_user=" +
        kiosk_sid;
    auto service = start();
    for (int i = 0; i < 3; ++i) {
        service.cycle();
        steady.advance(2s);
    }
    // This is an ASSERT because front() on an empty list below would be undefined behaviour.
    ASSERT_EQ(logs.count(waiting), 1u);
    const std::string line = logs.matching(waiting).front();
    EXPECT_NE(line.find(" sessions=" + (sim_dir / "sessions.json").string()), std::string::npos) << line;
    EXPECT_NE(line.find(" accounts=" + (sim_dir / "accounts.json").string()), std::string::npos) << line;

    // At the console, then gone again: a new wait, said again.
    sessions(true);
    service.cycle();
    steady.advance(2s);
    EXPECT_EQ(logs.count(waiting), 1u);
    sessions(false);
    for (int i = 0; i < 2; ++i) {
        service.cycle();
        steady.advance(2s);
    }
    EXPECT_EQ(logs.count(waiting), 2u);
}

// Each cycle before the confirmation lacks one condition: the first is the cycle of the first pass
// itself, the second has no request from the launcher yet. Only when both are settled does the
// file appear.
TEST_F(ServiceTest, ATrialAgentConfirmsOnceAfterTheFirstPassWhenTheLauncherAsked) {
    AgentIdentity trial{proto::release_version_from_str("2026.12.01-1").value(), std::nullopt, proto::AgentRole::Trial};
    sessions(true);
    auto service = start(trial);
    const fs::path confirm = agent_dir / slots::confirm_file_name;
    service.cycle();
    EXPECT_FALSE(fs::exists(confirm));  // never in the cycle of the first pass
    steady.advance(2s);
    service.cycle();
    EXPECT_FALSE(fs::exists(confirm));  // the account has a session and the launcher has not asked
    // Set by hand in the shared state, as no pipe runs here that could report the launcher.
    service.shared()->launcher_seen = true;
    steady.advance(2s);
    service.cycle();
    ASSERT_TRUE(fs::exists(confirm));
    // Taking the request also removes the file, so the later check that it is absent shows that
    // the agent did not write it a second time.
    auto confirmed = slots::take_confirm_request(agent_dir);
    ASSERT_TRUE(confirmed && *confirmed);
    EXPECT_EQ((*confirmed)->version.str(), "2026.12.01-1");
    steady.advance(2s);
    service.cycle();
    EXPECT_FALSE(fs::exists(confirm));
    EXPECT_EQ(logs.count("첫 설정 맞추기를 마치고 런처가 다시 붙었다. hv-boot 에 확인을 보냈다"), 1u);
}

// The launcher flag is set and four cycles run, so the role is what keeps the confirmation from
// being written.
TEST_F(ServiceTest, ACurrentAgentNeverConfirms) {
    AgentIdentity current{proto::release_version_from_str("2026.12.01-1").value(), std::nullopt,
                          proto::AgentRole::Current};
    auto service = start(current);
    service.shared()->launcher_seen = true;
    for (int i = 0; i < 4; ++i) {
        service.cycle();
        steady.advance(2s);
    }
    EXPECT_FALSE(fs::exists(agent_dir / slots::confirm_file_name));
}

// The first argument is the preview flag. A closed pipe refuses both modes; once it is open, a
// preview is confirmable at once, while a normal run with the account at the console also needs
// launcher_seen.
TEST_F(ServiceTest, ConfirmableRule) {
    auto shared = new_agent_shared(agent_dir, {}, std::nullopt);
    sessions(true);
    EXPECT_FALSE(agent_trial_confirmable(false, *shared, kiosk_sid, sim));
    EXPECT_FALSE(agent_trial_confirmable(true, *shared, kiosk_sid, sim));
    shared->pipe_open->store(true);
    EXPECT_TRUE(agent_trial_confirmable(true, *shared, kiosk_sid, sim));  // preview: the pipe alone
    EXPECT_FALSE(agent_trial_confirmable(false, *shared, kiosk_sid, sim));
    shared->launcher_seen = true;
    EXPECT_TRUE(agent_trial_confirmable(false, *shared, kiosk_sid, sim));
}

}  // namespace
}  // namespace hv::agent
