// hv-agent as hv-boot and administrators start it: the command line, exit codes, the HV_LOG
// filter and the form of its log lines.
#include "hv/agent/main.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hv/log.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::agent {
namespace {

using hv::testing::Env;
namespace fs = std::filesystem;

// Without a line feed find returns npos, and substr then gives the whole text, so a log cut short
// still yields its only line.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The parsed command, or the exit code the parser ended with.
std::variant<std::optional<AgentCommand>, int> parse(std::vector<std::string> args) {
    // The copy in args takes the program name as argv[0]. It must be complete before the loop
    // below collects c_str pointers, since a later insert could move the strings and leave those
    // pointers dangling.
    args.insert(args.begin(), "hv-agent");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    // An int means that parsing itself settles the run: 0 after help or version, 2 after a usage
    // error. Otherwise the command is returned, and an empty optional stands for a start without a
    // subcommand.
    if (auto* code = std::get_if<int>(&parsed)) return *code;
    return std::get<Args>(parsed).command;
}

// Well formed, 32 hex digits in both cases, so a test that leaves out another option fails for
// that option and not for the pipe text.
const std::string pipe_id = "0123456789abcdef0123456789ABCDEF";

// Options may come in any order and as "--config x" or "--config=x", but an empty value, a missing
// value, a repeated --pipe or an option of another subcommand ends in 2.
TEST(CommandLine, CommandsAndExitCodes) {
    using Parsed = std::variant<std::optional<AgentCommand>, int>;
    // The RestoreCommand flags are positional: dry_run, force, json. So "--json" alone gives
    // {false, false, true}, and "--force --dry-run" gives {true, true, false}. Reordering the
    // struct's members would silently change what these rows mean.
    struct {
        std::vector<std::string> args;
        Parsed expected;
    } cases[] = {
        {{}, std::optional<AgentCommand>{}},
        {{"check"}, AgentCommand{CheckCommand{}}},
        {{"check", "--config", "/srv/c.json", "--json"}, AgentCommand{CheckCommand{"/srv/c.json", true}}},
        {{"check", "--json", "--config=/srv/c.json"}, AgentCommand{CheckCommand{"/srv/c.json", true}}},
        {{"check", "--config="}, 2},
        {{"restore"}, AgentCommand{RestoreCommand{}}},
        {{"restore", "--json"}, AgentCommand{RestoreCommand{false, false, true}}},
        {{"restore", "--force", "--dry-run"}, AgentCommand{RestoreCommand{true, true, false}}},
        {{"auto-logon", "--pipe", pipe_id, "--user", "kiosk", "--domain", "KIOSK-PC"},
         AgentCommand{AutoLogonCommand{pipe_id, "kiosk", "KIOSK-PC"}}},
        // The pipe text is the command's to check, not the parser's.
        {{"auto-logon", "--domain=D", "--user=u", "--pipe=not-hex"},
         AgentCommand{AutoLogonCommand{"not-hex", "u", "D"}}},
        {{"--version"}, 0},
        {{"-V"}, 0},
        {{"--help"}, 0},
        {{"-h"}, 0},
        {{"check", "--help"}, 0},
        {{"auto-logon", "-h"}, 0},
        {{"frob"}, 2},
        {{"--frob"}, 2},
        {{"check", "--frob"}, 2},
        {{"check", "--config"}, 2},
        {{"check", "extra"}, 2},
        {{"check", "restore"}, 2},
        {{"restore", "--config", "x"}, 2},
        {{"auto-logon", "--pipe", pipe_id, "--user", "kiosk"}, 2},
        {{"auto-logon", "--user", "kiosk", "--domain", "D"}, 2},
        {{"auto-logon", "--pipe", "a", "--pipe", "b", "--user", "u", "--domain", "d"}, 2},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        // Variants compare their alternative first, so an exit code never equals a command, and an
        // expected 0 cannot be met by the empty default command.
        EXPECT_EQ(parse(c.args), c.expected) << shown;
    }
}

class Program : public ::testing::Test {
protected:
    // The root is named but not created by the fixture, so a test can tell from its absence that
    // the agent left it alone.
    Env kiosk_env(Env more = {}) {
        more.emplace_back("HV_KIOSK_ROOT", (dir / "kiosk").string());
        return more;
    }
    // For command lines that end by themselves; the default run would keep this waiting, which is
    // what run_default is for.
    hv::testing::Program::Outcome run_agent(const std::vector<std::string>& args, const Env& env) {
        return hv::testing::run(HV_AGENT_BIN, args, env);
    }
    // The default run does not end: it is watched until its pipe exists, which it makes after
    // its start lines, then killed. The kiosk root is missing, so the agent only serves the pipe.
    hv::testing::Program::Outcome run_default(const fs::path& program, const std::vector<std::string>& args, Env env) {
        env.emplace_back("HV_PIPE_DIR", pipes.string());
        hv::testing::Program agent(program, args, env);
        wait_for_pipe();
        // SIGKILL gives the agent no chance to tidy up, so its socket file stays in the pipe
        // folder. A test that starts a second agent there has to remove it first.
        agent.signal(SIGKILL);
        return agent.wait();
    }
    void wait_for_pipe() const {
        // Gives up after 3000 waits of 10 ms, at least 30 seconds, without reporting a failure.
        // The caller then kills the agent, and the test fails on the output it finds missing.
        for (int i = 0; i < 3000 && !fs::exists(pipes / "halvora-kiosk-agent"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Members are initialised in this order, and dir and pipes are both built from the one before,
    // so the three must not be rearranged.
    hv::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    // The lambda runs during construction, so the pipe folder exists before a test body starts an
    // agent.
    const fs::path pipes = [this] {
        fs::create_directories(dir / "pipes");
        return dir / "pipes";
    }();
};

TEST_F(Program, VersionAndUsageErrors) {
    auto version = run_agent({"--version"}, kiosk_env());
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "hv-agent 0.1.0\n");
    EXPECT_EQ(version.err, "");

    auto unknown = run_agent({"frob"}, kiosk_env());
    // Usage errors keep standard output empty and explain themselves on standard error, so a
    // caller that reads the output never takes an error for a result.
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err, "");

    auto help = run_agent({"restore", "--help"}, kiosk_env());
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--dry-run"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("되돌리지 않고 무엇을 되돌릴지만 보여 준다"), std::string::npos) << help.out;
    // The parser's own lines speak the help's language too.
    EXPECT_NE(help.out.find("도움말을 보여준다"), std::string::npos) << help.out;
    auto top = run_agent({"--help"}, kiosk_env());
    EXPECT_NE(top.out.find("버전을 보여준다"), std::string::npos) << top.out;
    // Looks for the English wording as well, because a translated line elsewhere in the help would
    // not show that this one was replaced.
    EXPECT_EQ(top.out.find("Print this help"), std::string::npos) << top.out;
}

TEST_F(Program, AutoLogonWithoutDomainCreatesNoPipe) {
    const fs::path pipes = dir / "pipes";
    fs::create_directories(pipes);
    auto ran =
        run_agent({"auto-logon", "--pipe", pipe_id, "--user", "kiosk"}, kiosk_env({{"HV_PIPE_DIR", pipes.string()}}));
    EXPECT_EQ(ran.code, 2);
    EXPECT_NE(ran.err.find("--domain"), std::string::npos) << ran.err;
    // The missing option must stop the run during parsing, before anything is made: the pipe
    // folder stays empty and the kiosk root is not created.
    EXPECT_TRUE(fs::is_empty(pipes));
    EXPECT_FALSE(fs::exists(dir / "kiosk"));
}

constexpr const char* version_event = "INFO hv_agent::platform: hv-agent 0.1.0 (proto v1)";

// "2026-12-26T16:48:29.123456Z": RFC 3339 in UTC with six fractional digits.
bool is_utc_stamp(std::string_view s) {
    constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    // Equal length is checked first, so the loop can index s by the positions of form.
    if (s.size() != form.size()) return false;
    // A 'd' in form accepts any digit and every other character must match itself. Only the shape
    // is tested: month 99 would pass. The cast matters because isdigit is undefined for negative
    // char values.
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i]) return false;
    return true;
}

// As hv-boot keeps the agent's log: both streams in one file.
TEST_F(Program, DefaultRunLogsItsVersionFirstInPlainLines) {
    const fs::path log = dir / "agent.log";
    // After -c and the script, sh takes the agent as $0 and the log as $1. The exec keeps the
    // process id, so the kill in run_default reaches the agent; without it only the shell would
    // die and the agent would run on.
    auto ran = run_default("/bin/sh", {"-c", "exec \"$0\" >\"$1\" 2>&1", HV_AGENT_BIN, log.string()}, kiosk_env());
    // The agent's own output is in the file by now, so text here comes from the shell, for example
    // when it could not open the log.
    ASSERT_EQ(ran.err, "");
    std::ifstream in(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ^\S+Z +INFO hv_agent::platform: hv-agent 0\.1\.0 \(proto v1\)$
    const std::string line = first_line(text);
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << text;
    EXPECT_TRUE(is_utc_stamp(line.substr(0, space))) << line;
    // Two spaces precede INFO: one separates the stamp, the other pads the level to five columns,
    // the width of ERROR and DEBUG.
    EXPECT_EQ(line.substr(space), std::string(" ") + " " + version_event) << line;
    // Searches the whole log for the escape byte, so a coloured line after the first fails too.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST_F(Program, LevelsAreColouredOnlyWhenStandardOutputIsATerminal) {
    // The agent on the terminal, killed once its pipe exists.
    const std::string script =
        "\"$0\" & agent=$!; while [ ! -S \"$1/halvora-kiosk-agent\" ]; do sleep 0.01; done; kill -9 $agent";
    // The variables go through env, ahead of the shell. In the script $0 is the agent and $1 the
    // pipe folder; the agent runs in the background so that the shell can poll for the socket and
    // then kill it by $!.
    auto shown =
        hv::testing::run_on_terminal("/usr/bin/env",
                                     {"HV_KIOSK_ROOT=" + (dir / "kiosk").string(), "HV_PIPE_DIR=" + pipes.string(),
                                      "/bin/sh", "-c", script, HV_AGENT_BIN, pipes.string()},
                                     {});
    // The green colour wraps the padded level, space included, and is reset before the target
    // name.
    EXPECT_NE(shown.screen.find("\x1b[32m INFO\x1b[0m hv_agent::platform: hv-agent 0.1.0 (proto v1)"),
              std::string::npos)
        << shown.screen;
}

TEST_F(Program, HvLogDecidesWhetherTheStartLineShows) {
    struct {
        std::optional<std::string> hv_log;
        bool shown;
    } cases[] = {
        {std::nullopt, true}, {"hv_agent=debug", true}, {"hv_agent=loud", true},  // does not read: as if unset
        {"", false},          {"warn", false},          {"hv_agent::platform=error", false},
    };
    for (const auto& c : cases) {
        Env env = kiosk_env();
        if (c.hv_log) env.emplace_back("HV_LOG", *c.hv_log);
        // The agent killed in the previous pass left its socket behind. With that file in place
        // wait_for_pipe would return at once, and the new agent could be killed before it logged
        // its start line. On the first pass there is nothing to remove, which is no error.
        fs::remove(pipes / "halvora-kiosk-agent");
        auto ran = run_default(HV_AGENT_BIN, {}, env);
        EXPECT_EQ(ran.err.find(version_event) != std::string::npos, c.shown)
            << (c.hv_log ? *c.hv_log : "(unset)") << "\n"
            << ran.err;
    }
}

// The filter alone, for the levels the agent's start does not log.
TEST(LogFilter, HvLogDirectives) {
    const hv::log::Target run("hv_agent::run");
    const hv::log::Target other("hv_boot::slots");
    // A directive for a target leaves the others at info: "hv_agent=debug" opens debug for run
    // while other keeps info. A bare level replaces that default: "error,hv_agent::run=trace"
    // silences info for other but not for run. One unreadable part discards the whole text.
    struct {
        std::optional<std::string> hv_log;
        bool run_info, run_debug, other_info;
    } cases[] = {
        {std::nullopt, true, false, true},
        {"hv_agent=debug", true, true, true},
        {"hv_agent=loud", true, false, true},
        {"hv_agent==debug", true, false, true},
        {"info,[span]=debug", true, false, true},
        {"\xFF", true, false, true},
        {"", false, false, false},
        {"debug", true, true, true},
        {"error,hv_agent::run=trace", true, true, false},
        {"hv_agent::pipe=debug", true, false, true},
    };
    for (const auto& c : cases) {
        if (c.hv_log)
            ::setenv("HV_LOG", c.hv_log->c_str(), 1);
        else
            ::unsetenv("HV_LOG");
        // The variable is read at this call, so it has to be set first. Both targets were made
        // before the loop, so each row also shows that existing targets follow a changed filter.
        hv::log::set_strict_filter_from_env();
        const std::string shown = c.hv_log ? *c.hv_log : "(unset)";
        EXPECT_EQ(run.enabled(hv::log::Level::info), c.run_info) << shown;
        EXPECT_EQ(run.enabled(hv::log::Level::debug), c.run_debug) << shown;
        EXPECT_EQ(other.enabled(hv::log::Level::info), c.other_info) << shown;
    }
    ::unsetenv("HV_LOG");
    // The filter belongs to the process and outlives the variable, so unsetting HV_LOG alone would
    // leave the last row's filter for the tests that follow.
    hv::log::set_filter("info");
}

TEST(Dispatch, DefaultRunHandsRootIdentityAndPreviewToTheService) {
    // Preview is on for exactly "1". Near misses such as "true", " 1" and "01" start the real
    // service.
    struct {
        std::optional<std::string> dry_run;
        bool preview;
    } cases[] = {
        {std::nullopt, false}, {"1", true}, {"true", false}, {"yes", false}, {" 1", false}, {"01", false}, {"", false},
    };
    ::setenv("HV_KIOSK_ROOT", "/srv/kiosk-root", 1);
    ::setenv("HV_AGENT_ROLE", "trial", 1);
    for (const auto& c : cases) {
        if (c.dry_run)
            ::setenv("HV_AGENT_DRY_RUN", c.dry_run->c_str(), 1);
        else
            ::unsetenv("HV_AGENT_DRY_RUN");
        Commands commands;
        struct Ended {
            fs::path root;
            AgentIdentity identity;
            bool preview;
        };
        // Throwing ends the otherwise endless service and carries its arguments out to the test.
        // This relies on dispatch_command letting the exception through.
        commands.run_service = [](const fs::path& root, const AgentIdentity& identity, bool preview) {
            throw Ended{root, identity, preview};
        };
        try {
            (void)dispatch_command(std::nullopt, commands);
            ADD_FAILURE() << "the service returned";
        } catch (const Ended& e) {
            EXPECT_EQ(e.root, "/srv/kiosk-root");
            EXPECT_EQ(e.identity.role, proto::AgentRole::Trial);
            EXPECT_EQ(e.preview, c.preview) << (c.dry_run ? *c.dry_run : "(unset)");
        }
    }
    ::unsetenv("HV_AGENT_DRY_RUN");
    ::unsetenv("HV_AGENT_ROLE");
    ::unsetenv("HV_KIOSK_ROOT");
}

TEST(Dispatch, CommandsGetTheKioskRootAndTheirResultPassesThrough) {
    ::unsetenv("HV_KIOSK_ROOT");
    Commands commands;
    fs::path seen;
    // The two results differ, 0 for a dry run and 6 otherwise, so the checks below prove both that
    // the flags arrived and that the number came back unchanged.
    commands.run_restore = [&](const fs::path& root, const RestoreCommand& r) -> Result<int> {
        seen = root;
        return r.dry_run ? 0 : 6;
    };
    commands.run_check = [&](const fs::path& root, const CheckCommand&) -> Result<int> {
        seen = root;
        return fail(Error("B").context("A"));
    };
    EXPECT_EQ(dispatch_command(AgentCommand{RestoreCommand{}}, commands), 6);
    EXPECT_EQ(seen, "/var/lib/halvora/kiosk");
    ::setenv("HV_KIOSK_ROOT", "", 1);
    // A root variable that is set but empty counts as unset, so the default folder is used and not
    // an empty path.
    EXPECT_EQ(dispatch_command(AgentCommand{RestoreCommand{true, false, false}}, commands), 0);
    EXPECT_EQ(seen, "/var/lib/halvora/kiosk");
    ::setenv("HV_KIOSK_ROOT", "/srv/k", 1);
    auto failed = dispatch_command(AgentCommand{CheckCommand{}}, commands);
    ASSERT_FALSE(failed);
    // The context goes in front of the cause, "A: B", and stop_text puts its own prefix before
    // both.
    EXPECT_EQ(hv::stop_text(failed.error()), "오류: A: B");
    EXPECT_EQ(seen, "/srv/k");
    ::unsetenv("HV_KIOSK_ROOT");
}

}  // namespace
}  // namespace hv::agent
