// The screen JSON of every state, and the screen task that pushes only changes.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/screen.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/run.hpp"
#include "recording_windows.hpp"

namespace hv::kiosk {
namespace {

using hv::proto::Screen;
using testing::RecordingWindow;

TEST(ScreenJson, EveryState) {
    struct Case {
        LauncherScreen screen;
        std::string json;
    };
    const Case cases[] = {
        {ScreenStarting{}, R"({"screen":"starting"})"},
        {ScreenStandalone{}, R"({"screen":"standalone"})"},
        {Screen{hv::proto::ScreenConnecting{"K-1"}}, R"({"screen":"connecting","kiosk_id":"K-1"})"},
        {Screen{hv::proto::ScreenWaitingForApproval{"K-1", "48213"}},
         R"({"screen":"waiting_for_approval","kiosk_id":"K-1","code":"48213"})"},
        {Screen{hv::proto::ScreenReady{"K-\"1\""}}, R"({"screen":"ready","kiosk_id":"K-\"1\""})"},
        {Screen{hv::json::Unknown{}}, R"({"screen":"unknown"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(screen_json(c.screen), c.json);
}

struct Loop {
    boost::asio::io_context io;
    Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    std::shared_ptr<RecordingWindow> page = std::make_shared<RecordingWindow>();
    // Lets every step that is ready run, without waiting for more.
    void settle() {
        io.restart();
        io.poll();
    }
};

TEST(ScreenTask, AChangeSendsOneEventAndAnEqualOneNone) {
    Loop loop;
    loop.shared.windows.connect(main_window, loop.page);
    boost::asio::co_spawn(loop.io, screen_task(loop.shared), boost::asio::detached);
    loop.settle();
    // The state the task starts with is the page's to ask for.
    EXPECT_TRUE(loop.page->sent().empty());

    loop.shared.launcher_screen.set(Screen{hv::proto::ScreenConnecting{"K-1"}});
    loop.settle();
    loop.shared.launcher_screen.set(Screen{hv::proto::ScreenConnecting{"K-1"}});
    loop.settle();
    loop.shared.launcher_screen.set(Screen{hv::proto::ScreenWaitingForApproval{"K-1", "48213"}});
    loop.settle();
    EXPECT_EQ(loop.page->sent(), (std::vector<RecordingWindow::Sent>{
                                     {"screen", R"({"screen":"connecting","kiosk_id":"K-1"})"},
                                     {"screen", R"({"screen":"waiting_for_approval","kiosk_id":"K-1","code":"48213"})"},
                                 }));

    // Back to the first: a change again.
    loop.shared.launcher_screen.set(Screen{hv::proto::ScreenConnecting{"K-1"}});
    loop.settle();
    EXPECT_EQ(loop.page->sent().size(), 3u);

    loop.shared.launcher_screen.close();
    loop.settle();
    EXPECT_TRUE(loop.io.stopped());
}

TEST(ScreenTask, APageThatCannotBeToldIsLoggedAndTheNextChangeStillGoes) {
    hv::testing::LogCapture logs;
    Loop loop;
    boost::asio::co_spawn(loop.io, screen_task(loop.shared), boost::asio::detached);
    loop.settle();
    loop.shared.launcher_screen.set(ScreenStandalone{});
    loop.settle();
    EXPECT_EQ(logs.matching("화면 상태를 알리지 못했다"),
              std::vector<std::string>{" WARN hv_kiosk: 화면 상태를 알리지 못했다 error=\"창 main 에 screen 이벤트를 "
                                       "보내지 못했다: 창 main 의 화면이 아직 이어지지 않았다\""});

    loop.shared.windows.connect(main_window, loop.page);
    loop.shared.launcher_screen.set(Screen{hv::proto::ScreenReady{"K-1"}});
    loop.settle();
    EXPECT_EQ(loop.page->sent(),
              (std::vector<RecordingWindow::Sent>{{"screen", R"({"screen":"ready","kiosk_id":"K-1"})"}}));
    loop.shared.launcher_screen.close();
    loop.settle();
}

TEST(ScreenTask, WhileReadyAnIotAuthorisationChangeIsPushed) {
    Loop loop;
    loop.shared.windows.connect(main_window, loop.page);
    loop.shared.launcher_screen.set(Screen{hv::proto::ScreenConnecting{"KSK-00000000"}});
    boost::asio::co_spawn(loop.io, screen_task(loop.shared), boost::asio::detached);
    loop.settle();
    // Not shown before ready.
    loop.shared.iot_auth.set(iot::Unverified{});
    loop.settle();
    EXPECT_TRUE(loop.page->sent().empty());
    loop.shared.launcher_screen.set(Screen{hv::proto::ScreenReady{"KSK-00000000"}});
    loop.settle();
    loop.shared.iot_auth.set(iot::AwaitingApproval{"r1", std::nullopt});
    loop.settle();
    loop.shared.iot_auth.set(iot::AwaitingApproval{"r1", std::nullopt});
    loop.settle();
    EXPECT_EQ(
        loop.page->sent(),
        (std::vector<RecordingWindow::Sent>{
            {"screen",
             R"({"screen":"registering","kiosk_id":"KSK-00000000","registration_code":"69196","problem":null})"},
            {"screen",
             R"({"screen":"registering","kiosk_id":"KSK-00000000","registration_code":"69196","request_id":"r1","problem":null})"},
        }));
    loop.shared.launcher_screen.close();
    loop.settle();
    EXPECT_TRUE(loop.io.stopped());
}

TEST(CurrentScreen, AnswersTheLatestState) {
    Loop loop;
    const CommandTable table = kiosk_commands();
    EXPECT_EQ(hv::testing::run_task(loop.io, table.run(loop.shared, "current_screen", "{}")),
              CommandReply(R"({"screen":"starting"})"));
    loop.shared.launcher_screen.set(Screen{hv::proto::ScreenWaitingForApproval{"K-9", "10001"}});
    loop.io.restart();
    EXPECT_EQ(hv::testing::run_task(loop.io, table.run(loop.shared, "current_screen", "")),
              CommandReply(R"({"screen":"waiting_for_approval","kiosk_id":"K-9","code":"10001"})"));
}

}  // namespace
}  // namespace hv::kiosk
