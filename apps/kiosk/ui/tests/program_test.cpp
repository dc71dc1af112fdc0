// hv-kiosk's command line and its start-up refusals.
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "running_kiosk.hpp"

namespace hv::kiosk::window_testing {
namespace {

// No X server to reach: a program that tried to open its windows would fail otherwise.
const hv::testing::Env no_display{
    {"DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}, {"ASAN_OPTIONS", "new_delete_type_mismatch=0:detect_leaks=0"}};

TEST(Program, AnUnknownOptionEndsWithTwoAndNoWindow) {
    auto out = hv::testing::run(HV_KIOSK_BIN, {"--bogus"}, no_display);
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("--bogus"), std::string::npos) << out.err;
    auto extra = hv::testing::run(HV_KIOSK_BIN, {"stray"}, no_display);
    EXPECT_EQ(extra.code, 2);
    hv::testing::Env bad_variable = no_display;
    bad_variable.emplace_back("HV_KIOSK_WINDOWED", "maybe");
    auto unreadable = hv::testing::run(HV_KIOSK_BIN, {}, bad_variable);
    EXPECT_EQ(unreadable.code, 2);
    EXPECT_EQ(unreadable.out, "");
}

TEST(Program, HelpNamesTheWindowedOptionAndItsVariable) {
    auto help = hv::testing::run(HV_KIOSK_BIN, {"--help"}, no_display);
    EXPECT_EQ(help.code, 0);
    for (const char* part : {"--windowed", "HV_KIOSK_WINDOWED", "전체 화면 대신 보통 창으로 띄운다", "save-ai-keys"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    auto version = hv::testing::run(HV_KIOSK_BIN, {"--version"}, no_display);
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "0.1.0\n");
}

TEST(Program, SaveAiKeysSaysItIsNotThereYet) {
    auto out = hv::testing::run(HV_KIOSK_BIN, {"save-ai-keys"}, no_display);
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "오류: 이 빌드에는 AI 서비스 키를 보관하는 기능이 아직 없다\n");
}

bool listens(unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TEST(Program, ADebuggingPortOffLoopbackIsClearedWithAWarning) {
    const unsigned short port = hv::testing::free_port();
    RunningKiosk k(HV_KIOSK_BIN, {"--windowed"}, std::filesystem::path(HV_SHOTS_DIR) / "hv-kiosk-open-devtools.log",
                   {{"QTWEBENGINE_REMOTE_DEBUGGING", fmt::format("0.0.0.0:{}", port)}});
    auto log = k.wait_log("창을 열었다");
    ASSERT_TRUE(log) << k.log();
    EXPECT_NE(log->find(fmt::format(" WARN hv_kiosk: 원격 디버깅은 루프백 주소에서만 연다. 끈다 "
                                    "variable=QTWEBENGINE_REMOTE_DEBUGGING value=0.0.0.0:{}",
                                    port)),
              std::string::npos)
        << *log;
    // The windows are open and their pages loading: a listener would be up by now.
    ASSERT_TRUE(k.wait_log("창을 열었다"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(listens(port));
    EXPECT_EQ(log->find("DevTools listening"), std::string::npos);
    EXPECT_EQ(k.log().find("DevTools listening"), std::string::npos);
}

}  // namespace
}  // namespace hv::kiosk::window_testing
