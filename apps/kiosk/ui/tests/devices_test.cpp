// The device tab of the real hv-kiosk against a stand-in IoT service with the kiosk's login
// granted: the devices and the routines shown as text and drawn where the page laid them out,
// a tap on a device's button sending the control the page built, a press on a routine sending
// the routine's run, and the service's refusals shown on the tab in its own words.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <QImage>

#include "hv/testing/pixels.hpp"
#include "iot_service.hpp"
#include "screen_checks.hpp"

namespace hv::kiosk::window_testing {
namespace {

using hv::testing::HttpStub;

// The kiosk's log and the screenshots of these tests go here; the path is fixed when the test is
// built, and shot() makes the directory when it is absent.
const std::filesystem::path shots = HV_SHOTS_DIR;

// The doubled backslash leaves a backslash and an n in the string, which is how a line break
// stands inside the JSON body. The test compares the raw body, not parsed JSON, so spacing counts
// as well.
const std::string control_query =
    "mutation cmdDeviceControl($deviceId: String!, $args: ControlCommandArgs!) {\\n"
    "  cmdDeviceControl(deviceId: $deviceId, args: $args) { status code data }\\n}";
// In a raw literal \n is already two characters, so this needs no doubling as control_query does.
// It is the whole request body, compared character for character: key order and spacing are part
// of the expectation.
const std::string run_body =
    R"({"query":"mutation runManualRoutine($routineId: String!) {\n  runManualRoutine(routineId: $routineId)\n}",)"
    R"("variables":{"routineId":"r1"}})";

// The element the expression names, found on the page.
std::string device(const std::string& id, const std::string& selector) {
    // The card is found by comparing its data-id, not by building a CSS selector from the id, so
    // an id needs no CSS escaping. When no card has the id, find gives undefined and the next call
    // throws in the page, which text() then returns as an error message.
    return "[...document.querySelectorAll('#device-list .device')].find(d => d.dataset.id === " + js_string(id) +
           ").querySelector(" + js_string(selector) + ")";
}
// Takes the first run button on the page, which is enough while the scripted answer holds a single
// routine.
const std::string routine_button = "document.querySelector('#routine-list .routine-run')";
// The pages' background, and what stands out from it.
const QRgb paper = qRgb(0xf4, 0xf1, 0xea);
// The background behind a result inside a device's card; the routine's result and the status
// titles are measured against paper instead. Measuring against the wrong one would make the
// background itself look like a mark.
const QRgb surface = qRgb(0xfb, 0xfa, 0xf6);
// Red has to lead both other channels by more than 60: (180, 50, 40) passes, (180, 130, 40) does
// not, since 180 is below 190.
bool reddish(QRgb c) { return qRed(c) > qGreen(c) + 60 && qRed(c) > qBlue(c) + 60; }
// The lead over blue may be small so that a bluish green counts: (40, 110, 90) passes, as 110 is
// above 70 and above 100, while (110, 130, 100) fails against red.
bool greenish(QRgb c) { return qGreen(c) > qRed(c) + 30 && qGreen(c) > qBlue(c) + 10; }

// An element's place in whole CSS pixels from the corner of the viewport. The same numbers are
// used as pointer coordinates and as pixels of the screenshot, so the tests rely on one CSS pixel
// being one image pixel.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    QRect rect() const { return QRect(x, y, w, h); }
};

// The kiosk and its page are shared by the whole suite, so the stub's script, the recorded
// requests and the state of the tab carry over from test to test. A test has to script the answer
// it depends on before the read that uses it, and clear the requests before it counts them.
struct DevicesTab : ::testing::Test {
    // Owned by the suite: set before the first test and deleted after the last, so it may be
    // dereferenced inside a test but not while static objects are built.
    static inline IotKiosk* iot = nullptr;

    static void SetUpTestSuite() { iot = new IotKiosk(shots / "hv-kiosk-devices.log"); }
    static void TearDownTestSuite() {
        delete iot;
        iot = nullptr;
    }

    // The tab opened by a tap on its button, with both lists read.
    DevTools& opened() {
        // This function returns a reference, and ASSERT macros work only in functions returning
        // void, so failures are thrown; GoogleTest reports the exception as a failure of the
        // running test.
        auto p = iot->granted_page();
        if (!p) throw std::runtime_error(p.error().text());
        // Either way the lists are read from what the stub is scripted with now. A tab left open
        // by an earlier test would otherwise still show that test's answer.
        DevTools& page = **p;
        // Opened by a tap; opened already, read anew.
        if (text(page, "String(document.getElementById('devices').hidden)") == "true")
            tap(page, "'#devices-open'");
        else if (!page.evaluate("hvDevices.close(), hvDevices.open().then(() => 0)"))
            throw std::runtime_error("탭을 다시 열지 못했다");
        // A failed read ends the wait too, so a test that scripts an error can also begin here. A
        // test that needs the lists has to check for 'shown' itself. Devices and routines are read
        // and marked separately, hence both conditions.
        const std::string done =
            "['shown', 'failed'].includes(document.getElementById('devices').dataset.devices) && "
            "['shown', 'failed'].includes(document.getElementById('devices').dataset.routines)";
        if (!page.wait_until(done, std::chrono::seconds(60))) throw std::runtime_error("탭이 열리지 않았다");
        return page;
    }
    // An evaluation error comes back as text instead of stopping the test: the comparison at the
    // caller then fails and prints the reason in place of the value.
    static std::string text(DevTools& page, const std::string& expression) {
        auto v = page.evaluate_text(expression);
        return v ? *v : "오류: " + v.error().text();
    }
    // The page rounds the four numbers, since the rectangle may have fractions that %d would not
    // read. "12 340 96 44" becomes x 12, y 340, w 96, h 44. If the element is missing, the text is
    // an error message, the count is not 4, and what was not read stays zero.
    static Box box(DevTools& page, const std::string& element) {
        const std::string b =
            text(page, "(() => { const r = (" + element +
                           ").getBoundingClientRect(); "
                           "return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()");
        Box out;
        EXPECT_EQ(std::sscanf(b.c_str(), "%d %d %d %d", &out.x, &out.y, &out.w, &out.h), 4) << b;
        return out;
    }
    // The computed style turns whatever notation the stylesheet uses into "rgb(r, g, b)". A colour
    // with transparency is written "rgba(...)", which does not match the format: the expectation
    // fails and black is returned.
    static QRgb colour(DevTools& page, const std::string& element) {
        const std::string c = text(page, "getComputedStyle(" + element + ").color");
        int r = 0, g = 0, b = 0;
        EXPECT_EQ(std::sscanf(c.c_str(), "rgb(%d, %d, %d)", &r, &g, &b), 3) << c;
        return qRgb(r, g, b);
    }
    // A finger on the middle of the element's box: pressed and lifted, as the touch screen sends it.
    static void tap(DevTools& page, const std::string& selector_or_element) {
        // A leading quote marks a selector already written as a JavaScript string:
        // "'#devices-open'" becomes document.querySelector('#devices-open'). Anything else is
        // taken as an expression that yields the element.
        const std::string element = selector_or_element.starts_with("'")
                                        ? "document.querySelector(" + selector_or_element + ")"
                                        : selector_or_element;
        // The box is measured once, so press and release land on the same point even if the page
        // moves in between. A box at 100, 40 of 81 by 30 is tapped at 140, 55. Nothing is
        // scrolled: the element has to be in view already.
        const Box b = box(page, element);
        for (const char* type : {"mousePressed", "mouseReleased"}) {
            auto sent = page.command("Input.dispatchMouseEvent",
                                     fmt::format(R"({{"type":"{}","x":{},"y":{},"button":"left","clickCount":1}})",
                                                 type, b.x + b.w / 2, b.y + b.h / 2));
            // An expectation rather than an assertion, so the release is still sent after a press
            // that failed and the button is not left held for the next test.
            EXPECT_TRUE(sent) << sent.error().text();
        }
    }
    // Returns a null image when the page could not be captured or the PNG could not be read, so
    // callers assert on isNull() before they measure pixels.
    static QImage shot(DevTools& page, const std::string& name) {
        auto png = page.screenshot();
        EXPECT_TRUE(png) << png.error().text();
        QImage image;
        // The failed result is tested first, because dereferencing it to load the image would not
        // be valid.
        if (!png || !image.loadFromData(*png, "PNG")) return image;
        std::filesystem::create_directories(shots);
        EXPECT_TRUE(image.save(QString::fromStdString((shots / name).string())));
        return image;
    }
    // Picks out the GraphQL requests whose body contains the word, in recorded order. It sees what
    // was recorded since the last clear_requests(), so a test clears before the tap it wants to
    // count.
    static std::vector<std::string> bodies_with(std::string_view word) {
        std::vector<std::string> out;
        for (const auto& r : iot->stub.requests())
            if (r.path == iot_graphql_path && r.body.find(word) != std::string::npos) out.push_back(r.body);
        return out;
    }
};

TEST_F(DevicesTab, ADeviceShowsByItsKoreanNameAndATapSendsTheControlThePageBuilt) {
    // Scripted before the tab is opened, since opened() starts the read.
    iot->stub.script(std::string(iot_graphql_path), iot_answer());
    DevTools& page = opened();
    // opened() accepts a failed read as well; stopping here puts the kiosk's log in the report
    // instead of a row of mismatched texts.
    ASSERT_EQ(text(page, "document.getElementById('devices').dataset.devices"), "shown") << iot->kiosk->log();
    // In the service's order; a name like markup stays text.
    EXPECT_EQ(text(page, "[...document.querySelectorAll('.device-name')].map(e => e.textContent).join('|')"),
              R"(에어컨|거실 조명|<img src=x onerror="window.__pwned = 1">)");
    EXPECT_EQ(text(page, "[...document.querySelectorAll('.device-kind')].map(e => e.textContent).join('|')"),
              "에어컨|조명|스위치");
    EXPECT_EQ(text(page, device("L1", ".device-state") + ".textContent"), "켜짐");
    // Inserted as markup, the third name would create an img element, and its broken source would
    // run the onerror handler that sets __pwned. The element count and the variable cover both
    // effects.
    EXPECT_EQ(text(page, "String(document.querySelectorAll('#devices img').length)"), "0");
    EXPECT_EQ(text(page, "String(window.__pwned)"), "undefined");
    EXPECT_EQ(text(page, "document.getElementById('devices-status').textContent"), "");

    const std::string name = device("L1", ".device-name");
    const Box b = box(page, name);
    const QImage image = shot(page, "main-devices.png");
    ASSERT_FALSE(image.isNull());
    // The name has to lie wholly inside the screenshot, otherwise the pixel count below would
    // measure a region that was not captured.
    ASSERT_TRUE(image.rect().contains(b.rect())) << b.x << " " << b.y << " " << b.w << " " << b.h;
    // Bold 30-pixel Hangul: hundreds of pixels of the name's colour inside its box.
    EXPECT_GT(hv::testing::pixels_like(image, b.rect(), colour(page, name)), 400);
    // The way back, the devices' buttons and the routine: each large enough for a finger.
    expect_touch_sized(page, image, "#devices", 8);

    // Drops the requests made while opening, so what is found afterwards belongs to the tap.
    iot->stub.clear_requests();
    // The buttons have no id of their own here and are addressed by position; the label is
    // asserted before the tap so that a changed order stops the test instead of sending another
    // control.
    const std::string off = "[..." + device("L1", ".device-controls") + ".querySelectorAll('button')][1]";
    ASSERT_EQ(text(page, off + ".textContent"), "끄기");
    tap(page, off);
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.control === 'sent'", std::chrono::seconds(30)))
        << iot->kiosk->log();
    EXPECT_EQ(text(page, device("L1", ".device-result") + ".textContent"), "보냈습니다.");
    const auto sent = bodies_with("cmdDeviceControl");
    // One tap must send one control, not two; the assertion also guards the index on the next
    // line.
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
    // The routine in the answer has a single step, so a second line would mean a step shown twice
    // or one made up.
    EXPECT_EQ(text(page, "String(document.querySelectorAll('.routine-says').length)"), "1");

    const Box name_box = box(page, name);
    const Box says_box = box(page, says);
    const QImage image = shot(page, "main-routines.png");
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.rect().contains(name_box.rect()));
    ASSERT_TRUE(image.rect().contains(says_box.rect()));
    EXPECT_GT(hv::testing::pixels_like(image, name_box.rect(), colour(page, name)), 300);
    EXPECT_GT(hv::testing::pixels_like(image, says_box.rect(), colour(page, says)), 300);

    // Cleared after the lists were shown, so the order checked at the end begins with the reads
    // that the press itself causes.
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
    // A word is noted only when it differs from the one before, so a query repeated in a row
    // counts once. Device list, device list, routine list, run gives three words, but a device
    // list read again after the routine list would appear as a fourth and fail.
    for (const auto& r : iot->stub.requests())
        for (const char* word : {"DeviceListQuery", "RoutineListQuery", "runManualRoutine"})
            if (r.body.find(word) != std::string::npos && (order.empty() || order.back() != word))
                order.push_back(word);
    EXPECT_EQ(fmt::format("{}", fmt::join(order, " ")), "DeviceListQuery RoutineListQuery runManualRoutine");
    // The application's side of the same event: the page's 'sent' is matched by a line in the
    // kiosk's log.
    EXPECT_TRUE(iot->kiosk->wait_log("루틴을 실행하라고 보냈다", std::chrono::seconds(10)));
}

TEST_F(DevicesTab, TheServicesRefusalsShowAsTextOnTheTab) {
    // The first argument answers the control, and its 400 and BAD return in the message below; the
    // second is the run's result. Neither touches the lists, so the tab still opens with its cards
    // and buttons.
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
    // Unlike the refusals above, this fails at the HTTP level, so the list queries fail too. The
    // status and the reason appear together in the detail text checked below.
    broken.status = 500;
    broken.reason = "Internal Server Error";
    broken.body = "{}";
    iot->stub.script(std::string(iot_graphql_path), broken);
    // Closing and opening makes the tab read again, now against the failing answer.
    tap(page, "'#devices-close'");
    tap(page, "'#devices-open'");
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.devices === 'failed' && "
                        "document.getElementById('devices').dataset.routines === 'failed'",
                        std::chrono::seconds(30)))
        << iot->kiosk->log();
    EXPECT_EQ(text(page, "document.getElementById('devices-state').dataset.kind"), "failed");
    EXPECT_EQ(text(page, "document.getElementById('devices-status').textContent"), "기기 목록을 읽지 못했습니다");
    EXPECT_EQ(text(page, "document.getElementById('devices-status-detail').textContent"),
              "iot-api 가 요청을 받지 않았다(500 Internal Server Error)");
    // The cards shown before the failure must be gone: old devices beside an error would look as
    // if they could still be controlled.
    EXPECT_EQ(text(page, "String(document.querySelectorAll('.device').length)"), "0");
    EXPECT_EQ(text(page, "document.getElementById('routines-status').textContent"), "루틴을 읽지 못했습니다");
    EXPECT_EQ(text(page, "document.getElementById('routines-status-detail').textContent"),
              "iot-api 가 요청을 받지 않았다(500 Internal Server Error)");
    EXPECT_EQ(text(page, "String(document.getElementById('devices-retry').hidden)"), "false");

    // The failure is drawn in the error colour, with a way to try again as large as any control.
    const QImage image = shot(page, "main-devices-failed.png");
    ASSERT_FALSE(image.isNull());
    const std::string title = "document.getElementById('devices-status')";
    EXPECT_GT(hv::testing::pixels_like(image, box(page, title).rect(), colour(page, title)), 300);
    // The count above shows that the title is drawn in its computed colour, whatever that is; this
    // shows that the colour on the screen is a red.
    EXPECT_TRUE(reddish(mark_colour(image, box(page, title).rect(), paper)))
        << colour_name(mark_colour(image, box(page, title).rect(), paper));
    expect_touch_sized(page, image, "#devices", 3);

    // Once the service answers again, a press on it reads the list anew.
    iot->stub.script(std::string(iot_graphql_path), iot_answer());
    tap(page, "'#devices-retry'");
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.devices === 'shown'", std::chrono::seconds(30)))
        << iot->kiosk->log();
    EXPECT_EQ(text(page, "String(document.querySelectorAll('.device').length)"), "3");
    // With the list back, the state panel has to leave its failed kind, not merely be joined by
    // the cards.
    EXPECT_EQ(text(page, "document.getElementById('devices-state').dataset.kind"), "none");
}

TEST_F(DevicesTab, APlaceWithoutDevicesOrRoutinesSaysSo) {
    // The last two arguments are the device list and the routine list, both empty but well-formed,
    // so the reads succeed.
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
    EXPECT_EQ(text(page, "document.getElementById('devices-status').textContent"), "이 공간에 등록된 기기가 없습니다");
    EXPECT_EQ(text(page, "document.getElementById('routines-status').textContent"), "실행할 수 있는 루틴이 없습니다");
    // An empty list is a successful read: data-devices says 'shown' while the state panel's kind
    // says 'empty', which tells it apart from a failure.
    EXPECT_EQ(text(page, "document.getElementById('devices-state').dataset.kind"), "empty");
    EXPECT_EQ(text(page, "String(document.querySelectorAll('.device, .routine').length)"), "0");
    const QImage image = shot(page, "main-devices-empty.png");
    ASSERT_FALSE(image.isNull());
    const std::string title = "document.getElementById('devices-status')";
    EXPECT_GT(hv::testing::pixels_like(image, box(page, title).rect(), colour(page, title)), 300);
    expect_touch_sized(page, image, "#devices", 1);
}

TEST_F(DevicesTab, WhileTheListsAreReadTheTabSaysSo) {
    // A failed read leaves nothing shown; the read tried again says it is under way.
    HttpStub::Answer broken;
    broken.status = 503;
    broken.reason = "Service Unavailable";
    iot->stub.script(std::string(iot_graphql_path), broken);
    DevTools& page = opened();
    tap(page, "'#devices-close'");
    tap(page, "'#devices-open'");
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.devices === 'failed'", std::chrono::seconds(30)));
    HttpStub::Answer slow = iot_answer();
    // Long enough for the loading texts to be read and a screenshot taken before the answer
    // arrives; a shorter delay could let the lists appear in the middle of the checks.
    slow.delay = std::chrono::milliseconds(4000);
    iot->stub.script(std::string(iot_graphql_path), slow);
    tap(page, "'#devices-retry'");
    // The routines have a retry button of their own; without this tap they would keep showing the
    // failure while the devices load.
    tap(page, "'#routines-retry'");
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.devices === 'loading'", std::chrono::seconds(10)));
    EXPECT_EQ(text(page, "document.getElementById('devices-state').dataset.kind"), "loading");
    EXPECT_EQ(text(page, "document.getElementById('devices-status').textContent"), "기기 목록을 읽고 있습니다");
    EXPECT_EQ(text(page, "document.getElementById('routines-status').textContent"), "루틴을 읽고 있습니다");
    const QImage image = shot(page, "main-devices-loading.png");
    ASSERT_FALSE(image.isNull());
    const std::string title = "document.getElementById('devices-status')";
    EXPECT_GT(hv::testing::pixels_like(image, box(page, title).rect(), colour(page, title)), 300);
    // The tab's own name in its title bar, and the way back.
    const std::string tab_title = "document.getElementById('devices-title')";
    EXPECT_EQ(text(page, tab_title + ".textContent"), "장치 제어");
    EXPECT_GT(hv::testing::pixels_like(image, box(page, tab_title).rect(), colour(page, tab_title)), 600);
    expect_touch_sized(page, image, "#devices", 1);
    // Requests from here on are answered without the delay; the 30 seconds below leave room for
    // the four-second answers already asked for.
    iot->stub.script(std::string(iot_graphql_path), iot_answer());
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.devices === 'shown' && "
                        "document.getElementById('devices').dataset.routines === 'shown'",
                        std::chrono::seconds(30)));
}

// Sent is green with its mark, refused is red with its own; pressed, under way and disabled
// buttons each have a colour of their own.
TEST_F(DevicesTab, EachOutcomeAndButtonStateHasItsOwnColour) {
    // The control succeeds and the run is refused, so a single screenshot can hold both outcomes
    // side by side.
    iot->stub.script(std::string(iot_graphql_path), iot_answer(R"({"status":200,"code":"OK","data":null})", "false"));
    DevTools& page = opened();
    ASSERT_EQ(text(page, "document.getElementById('devices').dataset.devices"), "shown") << iot->kiosk->log();
    const std::string on = "[..." + device("L1", ".device-controls") + ".querySelectorAll('button')][0]";
    const std::string off = "[..." + device("L1", ".device-controls") + ".querySelectorAll('button')][1]";
    // Four pixels are cut from each side to clear the border, and fill goes four further in. For a
    // button whose box starts at 100, the rectangle starts at 104 and the sample is taken at 108.
    const QRect on_box = box(page, on).rect().adjusted(4, 4, -4, -4);
    const QRect off_box = box(page, off).rect().adjusted(4, 4, -4, -4);
    // A button's own colour: its corner inside the border, clear of the label.
    const auto fill = [](const QImage& image, const QRect& r) { return image.pixel(r.left() + 4, r.top() + 4); };
    const QImage rest = shot(page, "main-devices-rest.png");
    ASSERT_FALSE(rest.isNull());

    // A finger held on 끄기.
    const QRect off_whole = box(page, off).rect();
    // tap() sends press and release together; here they are sent apart so that a screenshot fits
    // between them. The point is fixed beforehand, so the release falls where the press did.
    const auto mouse = [&](const char* type) {
        auto sent = page.command("Input.dispatchMouseEvent",
                                 fmt::format(R"({{"type":"{}","x":{},"y":{},"button":"left","clickCount":1}})", type,
                                             off_whole.center().x(), off_whole.center().y()));
        EXPECT_TRUE(sent) << sent.error().text();
    };
    // The control is answered slowly: its buttons stay under way and disabled for a while.
    HttpStub::Answer slow = iot_answer(R"({"status":200,"code":"OK","data":null})", "false");
    // Covers the wait for aria-busy, the pause and the screenshot of the busy state; with a quick
    // answer the buttons would be back at rest before they were captured.
    slow.delay = std::chrono::milliseconds(3000);
    iot->stub.script(std::string(iot_graphql_path), slow);
    mouse("mousePressed");
    // Gives the page time to draw the pressed look before it is captured.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const QImage pressed = shot(page, "main-devices-pressed.png");
    mouse("mouseReleased");
    ASSERT_TRUE(page.wait_until(off + ".getAttribute('aria-busy') === 'true'", std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // While one button of a device is under way, its neighbour must not take a second control.
    EXPECT_EQ(text(page, "String(" + on + ".disabled)"), "true");
    EXPECT_EQ(text(page, device("L1", ".device-result") + ".textContent"), "보내고 있습니다…");
    const QImage busy = shot(page, "main-devices-busy.png");
    ASSERT_FALSE(pressed.isNull());
    ASSERT_FALSE(busy.isNull());
    // The busy screenshot supplies two states at once: the tapped button is under way and its
    // neighbour is disabled.
    const QRgb at_rest = fill(rest, off_box), held = fill(pressed, off_box), under_way = fill(busy, off_box),
               disabled = fill(busy, on_box);
    const std::vector<std::pair<std::string, QRgb>> looks{
        {"rest", at_rest}, {"pressed", held}, {"busy", under_way}, {"disabled", disabled}};
    // Compares each pair once, six for the four looks, so no two states may share nearly the same
    // colour; the names in the message tell which pair came too close.
    for (std::size_t i = 0; i < looks.size(); ++i)
        for (std::size_t j = i + 1; j < looks.size(); ++j)
            EXPECT_GT(channel_distance(looks[i].second, looks[j].second), 24)
                << looks[i].first << " " << colour_name(looks[i].second) << " / " << looks[j].first << " "
                << colour_name(looks[j].second);

    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.control === 'sent'", std::chrono::seconds(30)))
        << iot->kiosk->log();
    // The slow answer is replaced first, because a run reads both lists again before it is sent
    // and each of those requests would otherwise wait three seconds.
    iot->stub.script(std::string(iot_graphql_path), iot_answer(R"({"status":200,"code":"OK","data":null})", "false"));
    tap(page, routine_button);
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.run === 'failed'", std::chrono::seconds(30)))
        << iot->kiosk->log();
    const std::string sent = device("L1", ".device-result");
    const std::string refused = "document.querySelector('.routine-result')";
    EXPECT_EQ(text(page, sent + ".textContent"), "보냈습니다.");
    EXPECT_EQ(text(page, sent + ".dataset.tone"), "success");
    EXPECT_EQ(text(page, refused + ".dataset.tone"), "error");
    const QImage image = shot(page, "main-devices-outcomes.png");
    ASSERT_FALSE(image.isNull());
    // The device's result stands on its card and the routine's on the page, so each is measured
    // against its own background.
    const QRgb green = mark_colour(image, box(page, sent).rect(), surface);
    const QRgb red = mark_colour(image, box(page, refused).rect(), paper);
    EXPECT_TRUE(greenish(green)) << colour_name(green);
    EXPECT_TRUE(reddish(red)) << colour_name(red);
    // Both may pass their own test and still look alike, so the distance between them is checked
    // as well.
    EXPECT_GT(channel_distance(green, red), 80) << colour_name(green) << " / " << colour_name(red);
    // Both are written in their own colour, not merely marked by it.
    EXPECT_GT(hv::testing::pixels_like(image, box(page, sent).rect(), colour(page, sent)), 150);
    EXPECT_GT(hv::testing::pixels_like(image, box(page, refused).rect(), colour(page, refused)), 150);
}

// A kind the kiosk does not know reads as another device, never the service's word; an item
// that is no device is left out with a warning, the rest shown; the note wraps between words.
TEST_F(DevicesTab, AnUnknownKindIsAnotherDeviceAndAMalformedItemIsLeftOut) {
    // Five items, of which null, the device without an id and the number 7 cannot be read. That
    // leaves C1 and L1, and gives the count=3 first=0 expected in the log, the first bad item
    // being at index 0.
    iot->stub.script(
        std::string(iot_graphql_path),
        iot_answer(R"({"status":200,"code":"OK","data":null})", "true",
                   R"([null,{"name":"번호 없는 기기","kind":"LIGHT"},)"
                   R"({"id":"C1","name":"거실 커튼","kind":"CURTAIN","placeId":"P1"},7,)"
                   R"({"id":"L1","name":"거실 조명","kind":"LIGHT","placeId":"P1","state":{"switch":"ON"}}])"));
    DevTools& page = opened();
    tap(page, "'#devices-close'");
    tap(page, "'#devices-open'");
    // Waiting for exactly two cards as well keeps a 'shown' left from the earlier read from ending
    // the wait.
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.devices === 'shown' && "
                        "document.querySelectorAll('.device').length === 2",
                        std::chrono::seconds(30)))
        << iot->kiosk->log();
    EXPECT_EQ(text(page, "[...document.querySelectorAll('.device-name')].map(e => e.textContent).join('|')"),
              "거실 커튼|거실 조명");
    EXPECT_EQ(text(page, device("C1", ".device-kind") + ".textContent"), "기타 기기");
    EXPECT_EQ(text(page, device("C1", ".device-note") + ".textContent"), "화면에서 바꿀 수 없는 기기입니다.");
    // Searches the text of the whole tab, so the service's word may not turn up in a note or a
    // message either.
    EXPECT_EQ(text(page, "String(document.getElementById('devices').textContent.includes('CURTAIN'))"), "false");
    EXPECT_TRUE(iot->kiosk->wait_log(" WARN hv_kiosk: 기기 목록에서 읽을 수 없는 항목을 화면에서 뺀다 count=3 first=0",
                                     std::chrono::seconds(10)))
        << iot->kiosk->log();

    // The note is longer than its card is wide: its lines end only where a word does.
    const std::string note = device("C1", ".device-note");
    const std::string ends = line_ends(page, note);
    // Without this check a note on a single line would pass the next one, since an empty string
    // has no character that is not a space.
    EXPECT_FALSE(ends.empty()) << "the note fits one line: " << box_of(page, note).width();
    EXPECT_EQ(ends.find_first_not_of(' '), std::string::npos) << "[" << ends << "]";
    const QImage image = shot(page, "main-devices-other.png");
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(hv::testing::pixels_like(image, box(page, device("C1", ".device-kind")).rect(),
                                       colour(page, device("C1", ".device-kind"))),
              100);
}

// Builds a JSON array of n devices that is the same on each call except for the state of the
// first, which the caller chooses. For i = 123: id dev-00123, name "2층 기기 123" (1 + 123 / 100),
// kind SWITCH (123 % 5 = 3), and switch ON because i is odd. n = 0 gives "[]".
std::string many_devices(int n, const std::string& first_state) {
    static const char* kinds[] = {"LIGHT", "BLIND", "AIR_CONDITIONER", "SWITCH", "DOOR_LOCK"};
    std::string out = "[";
    // Doubled braces are literal ones for fmt. The comma goes before each item but the first, so
    // none trails at the end.
    for (int i = 0; i < n; ++i)
        out += fmt::format(R"({}{{"id":"dev-{:05}","name":"{}층 기기 {}","kind":"{}","placeId":"P1","state":{}}})",
                           i ? "," : "", i, 1 + i / 100, i, kinds[i % 5],
                           i == 0 ? first_state : std::string(i % 2 ? R"({"switch":"ON"})" : R"({"position":40})"));
    return out + "]";
}

// A place of 10,000 devices: every card is made, the page answers the application while it
// draws, and a read again changes the cards in place.
TEST_F(DevicesTab, TenThousandDevicesAreDrawnAndAReadAgainChangesTheirCardsInPlace) {
    // The tab is opened and closed with whatever is scripted at this point, so the large list is
    // first read by the tap that is measured.
    DevTools& page = opened();
    tap(page, "'#devices-close'");
    iot->stub.script(std::string(iot_graphql_path), iot_answer(R"({"status":200,"code":"OK","data":null})", "true",
                                                               many_devices(10000, R"({"switch":"OFF"})")));
    // How soon the page answers: bridge calls made one after another from the page, and a timer
    // of 10 ms, while it is idle and then while it reads and draws the list. Told, not held to a
    // limit here (the goal: every call answered within 100 ms).
    ASSERT_TRUE(page.evaluate(R"((() => {
      const p = { phase: 'idle', idle: 0, reading: 0, drawing: 0, calls: 0, late: 0, done: false };
      const tab = document.getElementById('devices');
      let last = performance.now();
      p.timer = setInterval(() => {
        const now = performance.now();
        if (p.phase === 'drawing') p.late = Math.max(p.late, now - last - 10);
        last = now;
      }, 10);
      (async () => {
        while (!p.done) {
          // A call made while the tab makes its cards counts as made while it draws; one made
          // before, while the application reads the list, as made while it reads.
          const start = performance.now();
          const phase = p.phase === 'idle' ? 'idle' : tab.dataset.drawing !== undefined ? 'drawing' : 'reading';
          await hvKiosk.invoke('current_screen');
          const took = performance.now() - start;
          p[phase] = Math.max(p[phase], took);
          if (phase === 'drawing') p.calls += 1;
          await new Promise((r) => setTimeout(r, 5));
        }
      })();
      window.__answering = p;
      return 0;
    })())"));
    // Two seconds of calls with the tab closed give the idle figure the others are compared with.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // This ends the idle phase and starts the count of the timer's lateness. Whether a call falls
    // under reading or drawing is then decided by the tab's data-drawing attribute, not by this
    // word.
    ASSERT_TRUE(page.evaluate("(window.__answering.phase = 'drawing', 0)"));
    tap(page, "'#devices-open'");
    ASSERT_TRUE(
        page.wait_until("document.getElementById('devices').dataset.count === '10000'", std::chrono::seconds(60)))
        << iot->kiosk->log();
    // Stops the probe's loop and timer before the figures are taken, so they do not run on through
    // the rest of the test. The text is four numbers with one decimal and a count, in the order
    // idle, reading, drawing, late, calls.
    const std::string figures =
        text(page,
             "(() => { const p = window.__answering; p.done = true; clearInterval(p.timer); "
             "return [p.idle, p.reading, p.drawing, p.late].map(v => v.toFixed(1)).join(' ') + ' ' + p.calls; })()");
    double idle = 0, reading = 0, drawing = 0, late = 0;
    int calls = 0;
    ASSERT_EQ(std::sscanf(figures.c_str(), "%lf %lf %lf %lf %d", &idle, &reading, &drawing, &late, &calls), 5)
        << figures;
    // With no call made while the cards were drawn, the drawing figure would stay at 0.0 and look
    // perfect without having measured anything.
    EXPECT_GT(calls, 0);
    std::printf(
        "bridge call from the page, longest: idle %.1f ms; while the application reads 10,000 devices %.1f ms; "
        "while the page draws them %.1f ms (%d calls); a 10 ms timer at most %.1f ms late\n",
        idle, reading, drawing, calls, late);
    // Recorded properties go into GoogleTest's XML or JSON report, where the figures can be
    // compared between runs.
    RecordProperty("bridge_call_idle_ms", std::to_string(idle));
    RecordProperty("bridge_call_reading_ms", std::to_string(reading));
    RecordProperty("bridge_call_drawing_ms", std::to_string(drawing));
    RecordProperty("timer_late_drawing_ms", std::to_string(late));
    EXPECT_EQ(text(page, "String(document.querySelectorAll('#device-list .device').length)"), "10000");
    EXPECT_EQ(text(page, device("dev-00000", ".device-state") + ".textContent"), "꺼짐");
    const QImage image = shot(page, "main-devices-many.png");
    ASSERT_FALSE(image.isNull());
    expect_touch_sized(page, image, "#devices", 8);
    // The long list scrolls with the page's own bar: its thumb, at the list's right edge, in
    // the page's sand colour, as long as a finger is wide.
    const QRect list = box_of(page, "document.getElementById('device-list')");
    // QRect::right() is the last column inside the rectangle, so with a right edge of 999 this
    // covers columns 985 to 998. It takes the top 120 pixels because the list has not been
    // scrolled and the thumb is still at its start.
    const QRect bar(list.right() - 14, list.top(), 14, 120);
    EXPECT_GT(hv::testing::pixels_like(image, bar, qRgb(0xc6, 0xbe, 0xad), 12), 250);

    // The same list with one device switched on: the cards stay, the one changes.
    ASSERT_TRUE(page.evaluate("(window.__cards = [...document.querySelectorAll('#device-list .device')], 0)"));
    iot->stub.script(std::string(iot_graphql_path), iot_answer(R"({"status":200,"code":"OK","data":null})", "true",
                                                               many_devices(10000, R"({"switch":"ON"})")));
    // The checks below read the page at once, so they depend on the evaluation lasting until the
    // refresh's promise settles.
    ASSERT_TRUE(page.evaluate("hvDevices.refresh().then(() => 0)"));
    EXPECT_EQ(text(page, device("dev-00000", ".device-state") + ".textContent"), "켜짐");
    // Compares by identity and by position: a card that was rebuilt or moved to another place
    // would make this false.
    EXPECT_EQ(text(page,
                   "String([...document.querySelectorAll('#device-list .device')].every((c, i) => c === "
                   "window.__cards[i]))"),
              "true");
    // Lets go of the 10,000 elements, which the page could not free while the variable held them.
    ASSERT_TRUE(page.evaluate("(delete window.__cards, 0)"));
    // Puts the ordinary answer back, since the stub outlives this test and a later read would
    // otherwise get the large list again.
    iot->stub.script(std::string(iot_graphql_path), iot_answer());
}

}  // namespace
}  // namespace hv::kiosk::window_testing
