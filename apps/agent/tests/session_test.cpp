// Programs in the kiosk session: the environment table, the command-line quoting, the start
// as the session's user with its retry, finding a running program, and a real stand-in
// launcher started as another account that outlives its starter.
#include "hv/agent/session.hpp"
#include "hv/release/fixtures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hv/agent/launcher_start.hpp"
#include "hv/fd.hpp"
#include "hv/platform/process.hpp"
#include "hv/platform/process_table.hpp"
#include "hv/platform/sessions.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release::test::read_text;
using release::test::write_text;
using Entries = std::vector<std::string>;

// Each row runs the account's entries through three steps: drop those an override names, append
// the overrides that have a value, then sort by upper-cased name. Windows treats variable names
// without regard to case, so the rows mix cases on purpose.
TEST(EnvironmentBlock, OverridesDropSortAndAppend) {
    struct Case {
        const char* what;
        Entries account;
        // An override without a value removes the name. It does not set it to an empty string.
        std::vector<EnvOverride> overrides;
        Entries want;
    } cases[] = {
        {"a value replaces any case of the name, written under the override's name",
         {"PATH=C:\\Windows", "TEMP=C:\\Temp"},
         {{"Path", "C:\\kiosk"}},
         {"Path=C:\\kiosk", "TEMP=C:\\Temp"}},
        {"no value removes every case of the name and adds nothing",
         {"hv_launcher_version=1.0", "HV_Launcher_Version=2.0", "USERNAME=kiosk"},
         {{"HV_LAUNCHER_VERSION", std::nullopt}},
         {"USERNAME=kiosk"}},
        {"an entry beginning with = sorts by its full name, after digits, before letters",
         {"b=2", "A=1", "=C:=C:\\", "1X=0"},
         {},
         {"1X=0", "=C:=C:\\", "A=1", "b=2"}},
        {"a name sorts before the longer names it begins",
         {"PATHEXT=.COM", "PATH=C:\\"},
         {},
         {"PATH=C:\\", "PATHEXT=.COM"}},
        {"equal names keep their order", {"Path=1", "PATH=2", "path=3"}, {}, {"Path=1", "PATH=2", "path=3"}},
        // é upper-cases to É (U+00C9), which sorts after Z and before ö's capital Ö (U+00D6).
        {"a non-ASCII name sorts by its capital",
         {"\xc3\xb6=1", "Z=2", "\xc3\xa9=3"},
         {},
         {"Z=2", "\xc3\xa9=3", "\xc3\xb6=1"}},
        {"an entry without a further = is all name", {"B", "A=x"}, {{"b", std::nullopt}}, {"A=x"}},
        {"overrides append in their order, then everything sorts",
         {"USERPROFILE=C:\\Users\\kiosk"},
         {{"HV_LAUNCHER_ROLE", "trial"}, {"HV_KIOSK_ROOT", "/var/lib/halvora/kiosk"}},
         {"HV_KIOSK_ROOT=/var/lib/halvora/kiosk", "HV_LAUNCHER_ROLE=trial", "USERPROFILE=C:\\Users\\kiosk"}},
    };
    for (const auto& c : cases) EXPECT_EQ(environment_entries(c.account, c.overrides), c.want) << c.what;
}

// The name ends at the first = after the first character, so the leading = of "=C:=C:\" belongs to
// the name and the result is "=C:". In "path=x=y" the second = is part of the value.
TEST(EnvironmentBlock, EntryNames) {
    EXPECT_EQ(env_entry_name("=C:=C:\\"), "=C:");
    EXPECT_EQ(env_entry_name("path=x=y"), "PATH");
    EXPECT_EQ(env_entry_name("noequals"), "NOEQUALS");
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // \x9f escape.
    EXPECT_EQ(env_entry_name("stra\xc3\x9f"
                             "e=1"),
              "STRASSE");  // one letter becomes two
    EXPECT_EQ(env_entry_name(""), "");
    // Neither entry sorts before the other because only names are compared, not values. This is
    // what lets a stable sort keep equal names in their given order.
    EXPECT_FALSE(env_entry_less("Path=1", "PATH=2"));
    EXPECT_FALSE(env_entry_less("PATH=2", "Path=1"));
}

// Each entry ends in a zero unit and one more ends the block. An empty block still takes two
// zeros, also when the only override removes a name that was not there.
TEST(EnvironmentBlock, Encoding) {
    EXPECT_EQ(encode_environment_block({}), std::u16string(2, u'\0'));
    EXPECT_EQ(encode_environment_block(environment_entries({}, {{"GONE", std::nullopt}})), std::u16string(2, u'\0'));
    // The length is given because the text holds zeros that would cut it short. "A=1" and its zero
    // are 4 units, the second entry is 1 + 1 + 2 since the emoji needs a surrogate pair, and two
    // zeros close it: 10.
    EXPECT_EQ(encode_environment_block({"A=1", "\xea\xb0\x80=\xf0\x9f\x98\x80"}),
              std::u16string(u"A=1\0\uAC00=\U0001F600\0\0", 10));
}

TEST(CommandLine, QuotingTable) {
    struct {
        std::string arg;
        std::string want;
    } cases[] = {
        {"plain", "plain"},
        {"two words", "\"two words\""},
        {"", "\"\""},
        {"C:\\dir\\", "C:\\dir\\"},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"tab\there", "\"tab\there\""},
        {"back\\slash", "back\\slash"},
        {"in \\ middle", "\"in \\ middle\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_argument(c.arg), c.want) << c.arg;
    EXPECT_EQ(
        command_line("C:\\Program Files\\Halvora\\hv-launcher.exe", {"--server", "wss://x", "--data-dir", "C:\\a b"}),
        "\"C:\\Program Files\\Halvora\\hv-launcher.exe\" --server wss://x --data-dir \"C:\\a b\"");
}

// An empty releases value counts as none: the list stays at four arguments, because --releases
// with nothing after it would hand the launcher an empty address.
TEST(LauncherStart, Arguments) {
    Config config;
    config.server = "wss://fleet.example:443";
    config.data_dir = "/var/lib/halvora/launcher";
    const std::vector<std::string> four{"--server", "wss://fleet.example:443", "--data-dir",
                                        "/var/lib/halvora/launcher"};
    EXPECT_EQ(launcher_arguments(config), four);
    config.releases = "";
    EXPECT_EQ(launcher_arguments(config), four);
    config.releases = "https://releases.example/kiosk";
    auto six = four;
    six.insert(six.end(), {"--releases", "https://releases.example/kiosk"});
    EXPECT_EQ(launcher_arguments(config), six);
}

// The result has five entries in a fixed order, which the index checks below rely on. Settings
// that are empty or off become removals, so that the launcher cannot pick up the account's own
// value for them.
TEST(LauncherStart, EnvironmentTakesOutRatherThanEmpties) {
    ::unsetenv("HV_PIPE_DIR");
    Config config;
    config.launcher = "/opt/halvora/kiosk/hv-launcher.exe";
    config.iot_api = "";
    config.windowed = false;
    auto env = launcher_environment(config, "/srv/root");
    const std::vector<EnvOverride> want{{"HV_IOT_API", std::nullopt},
                                        {"HV_KIOSK_WINDOWED", std::nullopt},
                                        {"HV_KIOSK_ROOT", "/srv/root"},
                                        {"HV_KIOSK_INSTALL_DIR", "/opt/halvora/kiosk"},
                                        {"HV_PIPE_DIR", std::nullopt}};
    EXPECT_EQ(env, want);
    // Taken out even when the kiosk account's own environment sets them.
    EXPECT_EQ(environment_entries({"hv_iot_api=lan", "HV_KIOSK_WINDOWED=1", "HV_PIPE_DIR=/elsewhere"}, env),
              (Entries{"HV_KIOSK_INSTALL_DIR=/opt/halvora/kiosk", "HV_KIOSK_ROOT=/srv/root"}));

    config.iot_api = "http://10.0.0.5:8080";
    config.windowed = true;
    // A bare file name has no parent folder, so there is no install folder to pass on and the
    // variable is removed.
    config.launcher = "hv-launcher.exe";
    env = launcher_environment(config, "/srv/root");
    EXPECT_EQ(env[0], (EnvOverride{"HV_IOT_API", "http://10.0.0.5:8080"}));
    EXPECT_EQ(env[1], (EnvOverride{"HV_KIOSK_WINDOWED", "1"}));
    EXPECT_EQ(env[3], (EnvOverride{"HV_KIOSK_INSTALL_DIR", std::nullopt}));
}

TEST(LauncherStart, TheAgentsPipeFolderGoesOverTheAccounts) {
    Config config;
    config.launcher = "/opt/halvora/kiosk/hv-launcher.exe";
    ::setenv("HV_PIPE_DIR", "/srv/pipes", 1);
    // The agent's own HV_PIPE_DIR is read during this call. The test removes the variable straight
    // afterwards, ahead of the ASSERT, so a failure cannot leave it set for later tests.
    auto env = launcher_environment(config, "/srv/root");
    ::unsetenv("HV_PIPE_DIR");
    ASSERT_EQ(env.size(), 5u);
    EXPECT_EQ(env[4], (EnvOverride{"HV_PIPE_DIR", "/srv/pipes"}));
    EXPECT_EQ(environment_entries({"HV_PIPE_DIR=/elsewhere", "HOME=/home/kiosk"}, env),
              (Entries{"HOME=/home/kiosk", "HV_KIOSK_INSTALL_DIR=/opt/halvora/kiosk", "HV_KIOSK_ROOT=/srv/root",
                       "HV_PIPE_DIR=/srv/pipes"}));
}

TEST(ProcessPathKey, FoldsCaseDotsAndVerbatim) {
    EXPECT_EQ(process_path_key("/Opt/Halvora/./HV-Launcher.EXE"), "/opt/halvora/hv-launcher.exe");
    EXPECT_EQ(process_path_key("/opt/x/../halvora/hv-launcher.exe"), "/opt/halvora/hv-launcher.exe");
    EXPECT_EQ(process_path_key("\\\\?\\/opt/halvora/hv-launcher.exe"), "/opt/halvora/hv-launcher.exe");
    EXPECT_EQ(process_path_key(""), std::nullopt);
    const auto cwd = fs::current_path().string();
    EXPECT_EQ(process_path_key("rel/a"), process_path_key(cwd + "/rel/a"));
}

// A sim root with the kiosk account logged on in session 1 as uid 65534, and a copy of the
// stand-in launcher that account may run.
class SessionSpawn : public ::testing::Test {
protected:
    // The launcher runs as uid 65534, not as the owner of these folders. It needs to pass through
    // the temp folder to reach its program and to write its record into data, hence the two wider
    // modes.
    void SetUp() override {
        ::chmod(tmp.path().c_str(), 0755);
        fs::create_directories(sim_dir);
        fs::create_directories(bin);
        fs::create_directories(data);
        ::chmod(data.c_str(), 0777);
        fs::copy_file(HV_FAKE_LAUNCHER, launcher);
        // The account's environment is chosen to exercise the merge: "Path" gets replaced,
        // "hv_iot_api" gets removed despite its lower case, and USERNAME should pass through
        // untouched.
        write_text(sim_dir / "accounts.json",
                   R"([{"domain":"KIOSK-PC","user":"kiosk","sid":")" + kiosk_sid +
                       R"(","uid":65534,"environment":["Path=/usr/bin","hv_iot_api=stale","USERNAME=kiosk"]}])");
        // Session 0 is listed but has no user, which is one of the two ways a session can lack a
        // token in the tests below.
        write_text(sim_dir / "sessions.json", R"({"console":1,"sessions":[{"id":0,"state":"disconnected"},)"
                                              R"({"id":1,"state":"active","domain":"KIOSK-PC","user":"kiosk"}]})");
    }
    // Only pids that a test has put into started are killed, so a test should add the pid as soon
    // as it has one.
    void TearDown() override {
        for (pid_t pid : started) ::kill(pid, SIGKILL);
    }

    fs::path record_of(pid_t pid) const { return data / ("launcher-" + std::to_string(pid) + ".txt"); }
    // Polls up to 2000 times at 5 ms, about 10 s, then reads the path whether or not the file has
    // come.
    std::string wait_record(pid_t pid) const {
        for (int i = 0; i < 2000 && !fs::exists(record_of(pid)); ++i) std::this_thread::sleep_for(5ms);
        return read_text(record_of(pid));
    }

    testing::TempDir tmp;
    fs::path sim_dir = tmp / "sim";
    platform::SimRoot sim = platform::SimRoot::at(sim_dir);
    fs::path bin = tmp / "bin";
    fs::path launcher = bin / "hv-launcher.exe";
    fs::path data = tmp / "data";
    std::string kiosk_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
    std::vector<pid_t> started;
};

TEST_F(SessionSpawn, StartsAsTheSessionsUserWithItsBlock) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting as another account needs root";
    const std::vector<std::string> args{"--server", "wss://fleet.example", "--data-dir", data.string()};
    // The override names differ in case from the account's entries, so the record below should
    // show one PATH, no HV_IOT_API and the account's USERNAME.
    auto started_process =
        spawn_as_session_user(sim, 1, launcher, args,
                              {{"HV_IOT_API", std::nullopt}, {"HV_LAUNCHER_ROLE", "bundled"}, {"PATH", "/bin"}}, data);
    ASSERT_TRUE(started_process) << started_process.error().text();
    const pid_t pid = started_process->pid();
    started.push_back(pid);
    // The record is what the launched program saw itself: working folder, uid, arguments in order,
    // and environment. It checks the real outcome, not just what was requested.
    EXPECT_EQ(wait_record(pid), "cwd " + data.string() + "\nuid 65534\narg --server\narg wss://fleet.example\n" +
                                    "arg --data-dir\narg " + data.string() +
                                    "\nenv HV_LAUNCHER_ROLE=bundled\nenv PATH=/bin\nenv USERNAME=kiosk\n");
    // On this machine the session is a number the sim keeps for the pid, so it has to be recorded
    // at the start for later lookups to find the process.
    EXPECT_EQ(platform::process_session(sim, pid), 1u);
    auto created = platform::load_created_processes(sim);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->size(), 1u);
    // These are the flags of the first attempt. Had the retry been used, the record would show
    // 0x8000400.
    EXPECT_EQ((*created)[0].flags, 0x9000400u);
    EXPECT_EQ((*created)[0].desktop, "winsta0\\default");
    // The program is quoted although its path needs no quotes: the data path lies under the same
    // temp folder and stays bare.
    EXPECT_EQ((*created)[0].command_line,
              "\"" + launcher.string() + "\" --server wss://fleet.example --data-dir " + data.string());
    // Its own session, so the starter's terminal and process group do not reach it.
    auto entry = platform::find_process(pid);
    ASSERT_TRUE(entry);
    // A process that leads its own session has a session id equal to its pid.
    EXPECT_EQ(entry->session, static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(started_process->terminate());
    // An end by signal reads as 128 plus the signal number, so SIGKILL gives 128 + 9 = 137.
    EXPECT_EQ(started_process->poll().value(), 128u + SIGKILL);
}

// The first fault matches only the flags 0x9000400, so the second try, without the 0x1000000
// breakaway bit, goes through as 0x8000400. The second has no key and stops both tries. The third
// returns code 87 for the first flags only: a retry would have succeeded, so the failure shows
// that only code 5 is retried.
TEST_F(SessionSpawn, AccessDeniedIsRetriedOnceWithoutBreakaway) {
    struct {
        std::string faults;
        bool starts;
        std::vector<std::uint32_t> flags;
    } cases[] = {
        {R"([{"op":"CreateProcessAsUser","key":"0x9000400","code":5}])", true, {0x8000400}},
        {R"([{"op":"CreateProcessAsUser","code":5}])", false, {}},
        {R"([{"op":"CreateProcessAsUser","key":"0x9000400","code":87}])", false, {}},
    };
    for (const auto& c : cases) {
        write_text(sim_dir / "faults.json", c.faults);
        // The file lists every process the sim has created, so it is removed to let each row see
        // its own starts only.
        fs::remove(sim_dir / platform::created_processes_file_name);
        auto p = spawn_as_session_user(sim, 1, launcher, {}, {}, data);
        EXPECT_EQ(p.has_value(), c.starts) << c.faults;
        if (p) started.push_back(p->pid());
        if (!p && c.faults.find("87") != std::string::npos) {
            EXPECT_EQ(platform::windows_code(p.error()), 87u);
        } else if (!p) {
            EXPECT_EQ(p.error().text(), "Access is denied. (os error 5)");
        }
        std::vector<std::uint32_t> flags;
        // After a failed start there is no file, and the rows that expect no flags rely on that
        // loading as an empty list.
        const auto created = platform::load_created_processes(sim).value();
        for (const auto& r : created) flags.push_back(r.flags);
        EXPECT_EQ(flags, c.flags) << c.faults;
    }
}

// Session 0 exists without a user and session 7 does not exist, yet both give the same no-token
// error. A failing environment block stops the start too, with its code 1314 passed on unchanged,
// and no process is recorded in any of these cases.
TEST_F(SessionSpawn, NoUserInTheSessionStartsNothing) {
    for (std::uint32_t session : {0u, 7u}) {
        auto p = spawn_as_session_user(sim, session, launcher, {}, {}, data);
        ASSERT_FALSE(p);
        EXPECT_EQ(platform::windows_code(p.error()), platform::error_no_token);
    }
    write_text(sim_dir / "faults.json", R"([{"op":"CreateEnvironmentBlock","code":1314}])");
    auto p = spawn_as_session_user(sim, 1, launcher, {}, {}, data);
    ASSERT_FALSE(p);
    EXPECT_EQ(platform::windows_code(p.error()), 1314u);
    EXPECT_FALSE(fs::exists(sim_dir / platform::created_processes_file_name));
}

TEST_F(SessionSpawn, OutlivesItsStarter) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting as another account needs root";
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    // The forked child must not return into the test runner, or the remaining tests would run
    // twice. It reports the pid and then waits to be killed, so that the launcher's parent is
    // alive until the test decides otherwise.
    if (starter == 0) {
        auto p = spawn_as_session_user(sim, 1, launcher, {}, {}, data);
        // A failed start travels as -1, which the ASSERT_GT in the parent turns into a test
        // failure.
        const pid_t pid = p ? p->pid() : -1;
        [[maybe_unused]] auto n = ::write(ends[1], &pid, sizeof pid);
        for (;;) ::pause();
    }
    ::close(ends[1]);
    pid_t pid = -1;
    // The parent has closed its own write end, so if the starter dies before writing, the read
    // returns 0 and the ASSERT fails instead of the test hanging.
    ASSERT_EQ(::read(ends[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(ends[0]);
    ASSERT_GT(pid, 0);
    started.push_back(pid);
    // Waiting for the record makes sure the launcher is really running before its starter is
    // killed. Otherwise the test might kill the starter halfway through the start.
    wait_record(pid);
    ::kill(starter, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    // Gives the launcher time to go down if the death of its starter were to take it along.
    std::this_thread::sleep_for(100ms);
    // Still running, not a zombie waiting for its reaper.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    ASSERT_FALSE(stat.empty());
    // The program name stands in parentheses and may itself hold spaces or a ")", so the search is
    // for the last one. The state letter comes after it and a space, as in "(hv-launcher.exe) S".
    const char state = stat[stat.rfind(')') + 2];
    EXPECT_NE(state, 'Z');
    EXPECT_NE(state, 'X');
}

TEST_F(SessionSpawn, ListProcessesFindsExactlyThatProgramInThatSession) {
    // Two instances of one program, one per session, and a program of the same name elsewhere.
    fs::create_directories(tmp / "other");
    fs::copy_file(HV_FAKE_LAUNCHER, tmp / "other" / "hv-launcher.exe");
    // These run as direct children of the test under its own account, so no root is needed. Only
    // the session number is assigned afterwards, through the sim.
    auto run = [&](const fs::path& program, std::uint32_t session) {
        platform::Launch l;
        l.program = program;
        l.cwd = data;
        auto p = platform::start_process(l);
        EXPECT_TRUE(p);
        EXPECT_TRUE(platform::set_process_session(sim, p->pid(), session));
        return std::move(*p);
    };
    // The program of the same name in another folder is put into session 1 as well, so a match on
    // name and session alone could return the wrong process.
    auto other_folder = run(tmp / "other" / "hv-launcher.exe", 1);
    auto in_two = run(launcher, 2);
    auto in_one = run(launcher, 1);

    auto found = list_processes(sim, launcher, 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid(), in_one.pid());
    found = list_processes(sim, launcher, 2);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid(), in_two.pid());
    EXPECT_FALSE(list_processes(sim, launcher, 3));
    // The path has to match in full: leaving off ".exe" finds nothing, although the rest is the
    // same.
    EXPECT_FALSE(list_processes(sim, bin / "hv-launcher", 1));

    // Letter case, a single-dot part and the verbatim form name the same program.
    std::string upper = launcher.string();
    // toupper is undefined for negative values, which plain char can hold for non-ASCII bytes in a
    // path, hence the cast.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& form : {upper, (bin / "." / "hv-launcher.exe").string(), "\\\\?\\" + launcher.string()}) {
        found = list_processes(sim, form, 1);
        ASSERT_TRUE(found) << form;
        EXPECT_EQ(found->pid(), in_one.pid()) << form;
    }

    // Its end shows through the handle; a process not our child reads as code 0.
    auto watch = list_processes(sim, launcher, 1);
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->poll().value(), std::nullopt);
    in_one.terminate();
    EXPECT_EQ(watch->wait().value(), 0u);
    EXPECT_FALSE(list_processes(sim, launcher, 1));
}

// The expected path is made canonical because the temp folder may be reached through a symbolic
// link, while the path taken from the open handle is the resolved one. A bad descriptor gives an
// error with the agent's own text in front.
TEST(FinalPath, OfAnOpenFolder) {
    testing::TempDir tmp;
    Fd fd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(final_path_of_handle(fd.get()).value(), fs::canonical(tmp.path()).string());
    auto bad = final_path_of_handle(-1);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("실제 경로를 알아내지 못했다: ")) << bad.error().text();
}

}  // namespace
}  // namespace hv::agent
