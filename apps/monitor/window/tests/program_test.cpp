// The hv-monitor program's command line: what ends it before any window, and how.
#include <string>

#include <gtest/gtest.h>

#include "hv/testing/program.hpp"

namespace {

// No X server to reach: a program that tried to open its window would fail otherwise.
const hv::testing::Env no_display{{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}};

TEST(Program, UnknownOptionEndsWithTwoAndNoWindow) {
    auto out = hv::testing::run(HV_MONITOR_BIN, {"--bogus"}, no_display);
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err, "");
    auto missing = hv::testing::run(HV_MONITOR_BIN, {"--server"}, no_display);
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.out, "");
}

TEST(Program, HelpAndVersionEndWithZeroAndNoWindow) {
    auto help = hv::testing::run(HV_MONITOR_BIN, {"--help"}, no_display);
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--server"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("HV_SERVER"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("컨트롤 서버 주소"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("도움말을 보여준다"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("버전을 보여준다"), std::string::npos) << help.out;
    for (const char* flag : {"-V", "--version"}) {
        auto version = hv::testing::run(HV_MONITOR_BIN, {flag}, no_display);
        EXPECT_EQ(version.code, 0) << flag;
        EXPECT_NE(version.out.find("0.1.0"), std::string::npos) << version.out;
    }
}

}  // namespace
