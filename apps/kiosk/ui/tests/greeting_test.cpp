// The home screen's greeting and weather in the real hv-kiosk, against a stand-in IoT service
// and a stand-in language-model service: the weather as the service sent it, outside text as
// text; the greeting asked with the summary made from that weather and drawn in its box; and a
// failed later call that leaves the lines as they were.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QImage>

#include "greeting_services.hpp"
#include "hv/json/owned.hpp"
#include "hv/testing/pixels.hpp"
#include "screen_checks.hpp"

namespace hv::kiosk::window_testing {
namespace {

const std::filesystem::path shots = HV_SHOTS_DIR;

int local_hour() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    return parts.tm_hour;
}

struct Greeting : ::testing::Test {
    static inline GreetingServices* services = nullptr;

    static void SetUpTestSuite() { services = new GreetingServices(shots / "hv-kiosk-greeting.log"); }
    static void TearDownTestSuite() {
        delete services;
        services = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(services, nullptr);
        ASSERT_TRUE(services->granted_and_greeted()) << services->kiosk->log();
    }

    static DevTools& page() { return services->main(); }
    static std::string text(const std::string& expression) {
        auto v = page().evaluate_text(expression);
        return v ? *v : "오류: " + v.error().text();
    }
    static std::string text_of(const std::string& id) {
        return text("document.getElementById(" + js_string(id) + ").textContent");
    }
    static std::string all(const std::string& selector) {
        return text("[...document.querySelectorAll(" + js_string(selector) + ")].map(e => e.textContent).join('|')");
    }
    // left top width height, rounded.
    static std::string box_of(const std::string& selector) {
        return text("(() => { const r = document.querySelector(" + js_string(selector) +
                    ").getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); "
                    "})()");
    }
    static std::size_t posts(const hv::testing::HttpStub& stub, const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : stub.requests()) n += r.path == path;
        return n;
    }
};

TEST_F(Greeting, TheWeatherShowsAsTheServiceSentItAndOutsideTextStaysText) {
    EXPECT_EQ(text_of("weather-status"), "흐림");
    EXPECT_EQ(text_of("weather-temp"), "23°");
    EXPECT_EQ(text_of("weather-detail"), "체감 23° · 습도 60% · 미세먼지 좋음 · 자외선 3");
    const std::string place = text_of("weather-place");
    EXPECT_EQ(place.find(R"(<img src=x onerror="window.__pwned = 1">역삼동 · )"), 0u) << place;
    EXPECT_TRUE(place.ends_with(" 기준")) << place;
    EXPECT_EQ(text("String(document.querySelectorAll('#weather img').length)"), "0");
    EXPECT_EQ(text("String(window.__pwned)"), "undefined");
    // Four days of the forecast, each as far as the service gave it.
    EXPECT_EQ(text("[...document.querySelectorAll('#weather-forecast .forecast-day')].map(d => "
                   "[...d.children].map(c => c.textContent).join(',')).join('|')"),
              "1/2,흐림/비,15° / 26°,강수 60%|1/3,맑음,-1° / 7°,강수 10%|모레,눈,,|1/5,,3°,");

    // The weather sits beside the greeting, above the market figures and the headlines.
    int wx = 0, wy = 0, ww = 0, wh = 0, mx = 0, my = 0, mw = 0, mh = 0;
    ASSERT_EQ(std::sscanf(box_of("#weather").c_str(), "%d %d %d %d", &wx, &wy, &ww, &wh), 4);
    ASSERT_EQ(std::sscanf(box_of("#market").c_str(), "%d %d %d %d", &mx, &my, &mw, &mh), 4);
    EXPECT_GT(wh, 0);
    EXPECT_LE(wy + wh, my) << box_of("#weather") << " / " << box_of("#market");
    int gx = 0, gy = 0, gw = 0, gh = 0;
    ASSERT_EQ(std::sscanf(box_of("#greeting").c_str(), "%d %d %d %d", &gx, &gy, &gw, &gh), 4);
    EXPECT_LE(gx + gw, wx);
    EXPECT_LE(gy + gh, my);
}

TEST_F(Greeting, TheFirstLineIsAskedWithTheWeatherSummaryAndDrawnInItsBox) {
    EXPECT_EQ(text_of("greeting-line1"), greeting_line1);
    EXPECT_EQ(text_of("greeting-line2"), greeting_line2);

    // One request, written from the summary the page made of the weather answer.
    const auto requests = services->ai.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-window-test");
    auto body = hv::json::OwnedValue::parse(requests[0].body);
    ASSERT_TRUE(body) << body.error().text();
    const hv::json::Value* content = body->pointer("/messages/0/content");
    ASSERT_NE(content, nullptr);
    ASSERT_TRUE(content->is_string());
    const std::string brief(content->as_string());
    const std::string head = "지금 날씨: 날씨 흐림, 기온 23도, 강수확률 10%, 미세먼지 좋음, 자외선지수 3, 지금 ";
    const std::string tail = "시\n오늘의 주제: 흐림. 가볍게 하루를 응원하는 인사를 건넨다";
    ASSERT_TRUE(brief.starts_with(head) && brief.ends_with(tail)) << brief;
    const int hour = std::stoi(brief.substr(head.size(), brief.size() - head.size() - tail.size()));
    const int now = local_hour();
    EXPECT_TRUE(hour == now || (hour + 1) % 24 == now) << brief;

    const std::string box = box_of("#greeting-line1");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "%d %d %d %d", &x, &y, &w, &h), 4) << box;
    const std::string colour = text("getComputedStyle(document.getElementById('greeting-line1')).color");
    int r = 0, g = 0, b = 0;
    ASSERT_EQ(std::sscanf(colour.c_str(), "rgb(%d, %d, %d)", &r, &g, &b), 3) << colour;

    auto png = page().screenshot();
    ASSERT_TRUE(png) << png.error().text();
    std::filesystem::create_directories(shots);
    QImage image;
    ASSERT_TRUE(image.loadFromData(*png, "PNG"));
    ASSERT_TRUE(image.save(QString::fromStdString((shots / "main-greeting.png").string())));
    const QRect line(x, y, w, h);
    ASSERT_TRUE(image.rect().contains(line)) << box;
    // Bold 44-pixel Hangul: many hundreds of pixels of the line's colour inside its box.
    EXPECT_GT(hv::testing::pixels_like(image, line, qRgb(r, g, b)), 800) << box;
}

TEST_F(Greeting, AFailedLaterCallKeepsTheLines) {
    const std::size_t asked = services->ai.requests().size();
    // Rain now: a new weather key within the hour, which the application will not write for.
    services->iot.script("/api/graphql", json_reply(weather_answer("비")));
    ASSERT_TRUE(page().evaluate("hvHome.refreshWeather().then(() => 0)"));
    EXPECT_EQ(text_of("weather-status"), "비");
    EXPECT_EQ(text("document.getElementById('greeting').dataset.state"), "failed");
    EXPECT_EQ(text_of("greeting-line1"), greeting_line1);
    EXPECT_EQ(text_of("greeting-line2"), greeting_line2);
    EXPECT_EQ(services->ai.requests().size(), asked);
    // The refusal the page met, asked the same way.
    EXPECT_EQ(text("hvKiosk.invoke('ai_greeting', {weather: {cond: '비'}}).then(() => 'made', e => e.message)"),
              "인사말을 만든 지 얼마 되지 않아 새로 만들지 않는다");

    // The IoT service fails: the weather and the lines both stay.
    const std::size_t weather_asked = posts(services->iot, "/api/graphql");
    services->iot.script("/api/graphql", json_reply("{}", 500, "Internal Server Error"));
    ASSERT_TRUE(page().evaluate("hvHome.refreshWeather().then(() => 0)"));
    EXPECT_EQ(posts(services->iot, "/api/graphql"), weather_asked + 1);
    EXPECT_EQ(text_of("weather-status"), "비");
    EXPECT_EQ(text_of("weather-temp"), "23°");
    EXPECT_EQ(text_of("greeting-line1"), greeting_line1);
    EXPECT_EQ(text_of("greeting-line2"), greeting_line2);

    // Back to the first weather: its greeting comes back from the application, unasked.
    services->iot.script("/api/graphql", json_reply(weather_answer("흐림")));
    ASSERT_TRUE(page().evaluate("hvHome.refreshWeather().then(() => 0)"));
    EXPECT_EQ(text_of("weather-status"), "흐림");
    EXPECT_EQ(text("document.getElementById('greeting').dataset.state"), "shown");
    EXPECT_EQ(text_of("greeting-line1"), greeting_line1);
    EXPECT_EQ(services->ai.requests().size(), asked);
}

// Ready, the home is the residents': no state line over it, the kiosk's ID small in the corner,
// and the three tabs large enough for a finger.
TEST_F(Greeting, TheReadyHomeKeepsOnlyTheKioskIdInACornerAndItsTabsAreLarge) {
    DevTools& main = page();
    EXPECT_EQ(text("document.body.dataset.shown"), "ready");
    EXPECT_EQ(text_of("screen-title"), "");
    EXPECT_EQ(text_of("screen-kiosk"), "키오스크 ID KSK-00000000");
    EXPECT_EQ(text("String(document.body.innerText.includes('준비되었습니다'))"), "false");
    const QImage image = save_shot(main, shots, "main-home-ready.png");
    ASSERT_FALSE(image.isNull());
    const QRect corner = window_testing::box_of(main, "document.getElementById('screen-kiosk')");
    EXPECT_LE(corner.height(), 30);
    EXPECT_LT(corner.left(), 60);
    EXPECT_GT(corner.top(), image.height() - 80);
    EXPECT_GT(hv::testing::pixels_like(image, corner, colour_of(main, "document.getElementById('screen-kiosk')")), 60);
    // The greeting leads the screen: nothing of the launcher's above it.
    EXPECT_LT(window_testing::box_of(main, "document.getElementById('greeting')").top(), 200);
    expect_touch_sized(main, image, "#tabs", 3);
}

}  // namespace
}  // namespace hv::kiosk::window_testing
