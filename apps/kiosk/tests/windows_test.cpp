// Events to the pages: refused until a page's bridge connects and after it goes away.
#include <memory>

#include <gtest/gtest.h>

#include "hv/kiosk/shared.hpp"
#include "recording_windows.hpp"

namespace hv::kiosk {
namespace {

using testing::RecordingWindow;

TEST(Windows, EventFailsUntilTheBridgeConnects) {
    Windows windows;
    auto refused = windows.send_window_event("main", "screen", R"({"screen":"starting"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "창 main 에 screen 이벤트를 보내지 못했다: 창 main 의 화면이 아직 이어지지 않았다");

    auto page = std::make_shared<RecordingWindow>();
    windows.connect("main", page);
    ASSERT_TRUE(windows.send_window_event("main", "screen", R"({"screen":"starting"})"));
    EXPECT_EQ(page->sent(), (std::vector<RecordingWindow::Sent>{{"screen", R"({"screen":"starting"})"}}));

    // The other window is not reached through this one.
    EXPECT_FALSE(windows.send_window_event("sub", "screen", "null"));
}

TEST(Windows, APageThatRefusesGivesItsErrorWithTheEvent) {
    Windows windows;
    auto page = std::make_shared<RecordingWindow>();
    windows.connect("main", page);
    page->failing = true;
    auto refused = windows.send_window_event("main", "media", "null");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "창 main 에 media 이벤트를 보내지 못했다: 창이 닫혔다");
    EXPECT_TRUE(page->sent().empty());
}

TEST(Windows, AReloadedPageIsNotDroppedByItsOlderSelf) {
    Windows windows;
    auto before = std::make_shared<RecordingWindow>();
    auto after = std::make_shared<RecordingWindow>();
    windows.connect("sub", before);
    windows.connect("sub", after);
    // The old page's end comes after the new page connected.
    windows.disconnect("sub", before.get());
    ASSERT_TRUE(windows.send_window_event("sub", "sub-video", "null"));
    EXPECT_EQ(after->sent().size(), 1u);
    EXPECT_TRUE(before->sent().empty());

    windows.disconnect("sub", after.get());
    EXPECT_FALSE(windows.send_window_event("sub", "sub-video", "null"));
}

}  // namespace
}  // namespace hv::kiosk
