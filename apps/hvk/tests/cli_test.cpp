// The command line read in this process: the records it hands over and the reports it gives.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "hv/hvk/cli.hpp"
#include "hv/hvk/span.hpp"

namespace {

using namespace hv::hvk;
using Words = std::vector<std::string>;

// The parser falls back on these two environment variables, so a value set in the developer's
// shell would change the defaults that the tests expect.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("HV_SERVER");
        ::unsetenv("HV_RELEASES");
    }
    // Clears what a test has set itself, so that it does not reach later tests in the same
    // process.
    void TearDown() override { SetUp(); }
};

// For words that should be accepted. A refusal is recorded as a failure with its text, and default
// `Args` come back so that the test can go on.
Args parsed(const Words& words) {
    auto r = parse_args(words);
    if (auto* p = std::get_if<Printed>(&r)) {
        ADD_FAILURE() << "refused: " << p->err << p->out;
        return Args{};
    }
    return std::get<Args>(std::move(r));
}

// Takes whatever the parser prints in place of a command. That covers help and version with code 0
// as well as usage errors with code 2, so the callers check the code themselves.
Printed refused(const Words& words) {
    auto r = parse_args(words);
    if (auto* p = std::get_if<Printed>(&r)) return *p;
    ADD_FAILURE() << "accepted";
    return Printed{};
}

// Returns a copy, because the parsed `Args` end with this call. Another subcommand throws, which
// fails the calling test instead of handing it made-up values.
template <class T>
T command(const Words& words) {
    Args a = parsed(words);
    if (auto* c = std::get_if<T>(&a.command)) return *c;
    throw std::runtime_error("another subcommand");
}

// Goes one level further down: first the `release` group, then the subcommand within it.
template <class T>
T release_command(const Words& words) {
    auto r = command<cmd::Release>(words);
    if (auto* c = std::get_if<T>(&r.command)) return *c;
    throw std::runtime_error("another release subcommand");
}

TEST_F(CommandLine, DefaultsPassTheirChecks) {
    auto logs = command<cmd::Logs>({"logs", "KSK-7QF2K3M9"});
    EXPECT_EQ(logs.source, hv::proto::LogSource::Launcher);
    EXPECT_EQ(logs.lines, 200u);
    EXPECT_FALSE(logs.since);
    EXPECT_FALSE(logs.grep);

    auto audit = command<cmd::Audit>({"audit"});
    EXPECT_EQ(audit.lines, 50u);
    // Joined with `||`, so a single value that is set by default fails the check.
    EXPECT_FALSE(audit.kiosk || audit.since || audit.action || audit.with_log_reads);

    // Spans are held in seconds: one hour by default, and 90m becomes 90 * 60 = 5400.
    EXPECT_EQ(command<cmd::Diagnose>({"diagnose", "KSK-7QF2K3M9"}).since, 3600u);
    EXPECT_EQ(command<cmd::Diagnose>({"diagnose", "KSK-7QF2K3M9", "--since", "90m"}).since, 5400u);

    auto media = release_command<rel::Media>({"release", "media", "--channel", "dev", "2026.11.24-1"});
    // Two hours in seconds.
    EXPECT_EQ(media.wait, 7200u);
    EXPECT_EQ(media.targets, Words{"2026.11.24-1"});
    EXPECT_EQ(media.channel, hv::proto::Channel::Dev);

    auto ship = release_command<rel::Ship>({"release", "ship", "dev"});
    // This default holds because the fixture has removed HV_RELEASES; with the variable set, its
    // value is used.
    EXPECT_EQ(ship.store, "releases");
    EXPECT_FALSE(ship.app || ship.launcher || ship.agent || ship.from || ship.media || ship.version);
    EXPECT_FALSE(ship.confirm_prod);

    EXPECT_EQ(parsed({"status"}).server, "ws://127.0.0.1:8787");
}

// The global options come before the subcommand, after it, and between the group and its
// subcommand, once in the `--server=` form. All three have to give the same result.
TEST_F(CommandLine, GlobalOptionsStandAnywhere) {
    const Words forms[] = {
        {"--server", "ws://a:1", "--json", "release", "ship", "dev", "--confirm-prod"},
        {"release", "ship", "dev", "--confirm-prod", "--server", "ws://a:1", "--json"},
        {"release", "--json", "ship", "--server=ws://a:1", "dev", "--confirm-prod"},
    };
    for (const auto& words : forms) {
        Args a = parsed(words);
        EXPECT_EQ(a.server, "ws://a:1");
        EXPECT_TRUE(a.json);
        // Parses the words a second time to show that the global options did not swallow the
        // subcommand's own flag.
        EXPECT_TRUE(release_command<rel::Ship>(words).confirm_prod);
    }
    auto before = parsed({"--json", "status"});
    auto after = parsed({"status", "--json"});
    EXPECT_TRUE(before.json && after.json);
    // The place of `--json` must not change the subcommand's own values either.
    EXPECT_EQ(std::get<cmd::Status>(before.command).watch, std::get<cmd::Status>(after.command).watch);
    // Both flags parse; their combination is refused by the run, not here.
    auto both = parsed({"status", "--watch", "--json"});
    EXPECT_TRUE(both.json && std::get<cmd::Status>(both.command).watch);
}

// The order of precedence is the typed option, then the environment, then the built-in default.
TEST_F(CommandLine, EnvironmentFallbacksYieldToTheCommandLine) {
    ::setenv("HV_SERVER", "ws://from-env:1", 1);
    ::setenv("HV_RELEASES", "/srv/releases", 1);
    EXPECT_EQ(parsed({"status"}).server, "ws://from-env:1");
    EXPECT_EQ(parsed({"status", "--server", "ws://typed:2"}).server, "ws://typed:2");
    EXPECT_EQ(release_command<rel::Ship>({"release", "ship", "dev"}).store, "/srv/releases");
    EXPECT_EQ(release_command<rel::Ship>({"release", "ship", "dev", "--store", "mine"}).store, "mine");
}

TEST_F(CommandLine, ValuesAreCheckedAndKeptTyped) {
    // The approval code is read leniently: the spaces round it are dropped and the letters become
    // upper case. Kiosk IDs get no such help, and a lower-case one is refused in the test of
    // refusals below.
    auto approve = command<cmd::Approve>({"approve", "--yes", "--code", " m4t8-w2qd-9kxr ", "KSK-7QF2K3M9"});
    // Asserted, since the next line dereferences the optional.
    ASSERT_TRUE(approve.code);
    EXPECT_EQ(approve.code->str(), "M4T8-W2QD-9KXR");
    EXPECT_TRUE(approve.yes);
    EXPECT_EQ(approve.kiosk.str(), "KSK-7QF2K3M9");

    auto plain = command<cmd::Approve>({"approve", "KSK-7QF2K3M9"});
    EXPECT_FALSE(plain.code);
    EXPECT_FALSE(plain.yes);

    EXPECT_EQ(command<cmd::Channel>({"channel", "KSK-7QF2K3M9", "prod"}).channel, hv::proto::Channel::Prod);
    // Zero passes the parser; it is not treated as absent or replaced by the default 50.
    EXPECT_EQ(command<cmd::Audit>({"audit", "--lines", "0"}).lines, 0u);
    EXPECT_EQ(command<cmd::Logs>({"logs", "KSK-7QF2K3M9", "--lines", "5000"}).lines, 5000u);
    EXPECT_EQ(command<cmd::Audit>({"audit", "--since", "2h"}).since, 7200u);

    auto move = command<cmd::MoveServer>({"move-server", "KSK-7QF2K3M9", "KSK-2B4C6D8F", "--to", "wss://b"});
    // Asserted before the indexing below. The kiosks keep the order in which they were typed.
    ASSERT_EQ(move.kiosks.size(), 2u);
    EXPECT_EQ(move.kiosks[0].str(), "KSK-7QF2K3M9");
    EXPECT_EQ(move.kiosks[1].str(), "KSK-2B4C6D8F");
    // With `--channel` the list stays empty, so the code that runs the command must not read an
    // empty list as an error.
    EXPECT_TRUE(command<cmd::MoveServer>({"move-server", "--channel", "dev", "--to", "wss://b"}).kiosks.empty());

    auto music = command<cmd::Music>({"music", "KSK-7QF2K3M9", "--stop"});
    EXPECT_TRUE(music.stop);
    EXPECT_FALSE(music.style || music.track);
    // `none` goes through as plain text in the place of a version.
    EXPECT_EQ(release_command<rel::Target>({"release", "target", "dev", "none"}).version, "none");
    EXPECT_FALSE(release_command<rel::Apply>({"release", "apply", "--channel", "prod", "-y"}).kiosk);
}

// Pins the exact first line of each refusal, the exit code and the closing hint. The number
// 4294967296 is one more than 32 bits can hold, so it fails as a number and not as a bad word. In
// `0x` the digits are read first and `x` is left over as the unit, hence the complaint about the
// unit.
TEST_F(CommandLine, RefusalsNameTheArgumentAndGiveTheCheckText) {
    struct Case {
        Words words;
        // Just the first line, because the usage text after it differs from command to command.
        std::string first_line;
    } cases[] = {
        {{"channel", "KSK-7QF2K3M9", "Prod"},
         "error: invalid value 'Prod' for '<CHANNEL>': 채널은 dev 나 prod 다: \"Prod\""},
        {{"logs", "ksk-7qf2k3m9"},
         "error: invalid value 'ksk-7qf2k3m9' for '<KIOSK>': 키오스크 ID 형식이 아니다: \"ksk-7qf2k3m9\" (예: "
         "KSK-7QF2K3M9)"},
        {{"audit", "--lines", "4294967296"},
         "error: invalid value '4294967296' for '--lines <LINES>': number too large to fit in target type"},
        {{"logs", "KSK-7QF2K3M9", "--source", "App"},
         "error: invalid value 'App' for '--source <SOURCE>': 모르는 로그입니다: App. launcher, app, agent, boot 가운데 "
         "하나를 씁니다"},
        {{"audit", "--since", "0x"},
         "error: invalid value '0x' for '--since <SINCE>': 기간의 단위를 모릅니다: x. s, m, h, d 가운데 하나를 씁니다"},
        {{"music", "KSK-7QF2K3M9", "jazz", "--stop"}, "error: the argument '<STYLE>' cannot be used with '--stop'"},
        {{"approve", "KSK-7QF2K3M9", "--yes"}, "error: the following required arguments were not provided:"},
        {{"release", "apply", "KSK-7QF2K3M9", "--channel", "dev"},
         "error: the argument '<KIOSK>' cannot be used with '--channel <CHANNEL>'"},
        {{"release", "apply"}, "error: the following required arguments were not provided:"},
        {{"login", "--stdin", "--stdin"}, "error: the argument '--stdin' cannot be used multiple times"},
        {{"status", "--version"}, "error: unexpected argument '--version' found"},
        {{"media", "KSK-7QF2K3M9", "extra"}, "error: unexpected argument 'extra' found"},
        {{"audit", "KSK-7QF2K3M9"}, "error: unexpected argument 'KSK-7QF2K3M9' found"},
        {{"--json"}, "error: 'hvk' requires a subcommand but one was not provided"},
        {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
        {{"release", "ship", "dev", "--version", ".1"},
         "error: invalid value '.1' for '--version <VERSION>': 릴리스 버전 형식이 아니다: \".1\" (영문·숫자·`.`·`-`·`_`, "
         "영문이나 숫자로 시작, 40자까지. 예: 2026.11.09-1)"},
        {{"move-server", "KSK-7QF2K3M9", "--to", "x", "--releases-folder"},
         "error: the following required arguments were not provided:"},
    };
    for (const auto& c : cases) {
        Printed p = refused(c.words);
        EXPECT_EQ(p.code, 2) << c.first_line;
        // Refusals leave standard output empty, so a script that reads it does not take an error
        // for data.
        EXPECT_TRUE(p.out.empty()) << c.first_line;
        EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.first_line);
        EXPECT_TRUE(p.err.ends_with("\nFor more information, try '--help'.\n")) << p.err;
    }
    // The first line of these reports is general, and the lines after it name what is needed.
    // `approve --yes` needs `--code`, and `--track` needs a style to belong to.
    EXPECT_NE(refused({"approve", "KSK-7QF2K3M9", "--yes"}).err.find("\n  --code <CODE>\n"), std::string::npos);
    EXPECT_NE(refused({"release", "apply"}).err.find("\n  <KIOSK>\n"), std::string::npos);
    EXPECT_NE(refused({"music", "KSK-7QF2K3M9", "--track", "3"}).err.find("\n  <STYLE>\n"), std::string::npos);
    EXPECT_NE(refused({"status", "--version"}).err.find("tip: "), std::string::npos);
}

// Slips of a letter or two are caught, whether swapped as in `statsu` or left out as in `shp`. A
// word that is close to nothing gets no guess.
TEST_F(CommandLine, AMistypedSubcommandGetsTheNearestOne) {
    struct Case {
        Words words;
        // Reaches past the first line, so that the last case can show the usage following
        // directly, with no tip between.
        std::string first_lines;
    } cases[] = {
        {{"statsu"}, "error: unrecognized subcommand 'statsu'\n\n  tip: 혹시 'status' 인가요?\n"},
        {{"release", "shp", "dev"}, "error: unrecognized subcommand 'shp'\n\n  tip: 혹시 'ship' 인가요?\n"},
        {{"help", "relase"}, "error: unrecognized subcommand 'relase'\n\n  tip: 혹시 'release' 인가요?\n"},
        {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n\nUsage: "},
    };
    for (const auto& c : cases) {
        Printed p = refused(c.words);
        EXPECT_EQ(p.code, 2) << c.first_lines;
        EXPECT_TRUE(p.err.starts_with(c.first_lines)) << p.err;
    }
}

TEST_F(CommandLine, HelpAndVersionGoToStandardOutput) {
    Printed version = refused({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "hvk 0.1.0\n");
    EXPECT_EQ(refused({"-V"}).out, "hvk 0.1.0\n");

    Printed help = refused({"help", "release", "ship"});
    EXPECT_EQ(help.code, 0);
    // Compares the whole report, code and both texts, so the two ways of asking for help can't
    // drift apart.
    EXPECT_EQ(help, refused({"release", "ship", "--help"}));
    EXPECT_NE(help.out.find("[env: HV_RELEASES] [default: releases]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--version <VERSION>"), std::string::npos);

    Printed top = refused({"-h"});
    EXPECT_EQ(top.code, 0);
    EXPECT_NE(top.out.find("[env: HV_SERVER] [default: ws://127.0.0.1:8787]"), std::string::npos) << top.out;
    // The commands in their order, the parser's own help command last.
    const char* order[] = {"login",   "logout",   "status",  "pending",     "approve", "reject", "logs",
                           "audit",   "diagnose", "reboot",  "restart-app", "media",   "music",  "video",
                           "release", "channel",  "iot-api", "move-server", "help"};
    // The search starts behind the heading, and each name is then looked for from where the one
    // before it was found. A command listed out of order is therefore not found.
    std::size_t at = top.out.find("Commands:");
    for (const char* name : order) {
        // The line break, the indent and the space after the name match a list entry and not the
        // same word inside a description.
        std::size_t found = top.out.find("\n  " + std::string(name) + " ", at);
        // Asserted, because going on from `npos` would make each later name fail as well.
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
}

// A bare `hvk` prints its help on standard error with code 2. With HV_SERVER set, the same words
// count as a call that lacks its subcommand and give the short error instead. The `release` group
// behaves alike, though the variable belongs to a global option.
TEST_F(CommandLine, NoArgumentsShowHelpOnlyWithoutAServerInTheEnvironment) {
    Printed top = refused({});
    EXPECT_EQ(top.code, 2);
    EXPECT_TRUE(top.out.empty());
    EXPECT_TRUE(top.err.starts_with("Halvora 키오스크 운영 도구\n")) << top.err;
    Printed release = refused({"release"});
    EXPECT_EQ(release.code, 2);
    EXPECT_TRUE(release.err.starts_with("새 버전을 기기에 미리 받아 두게 한다")) << release.err;

    ::setenv("HV_SERVER", "ws://from-env:1", 1);
    EXPECT_TRUE(refused({}).err.starts_with("error: 'hvk' requires a subcommand")) << refused({}).err;
    EXPECT_TRUE(refused({"release"}).err.starts_with("error: 'hvk release' requires a subcommand"));
}

// A number without a unit means minutes, so 90 is 5400 s. Outer spaces and a plus sign are
// accepted. The longest span in days is 213503982334601 * 86400 = 18446744073709526400, which
// leaves 25215 below the 64-bit limit, so one more day no longer fits.
TEST(Span, ReadsCountsWithUnits) {
    struct Case {
        const char* text;
        std::uint64_t seconds;
    } good[] = {
        {"90", 5400},
        {"90s", 90},
        {"30m", 1800},
        {"2h", 7200},
        {"1d", 86400},
        {" 2h ", 7200},
        {"+5m", 300},
        {"213503982334601d", 18'446'744'073'709'526'400u},
        {"18446744073709551615s", 18'446'744'073'709'551'615u},
    };
    for (const auto& c : good) EXPECT_EQ(parse_span(c.text), c.seconds) << c.text;

    // Four kinds of refusal: no readable number, an unknown unit, zero, and too long.
    // 18446744073709551616s fails already as a number, being 2^64, while 213503982334602d reads
    // well and overflows when it is multiplied. Everything after the digits is the unit, so `5ms`
    // is not taken for five minutes.
    struct Refused {
        const char* text;
        const char* reason;
    } bad[] = {
        {"2 h", "기간을 읽지 못했습니다: 2 h. 예: 90s, 30m, 2h, 1d"},
        {"-5m", "기간을 읽지 못했습니다: -5m. 예: 90s, 30m, 2h, 1d"},
        {"+m", "기간을 읽지 못했습니다: +m. 예: 90s, 30m, 2h, 1d"},
        {"abc", "기간을 읽지 못했습니다: abc. 예: 90s, 30m, 2h, 1d"},
        {"", "기간을 읽지 못했습니다: . 예: 90s, 30m, 2h, 1d"},
        {"18446744073709551616s", "기간을 읽지 못했습니다: 18446744073709551616s. 예: 90s, 30m, 2h, 1d"},
        {"0x", "기간의 단위를 모릅니다: x. s, m, h, d 가운데 하나를 씁니다"},
        {"2H", "기간의 단위를 모릅니다: H. s, m, h, d 가운데 하나를 씁니다"},
        {"5ms", "기간의 단위를 모릅니다: ms. s, m, h, d 가운데 하나를 씁니다"},
        {"0s", "기간은 0보다 커야 합니다"},
        {"0", "기간은 0보다 커야 합니다"},
        {"213503982334602d", "기간이 너무 깁니다"},
    };
    // The reason is compared in full, as it ends up inside the command line's own error text.
    for (const auto& c : bad) EXPECT_EQ(parse_span(c.text), std::unexpected(std::string(c.reason))) << c.text;
}

// Names are matched by case, so `App` is refused and the message repeats it as typed.
TEST(LogSource, OnlyTheFourLowerCaseNames) {
    EXPECT_EQ(parse_log_source("app"), hv::proto::LogSource::App);
    EXPECT_EQ(parse_log_source("boot"), hv::proto::LogSource::Boot);
    EXPECT_EQ(parse_log_source("App"),
              std::unexpected(std::string("모르는 로그입니다: App. launcher, app, agent, boot 가운데 하나를 씁니다")));
}

}  // namespace
