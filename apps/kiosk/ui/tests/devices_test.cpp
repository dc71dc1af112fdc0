// The device tab of the real hv-kiosk against a stand-in IoT service with the kiosk's login
// granted: the devices and the routines shown as text and drawn where the page laid them out,
// a tap on a device's button sending the control the page built, a press on a routine sending
// the routine's run, and the service's refusals shown on the tab in its own words.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <QImage>

#include "hv/testing/pixels.hpp"
#include "iot_service.hpp"

namespace hv::kiosk::window_testing {
namespace {

using hv::testing::HttpStub;

const std::filesystem::path shots = HV_SHOTS_DIR;

const std::string control_query =
    "mutation cmdDeviceControl($deviceId: String!, $args: ControlCommandArgs!) {\\n"
    "  cmdDeviceControl(deviceId: $deviceId, args: $args) { status code data }\\n}";
const std::string run_body =
    R"({"query":"mutation runManualRoutine($routineId: String!) {\n  runManualRoutine(routineId: $routineId)\n}",)"
    R"("variables":{"routineId":"r1"}})";

// The element the expression names, found on the page.
std::string device(const std::string& id, const std::string& selector) {
    return "[...document.querySelectorAll('#device-list .device')].find(d => d.dataset.id === " + js_string(id) +
           ").querySelector(" + js_string(selector) + ")";
}
const std::string routine_button = "document.querySelector('#routine-list .routine-run')";

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    QRect rect() const { return QRect(x, y, w, h); }
};

struct DevicesTab : ::testing::Test {
    static inline IotKiosk* iot = nullptr;

    static void SetUpTestSuite() { iot = new IotKiosk(shots / "hv-kiosk-devices.log"); }
    static void TearDownTestSuite() {
        delete iot;
        iot = nullptr;
    }

    // The tab opened by a tap on its button, with both lists read.
    DevTools& opened() {
        auto p = iot->granted_page();
        if (!p) throw std::runtime_error(p.error().text());
        DevTools& page = **p;
        if (text(page, "String(document.getElementById('devices').hidden)") == "true") tap(page, "'#devices-open'");
        const std::string done =
            "['shown', 'failed'].includes(document.getElementById('devices').dataset.devices) && "
            "['shown', 'failed'].includes(document.getElementById('devices').dataset.routines)";
        if (!page.wait_until(done, std::chrono::seconds(60))) throw std::runtime_error("탭이 열리지 않았다");
        return page;
    }
    static std::string text(DevTools& page, const std::string& expression) {
        auto v = page.evaluate_text(expression);
        return v ? *v : "오류: " + v.error().text();
    }
    static Box box(DevTools& page, const std::string& element) {
        const std::string b =
            text(page, "(() => { const r = (" + element +
                           ").getBoundingClientRect(); "
                           "return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()");
        Box out;
        EXPECT_EQ(std::sscanf(b.c_str(), "%d %d %d %d", &out.x, &out.y, &out.w, &out.h), 4) << b;
        return out;
    }
    static QRgb colour(DevTools& page, const std::string& element) {
        const std::string c = text(page, "getComputedStyle(" + element + ").color");
        int r = 0, g = 0, b = 0;
        EXPECT_EQ(std::sscanf(c.c_str(), "rgb(%d, %d, %d)", &r, &g, &b), 3) << c;
        return qRgb(r, g, b);
    }
    // A finger on the middle of the element's box: pressed and lifted, as the touch screen sends it.
    static void tap(DevTools& page, const std::string& selector_or_element) {
        const std::string element = selector_or_element.starts_with("'")
                                        ? "document.querySelector(" + selector_or_element + ")"
                                        : selector_or_element;
        const Box b = box(page, element);
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            auto sent = page.command("Input.dispatchMouseEvent",
                                     fmt::format(R"({{"type":"{}","x":{},"y":{},"button":"left","clickCount":1}})",
                                                 type, b.x + b.w / 2, b.y + b.h / 2));
            EXPECT_TRUE(sent) << sent.error().text();
        }
    }
    static QImage shot(DevTools& page, const std::string& name) {
        auto png = page.screenshot();
        EXPECT_TRUE(png) << png.error().text();
        QImage image;
        if (!png || !image.loadFromData(*png, "PNG")) return image;
        std::filesystem::create_directories(shots);
        EXPECT_TRUE(image.save(QString::fromStdString((shots / name).string())));
        return image;
    }
    static std::vector<std::string> bodies_with(std::string_view word) {
        std::vector<std::string> out;
        for (const auto& r : iot->stub.requests())
            if (r.path == iot_graphql_path && r.body.find(word) != std::string::npos) out.push_back(r.body);
        return out;
    }
};

TEST_F(DevicesTab, ADeviceShowsByItsKoreanNameAndATapSendsTheControlThePageBuilt) {
    iot->stub.script(std::string(iot_graphql_path), iot_answer());
    DevTools& page = opened();
    ASSERT_EQ(text(page, "document.getElementById('devices').dataset.devices"), "shown") << iot->kiosk->log();
    // In the service's order; a name like markup stays text.
    EXPECT_EQ(text(page, "[...document.querySelectorAll('.device-name')].map(e => e.textContent).join('|')"),
              R"(에어컨|거실 조명|<img src=x onerror="window.__pwned = 1">)");
    EXPECT_EQ(text(page, "[...document.querySelectorAll('.device-kind')].map(e => e.textContent).join('|')"),
              "에어컨|조명|스위치");
    EXPECT_EQ(text(page, device("L1", ".device-state") + ".textContent"), "켜짐");
    EXPECT_EQ(text(page, "String(document.querySelectorAll('#devices img').length)"), "0");
    EXPECT_EQ(text(page, "String(window.__pwned)"), "undefined");
    EXPECT_EQ(text(page, "document.getElementById('devices-status').textContent"), "");

    const std::string name = device("L1", ".device-name");
    const Box b = box(page, name);
    const QImage image = shot(page, "main-devices.png");
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.rect().contains(b.rect())) << b.x << " " << b.y << " " << b.w << " " << b.h;
    // Bold 30-pixel Hangul: hundreds of pixels of the name's colour inside its box.
    EXPECT_GT(hv::testing::pixels_like(image, b.rect(), colour(page, name)), 400);

    iot->stub.clear_requests();
    const std::string off = "[..." + device("L1", ".device-controls") + ".querySelectorAll('button')][1]";
    ASSERT_EQ(text(page, off + ".textContent"), "끄기");
    tap(page, off);
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.control === 'sent'", std::chrono::seconds(30)))
        << iot->kiosk->log();
    EXPECT_EQ(text(page, device("L1", ".device-result") + ".textContent"), "보냈습니다.");
    const auto sent = bodies_with("cmdDeviceControl");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"query":")" + control_query + R"(","variables":{"deviceId":"L1","args":{"switch":"OFF"}}})");
}

TEST_F(DevicesTab, ARoutineShowsWhatItSaysAndAPressRunsIt) {
    iot->stub.script(std::string(iot_graphql_path), iot_answer());
    DevTools& page = opened();
    ASSERT_EQ(text(page, "document.getElementById('devices').dataset.routines"), "shown") << iot->kiosk->log();
    const std::string name = routine_button + ".querySelector('.routine-name')";
    const std::string says = routine_button + ".querySelector('.routine-says')";
    EXPECT_EQ(text(page, name + ".textContent"), "외출");
    EXPECT_EQ(text(page, routine_button + ".querySelector('.routine-device-name').textContent"), "에어컨");
    EXPECT_EQ(text(page, says + ".textContent"), "끄기 (다음에 켜면 냉방, 24°C)");
    EXPECT_EQ(text(page, "String(document.querySelectorAll('.routine-says').length)"), "1");

    const Box name_box = box(page, name);
    const Box says_box = box(page, says);
    const QImage image = shot(page, "main-routines.png");
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.rect().contains(name_box.rect()));
    ASSERT_TRUE(image.rect().contains(says_box.rect()));
    EXPECT_GT(hv::testing::pixels_like(image, name_box.rect(), colour(page, name)), 300);
    EXPECT_GT(hv::testing::pixels_like(image, says_box.rect(), colour(page, says)), 300);

    iot->stub.clear_requests();
    tap(page, routine_button);
    ASSERT_TRUE(page.wait_until("document.getElementById('devices').dataset.run === 'sent'", std::chrono::seconds(30)))
        << iot->kiosk->log();
    EXPECT_EQ(text(page, "document.querySelector('.routine-result').textContent"), "실행하라고 보냈습니다.");
    // The run read the lists again before it sent the routine; the preview came back unchanged.
    const auto runs = bodies_with("runManualRoutine");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], run_body);
    // The page asked for no routines since the lists were shown: the routine list read is the run's.
    std::vector<std::string> order;
    for (const auto& r : iot->stub.requests())
        for (const char* word : {"DeviceListQuery", "RoutineListQuery", "runManualRoutine"})
            if (r.body.find(word) != std::string::npos && (order.empty() || order.back() != word))
                order.push_back(word);
    EXPECT_EQ(fmt::format("{}", fmt::join(order, " ")), "DeviceListQuery RoutineListQuery runManualRoutine");
    EXPECT_TRUE(iot->kiosk->wait_log("루틴을 실행하라고 보냈다", std::chrono::seconds(10)));
}

TEST_F(DevicesTab, TheServicesRefusalsShowAsTextOnTheTab) {
    iot->stub.script(std::string(iot_graphql_path), iot_answer(R"({"status":400,"code":"BAD"})", "false"));
    DevTools& page = opened();
    tap(page, "[..." + device("ac1", ".device-controls") + ".querySelectorAll('button')][0]");
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.control === 'failed'", std::chrono::seconds(30)))
        << iot->kiosk->log();
    EXPECT_EQ(text(page, device("ac1", ".device-result") + ".textContent"), "기기가 명령을 받지 않았다(400 BAD)");

    tap(page, routine_button);
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.run === 'failed'", std::chrono::seconds(30)))
        << iot->kiosk->log();
    EXPECT_EQ(text(page, "document.querySelector('.routine-result').textContent"), "iot-api 가 루틴을 받지 않았다");
    // The buttons take presses again.
    EXPECT_EQ(text(page, "String(" + routine_button + ".disabled)"), "false");

    // The service fails the list: the tab says so in its words and its own.
    HttpStub::Answer broken;
    broken.status = 500;
    broken.reason = "Internal Server Error";
    broken.body = "{}";
    iot->stub.script(std::string(iot_graphql_path), broken);
    tap(page, "'#devices-close'");
    tap(page, "'#devices-open'");
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.devices === 'failed' && "
                        "document.getElementById('devices').dataset.routines === 'failed'",
                        std::chrono::seconds(30)))
        << iot->kiosk->log();
    EXPECT_EQ(text(page, "document.getElementById('devices-status').textContent"),
              "기기 목록을 읽지 못했습니다: iot-api 가 요청을 받지 않았다(500 Internal Server Error)");
    EXPECT_EQ(text(page, "String(document.querySelectorAll('.device').length)"), "0");
    EXPECT_EQ(text(page, "document.getElementById('routines-status').textContent"),
              "루틴을 읽지 못했습니다: iot-api 가 요청을 받지 않았다(500 Internal Server Error)");
}

TEST_F(DevicesTab, APlaceWithoutDevicesOrRoutinesSaysSo) {
    iot->stub.script(std::string(iot_graphql_path), iot_answer(R"({"status":200})", "true", "[]", "[]"));
    DevTools& page = opened();
    tap(page, "'#devices-close'");
    EXPECT_EQ(text(page, "String(document.getElementById('devices').hidden)"), "true");
    tap(page, "'#devices-open'");
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.devices === 'shown' && "
                        "document.getElementById('devices').dataset.routines === 'shown'",
                        std::chrono::seconds(30)))
        << iot->kiosk->log();
    EXPECT_EQ(text(page, "document.getElementById('devices-status').textContent"), "이 장소에 등록된 기기가 없습니다.");
    EXPECT_EQ(text(page, "document.getElementById('routines-status').textContent"), "실행할 수 있는 루틴이 없습니다.");
    EXPECT_EQ(text(page, "String(document.querySelectorAll('.device, .routine').length)"), "0");
}

}  // namespace
}  // namespace hv::kiosk::window_testing
