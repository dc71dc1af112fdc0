// Every program's command line, started as people start them: the parser's own help and error
// lines are one language in all of them, and a mistyped subcommand gets the nearest one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/testing/program.hpp"

namespace {

using hv::testing::Env;

struct Case {
    const char* program;
    std::vector<std::string> args;
    Env env;
    std::string err;  // the whole of standard error; exit code 2, nothing on standard output
};

constexpr const char* hint = "도움말은 --help 로 봅니다.\n";

std::string lines(const std::string& first) { return first + "\n" + hint; }
std::string lines(const std::string& first, const std::string& second) { return first + "\n" + second + "\n" + hint; }

std::vector<const char*> programs() {
    std::vector<const char*> out{HV_SERVER_BIN, HV_LAUNCHER_BIN, HV_AGENT_BIN, HV_BOOT_BIN, HV_MONITOR_BIN};
#ifdef HV_KIOSK_BIN
    out.push_back(HV_KIOSK_BIN);
#endif
    return out;
}

std::vector<Case> cases() {
    std::vector<Case> out{
        // a value missing at the end of the line
        {HV_SERVER_BIN, {"--db"}, {}, lines("--db: 값을 줘야 한다")},
        {HV_LAUNCHER_BIN, {"--server"}, {}, lines("--server: 값을 줘야 한다")},
        {HV_AGENT_BIN, {"check", "--config"}, {}, lines("--config: 값을 줘야 한다")},
        {HV_BOOT_BIN, {"--root"}, {}, lines("--root: 값을 줘야 한다")},
        {HV_MONITOR_BIN, {"--server"}, {}, lines("--server: 값을 줘야 한다")},
        // a word too many
        {HV_LAUNCHER_BIN, {"extra"}, {}, lines("받지 않는 인자다: \"extra\"")},
        {HV_MONITOR_BIN, {"extra", "more"}, {}, lines("받지 않는 인자다: \"extra\"")},
        {HV_BOOT_BIN, {"status", "extra"}, {}, lines("받지 않는 인자다: \"extra\"")},
        // a mistyped subcommand, with the nearest one
        {HV_SERVER_BIN,
         {"set-pasword"},
         {},
         lines("모르는 하위 명령이다: \"set-pasword\"", "혹시 'set-password' 인가요?")},
        {HV_SERVER_BIN,
         {"help", "set-pasword"},
         {},
         lines("모르는 하위 명령이다: \"set-pasword\"", "혹시 'set-password' 인가요?")},
        {HV_AGENT_BIN, {"chek"}, {}, lines("모르는 하위 명령이다: \"chek\"", "혹시 'check' 인가요?")},
        {HV_AGENT_BIN,
         {"restroe", "--dry-run"},
         {},
         lines("모르는 하위 명령이다: \"restroe\"", "혹시 'restore' 인가요?")},
        {HV_BOOT_BIN, {"stauts"}, {}, lines("모르는 하위 명령이다: \"stauts\"", "혹시 'status' 인가요?")},
        // a word far from every subcommand
        {HV_AGENT_BIN, {"frobnicate"}, {}, lines("모르는 하위 명령이다: \"frobnicate\"")},
        // an option given twice
        {HV_SERVER_BIN, {"--behind-proxy", "--behind-proxy"}, {}, lines("--behind-proxy: 한 번만 줄 수 있다")},
        // a required option left out
        {HV_AGENT_BIN, {"auto-logon", "--pipe", "0123", "--user", "kiosk"}, {}, lines("--domain: 꼭 줘야 한다")},
        // a value its check refuses, also from the environment
        {HV_SERVER_BIN,
         {"--listen", "localhost:8787"},
         {},
         lines("--listen: 소켓 주소가 아니다 (예: 127.0.0.1:8787, [::1]:8787): \"localhost:8787\"")},
        {HV_LAUNCHER_BIN, {}, {{"HV_NO_APP", "1"}}, lines("--no-app: true 나 false 여야 한다: \"1\"")},
        {HV_SERVER_BIN, {}, {{"HV_BEHIND_PROXY", "maybe"}}, lines("--behind-proxy: 값을 읽지 못했다: \"maybe\"")},
    };
#ifdef HV_KIOSK_BIN
    out.push_back(
        {HV_KIOSK_BIN, {}, {{"HV_KIOSK_WINDOWED", "maybe"}}, lines("--windowed: 값을 읽지 못했다: \"maybe\"")});
    out.push_back({HV_KIOSK_BIN,
                   {"save-ai-key"},
                   {},
                   lines("모르는 하위 명령이다: \"save-ai-key\"", "혹시 'save-ai-keys' 인가요?")});
#endif
    return out;
}

TEST(CommandLine, AnUnknownOptionIsOneKoreanLineAndTheHintInEveryProgram) {
    for (const char* exe : programs()) {
        auto o = hv::testing::run(exe, {"--bogus"});
        EXPECT_EQ(o.code, 2) << exe;
        EXPECT_EQ(o.out, "") << exe;
        EXPECT_EQ(o.err, lines("모르는 옵션이다: \"--bogus\"")) << exe;
    }
}

TEST(CommandLine, ParseErrorsAreKoreanLines) {
    for (const auto& c : cases()) {
        auto o = hv::testing::run(c.program, c.args, c.env);
        std::string shown = c.program;
        for (const auto& a : c.args) shown += " " + a;
        EXPECT_EQ(o.code, 2) << shown;
        EXPECT_EQ(o.out, "") << shown;
        EXPECT_EQ(o.err, c.err) << shown;
    }
}

TEST(CommandLine, HelpHeadingsAndFlagTextsAreKorean) {
    for (const char* exe : programs()) {
        auto o = hv::testing::run(exe, {"--help"});
        EXPECT_EQ(o.code, 0) << exe;
        EXPECT_EQ(o.err, "") << exe;
        EXPECT_NE(o.out.find("\n옵션:\n  -h,--help                   도움말을 보여준다\n"
                             "  -V,--version                버전을 보여준다\n"),
                  std::string::npos)
            << exe << "\n"
            << o.out;
        for (const char* english : {"Options:", "Subcommands:", "Env:", "Print this help", "Display program version"})
            EXPECT_EQ(o.out.find(english), std::string::npos) << exe << ": " << english << "\n" << o.out;
    }
    // A subcommand's help too, its own help flag included.
    auto o = hv::testing::run(HV_BOOT_BIN, {"status", "--help"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out,
              "어느 에이전트를 쓰는지, 시험 중인 것과 마지막 시험의 결과를 보여 준다\n"
              "Usage: hv-boot status [OPTIONS]\n\n"
              "옵션:\n"
              "  -h,--help                   도움말을 보여준다\n"
              "  --json                      JSON 으로 낸다\n\n");
}

TEST(CommandLine, TheEnvironmentFallbackIsNamedInKorean) {
    auto o = hv::testing::run(HV_BOOT_BIN, {"--help"});
    EXPECT_NE(o.out.find("  --root ROOT (환경 변수:HV_KIOSK_ROOT)\n"), std::string::npos) << o.out;
}

// hvk's reports keep their own form; the nearest subcommand is named there as well.
TEST(CommandLine, HvkNamesTheNearestSubcommand) {
    auto o = hv::testing::run(HVK_BIN, {"stauts"});
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("\n  tip: 혹시 'status' 인가요?\n"), std::string::npos) << o.err;
}

}  // namespace
