// The tabs of the real hv-kiosk on a kiosk where nothing is set up yet: no IoT service, no AI
// or map keys. Each tab says what is not set up in a look of its own, never as a failure, and
// keeps its way back.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QImage>

#include "hv/testing/pixels.hpp"
#include "hv/testing/temp_dir.hpp"
#include "running_kiosk.hpp"
#include "screen_checks.hpp"

namespace hv::kiosk::window_testing {
namespace {

const std::filesystem::path shots = HV_SHOTS_DIR;

struct NotSetUp : ::testing::Test {
    static inline hv::testing::TempDir* dir = nullptr;
    static inline RunningKiosk* kiosk = nullptr;

    static void SetUpTestSuite() {
        dir = new hv::testing::TempDir;
        kiosk = new RunningKiosk(
            HV_KIOSK_BIN, {"--windowed"}, shots / "hv-kiosk-not-set-up.log",
            {{"HV_APP_DATA_DIR", (*dir / "app").string()}, {"XDG_DATA_HOME", (*dir / "xdg").string()}});
    }
    static void TearDownTestSuite() {
        delete kiosk;
        delete dir;
    }

    DevTools& main() {
        auto p = kiosk->page("main.html");
        if (!p) throw std::runtime_error(p.error().text());
        DevTools& page = **p;
        EXPECT_TRUE(page.wait_until("window.hvDevices && window.hvNearby && window.hvAssistant", start_limit))
            << kiosk->log();
        return page;
    }
    std::string text(const std::string& expression) { return page_text(main(), expression); }

    // The tab `tab` opened by a tap on its button, the others closed.
    void open(const std::string& tab) {
        DevTools& page = main();
        ASSERT_TRUE(
            page.evaluate("(['devices', 'nearby', 'assistant'].forEach(t => "
                          "document.getElementById(t).hidden = true), 0)"));
        ASSERT_TRUE(press(page, "#" + tab + "-open"));
        ASSERT_TRUE(page.wait_until("!document.getElementById('" + tab + "').hidden", std::chrono::seconds(10)));
    }

    // The tab's title and the not-set-up block's title drawn in their colours; its controls large.
    void expect_drawn(const QImage& image, const std::string& tab, const std::string& state_title) {
        DevTools& page = main();
        for (const std::string& el : {"document.getElementById('" + tab + "-title')", state_title}) {
            EXPECT_GT(hv::testing::pixels_like(image, box_of(page, el), colour_of(page, el)), 300) << el;
        }
        // Not the error colour: a service not set up is no failure.
        const QRgb mark = mark_colour(image, box_of(page, state_title), qRgb(0xef, 0xeb, 0xe1));
        EXPECT_FALSE(qRed(mark) > qGreen(mark) + 60) << colour_name(mark);
        expect_touch_sized(page, image, "#" + tab, 1);
    }
};

TEST_F(NotSetUp, TheDeviceTabSaysTheDeviceServiceIsNotConnected) {
    open("devices");
    DevTools& page = main();
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.devices === 'failed'", std::chrono::seconds(30)));
    EXPECT_EQ(text("document.getElementById('devices-state').dataset.kind"), "unset");
    EXPECT_EQ(text("document.getElementById('devices-status').textContent"), "기기 서비스가 연결되지 않았습니다");
    EXPECT_EQ(text("document.getElementById('devices-status-detail').textContent"),
              "이 키오스크에는 단지의 기기 서비스가 아직 설정되지 않았습니다.");
    // One block says it for the tab: the routines' panel is not shown beside it, nor a retry.
    EXPECT_EQ(text("getComputedStyle(document.getElementById('routine-panel')).display"), "none");
    EXPECT_EQ(text("String(document.getElementById('devices-retry').hidden)"), "true");
    const QImage image = save_shot(page, shots, "main-devices-unset.png");
    ASSERT_FALSE(image.isNull());
    expect_drawn(image, "devices", "document.getElementById('devices-status')");
}

TEST_F(NotSetUp, TheNearbyTabSaysTheSearchAndTheMapAreNotReady) {
    open("nearby");
    DevTools& page = main();
    ASSERT_TRUE(page.wait_until("!document.getElementById('nearby-map-note').hidden", std::chrono::seconds(10)));
    EXPECT_EQ(text("String(document.getElementById('nearby-map').hidden)"), "true");
    ASSERT_TRUE(page.evaluate("hvNearby.search('카페', {lat: 37.5, lng: 127}).then(() => 0)"));
    EXPECT_EQ(text("document.getElementById('nearby').dataset.state"), "unset");
    EXPECT_EQ(text("document.getElementById('nearby-status').textContent"), "주변 검색이 아직 준비되지 않았습니다");
    const QImage image = save_shot(page, shots, "main-nearby-unset.png");
    ASSERT_FALSE(image.isNull());
    expect_drawn(image, "nearby", "document.getElementById('nearby-status')");
    const std::string note = "document.querySelector('#nearby-map-note .state-title')";
    EXPECT_EQ(text(note + ".textContent"), "지도를 보여 드릴 수 없습니다");
    EXPECT_GT(hv::testing::pixels_like(image, box_of(page, note), colour_of(page, note)), 300);
}

TEST_F(NotSetUp, TheAssistantTabSaysItIsNotReady) {
    open("assistant");
    DevTools& page = main();
    ASSERT_TRUE(
        page.wait_until("document.getElementById('assistant').dataset.service === 'unset'", std::chrono::seconds(10)));
    EXPECT_EQ(text("getComputedStyle(document.getElementById('assistant-unset')).display"), "flex");
    EXPECT_EQ(text("getComputedStyle(document.getElementById('assistant-intro')).display"), "none");
    // Without the speech key there is no microphone to offer.
    EXPECT_EQ(text("String(document.getElementById('assistant-mic').hidden)"), "true");
    const QImage image = save_shot(page, shots, "main-assistant-unset.png");
    ASSERT_FALSE(image.isNull());
    expect_drawn(image, "assistant", "document.querySelector('#assistant-unset .state-title')");
}

}  // namespace
}  // namespace hv::kiosk::window_testing
