// hv-kiosk under the tests' X server with two screens: where its windows go, what its pages
// show and draw, and what the pages' bridge answers.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QColor>
#include <QImage>
#include <QRect>

#include "hv/testing/http_stub.hpp"
#include "hv/testing/pixels.hpp"
#include "hv/testing/temp_dir.hpp"
#include "media_files.hpp"
#include "running_kiosk.hpp"
#include "x_screens.hpp"

namespace hv::kiosk::window_testing {
namespace {

const std::filesystem::path shots = HV_SHOTS_DIR;

// The real program's media folder, made anew for each run of the tests.
std::filesystem::path media_dir() {
    static const std::filesystem::path dir = [] {
        const auto d = shots / "media";
        std::filesystem::remove_all(d);
        if (const std::string failed = write_media_folder(d); !failed.empty()) throw std::runtime_error(failed);
        return d;
    }();
    return dir;
}

// One program for the tests of the real hv-kiosk and one for those of the probe, each started
// on first use and ended with the test program.
RunningKiosk& kiosk() {
    static RunningKiosk k(HV_KIOSK_BIN, {"--windowed"}, shots / "hv-kiosk.log",
                          {{"HV_MEDIA_DIR", media_dir().string()}});
    return k;
}
RunningKiosk& probe() {
    static RunningKiosk k(HV_KIOSK_PROBE_BIN, {"--windowed"}, shots / "hv-kiosk-probe.log");
    return k;
}

DevTools& page_of(RunningKiosk& k, const std::string& page) {
    auto p = k.page(page);
    if (!p) throw std::runtime_error(p.error().text());
    return **p;
}

std::string value(DevTools& page, const std::string& expression) {
    auto v = page.evaluate(expression);
    return v ? *v : "오류: " + v.error().text();
}

std::string text(DevTools& page, const std::string& expression) {
    auto v = page.evaluate_text(expression);
    return v ? *v : "오류: " + v.error().text();
}

// The element's box in the page and its text colour.
struct Drawn {
    QRect box;
    QRgb colour = 0;
};

Drawn drawn(DevTools& page, const std::string& id) {
    const std::string el = "document.getElementById(" + js_string(id) + ")";
    const std::string rect = text(page, "(() => { const r = " + el +
                                            ".getBoundingClientRect(); return [r.left, r.top, r.width, "
                                            "r.height].map(Math.round).join(' '); })()");
    int x = 0, y = 0, w = 0, h = 0;
    std::sscanf(rect.c_str(), "%d %d %d %d", &x, &y, &w, &h);
    const std::string colour = text(page, "getComputedStyle(" + el + ").color");
    int r = 0, g = 0, b = 0;
    std::sscanf(colour.c_str(), "rgb(%d, %d, %d)", &r, &g, &b);
    return {QRect(x, y, w, h), qRgb(r, g, b)};
}

QImage shot(DevTools& page, const std::string& name) {
    auto png = page.screenshot();
    EXPECT_TRUE(png) << png.error().text();
    if (!png) return {};
    std::filesystem::create_directories(shots);
    const auto path = shots / name;
    QImage image;
    EXPECT_TRUE(image.loadFromData(*png, "PNG"));
    EXPECT_TRUE(image.save(QString::fromStdString(path.string())));
    EXPECT_TRUE(std::filesystem::exists(path));
    return image;
}

TEST(Windows, SubIsOnTheSecondScreenAndMainOnTheFirst) {
    DevTools& sub = page_of(kiosk(), "sub.html");
    DevTools& main = page_of(kiosk(), "main.html");
    ASSERT_TRUE(sub.wait_until("document.getElementById('clock').textContent !== ''", start_limit));
    const auto sub_window = find_x_window(display(), "Halvora 키오스크 보조 화면");
    ASSERT_TRUE(sub_window);
    EXPECT_EQ(sub_window->screen, 1);
    EXPECT_EQ(sub_window->width, 1280);
    EXPECT_EQ(sub_window->height, 800);
    const auto main_window = find_x_window(display(), "Halvora 키오스크");
    ASSERT_TRUE(main_window);
    EXPECT_EQ(main_window->screen, 0);
    EXPECT_EQ(main_window->width, 1600);
    // The pages fill their windows.
    EXPECT_EQ(value(sub, "[innerWidth, innerHeight].join('x')"), "\"1280x800\"");
    EXPECT_EQ(value(main, "[innerWidth, innerHeight].join('x')"), "\"1600x1000\"");
}

TEST(Windows, MainShowsStartingAndDrawsItInItsBox) {
    DevTools& main = page_of(kiosk(), "main.html");
    ASSERT_TRUE(main.wait_until("document.body.dataset.shown === 'starting'", start_limit)) << kiosk().log();
    EXPECT_EQ(text(main, "document.getElementById('screen-title').textContent"), "키오스크를 시작하고 있습니다");
    EXPECT_EQ(text(main, "document.getElementById('screen-detail').textContent"), "잠시만 기다려 주세요.");

    const Drawn title = drawn(main, "screen-title");
    ASSERT_GT(title.box.width(), 200);
    const QImage image = shot(main, "main.png");
    ASSERT_FALSE(image.isNull());
    // Bold 56-pixel Hangul leaves thousands of pixels of its colour in its box, and none of
    // them outside the text's lines.
    EXPECT_GT(hv::testing::pixels_like(image, title.box, title.colour), 1500);
    const QRect above(title.box.left(), title.box.top() - title.box.height() - 40, title.box.width(),
                      title.box.height());
    EXPECT_EQ(hv::testing::pixels_like(image, above, title.colour), 0);
}

TEST(Windows, SubShowsTheClock) {
    DevTools& sub = page_of(kiosk(), "sub.html");
    ASSERT_TRUE(sub.wait_until("document.getElementById('clock').textContent !== ''", start_limit));
    const std::string clock_text = text(sub, "document.getElementById('clock').textContent");
    EXPECT_TRUE(clock_text.size() == 5 && clock_text[2] == ':' &&
                std::all_of(clock_text.begin(), clock_text.end(), [](char c) { return c == ':' || std::isdigit(c); }))
        << clock_text;
    const Drawn clock = drawn(sub, "clock");
    const QImage image = shot(sub, "sub.png");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 1280);
    EXPECT_GT(hv::testing::pixels_like(image, clock.box, clock.colour), 3000);
}

// Each address tried in a media element of the page: "ok" with the duration in whole seconds,
// or "error" when the scheme served nothing.
std::string loaded(DevTools& page, const std::string& tag, const std::string& path) {
    return text(page, "new Promise((resolve) => { const el = document.createElement(" + js_string(tag) +
                          "); el.muted = true; el.onloadedmetadata = () => resolve('ok ' + Math.round(el.duration)); "
                          "el.onerror = () => resolve('error'); el.src = 'app://halvora-kiosk/media/' + " +
                          js_string(path) + "; })");
}

TEST(MediaScheme, OnlyALoadedEntrysFileIsServedAndNoPathFromThePage) {
    DevTools& main = page_of(kiosk(), "main.html");
    ASSERT_TRUE(main.wait_until("document.readyState === 'complete' && !!window.hvKiosk", start_limit));
    EXPECT_EQ(loaded(main, "audio", "track/t1"), "ok 20");
    EXPECT_EQ(loaded(main, "video", "video/v1"), "ok 4");
    const std::string absolute = (media_dir() / "music" / "t1.wav").string();
    const std::vector<std::string> outside{"track/nope",
                                           "cover/t1",
                                           "video/t1",
                                           "track/v1",
                                           "track/t1.wav",
                                           "video/v1.webm",
                                           "track/%2E%2E%2Fmusic%2Ft1.wav",
                                           "track/..%2Ft1.wav",
                                           "file/t1",
                                           "track/",
                                           "track/" + absolute};
    for (const std::string& path : outside) EXPECT_EQ(loaded(main, "audio", path), "error") << path;
}

// The file is served seekable: the player reads from where it seeks and plays on from there.
TEST(MediaScheme, AVideoSeekPlaysOnFromWhereItSought) {
    DevTools& main = page_of(kiosk(), "main.html");
    ASSERT_TRUE(main.wait_until("document.readyState === 'complete' && !!window.hvKiosk", start_limit));
    ASSERT_TRUE(main.evaluate(R"(new Promise((resolve, reject) => {
      const v = document.createElement('video');
      v.id = 'seek-probe';
      v.muted = true;
      v.onloadedmetadata = () => { v.currentTime = 2.5; };
      v.onseeked = () => { v.play().then(resolve, reject); };
      v.onerror = () => reject(new Error('error ' + v.error.code));
      v.src = 'app://halvora-kiosk/media/video/v1';
      document.body.append(v);
    }))"));
    ASSERT_TRUE(
        main.wait_until("(() => { const v = document.getElementById('seek-probe'); "
                        "return !v.paused && v.currentTime > 2.7; })()",
                        std::chrono::seconds(30)))
        << value(main, "document.getElementById('seek-probe').currentTime");
    // The whole file is seekable, not only what has arrived.
    EXPECT_EQ(value(main,
                    "(() => { const v = document.getElementById('seek-probe'); "
                    "return [v.seekable.length, Math.round(v.seekable.end(0))].join(' '); })()"),
              "\"1 4\"");
    EXPECT_TRUE(main.evaluate("document.getElementById('seek-probe').remove()"));
}

TEST(Windows, ThePagesPolicyRefusesInlineScriptStyleAndEval) {
    DevTools& main = page_of(kiosk(), "main.html");
    // An inline script is added but never run; an inline style is added but never applied; a
    // timer's text is never compiled. DevTools' own evaluation is exempt, so each is added here
    // and looked at from the page's own tasks.
    EXPECT_EQ(value(main,
                    "(() => { const s = document.createElement('script'); s.textContent = "
                    "'window.__ran = 1'; document.head.appendChild(s); return window.__ran === undefined; })()"),
              "true");
    EXPECT_EQ(value(main,
                    "(() => { const s = document.createElement('style'); s.textContent = "
                    "'body { --probe: 1 }'; document.head.appendChild(s); "
                    "return getComputedStyle(document.body).getPropertyValue('--probe'); })()"),
              "\"\"");
    EXPECT_EQ(value(main,
                    "new Promise(done => { setTimeout('window.__evaluated = 1', 0); "
                    "setTimeout(() => done(window.__evaluated === undefined), 300); })"),
              "true");
}

// A call of `name` with `args` (JavaScript) from the page: "ok <json>" or "error <text>".
std::string call(DevTools& page, const std::string& name, const std::string& args) {
    return text(page, "hvKiosk.invoke(" + js_string(name) + ", " + args +
                          ").then(v => 'ok ' + JSON.stringify(v), e => 'error ' + e.message)");
}

TEST(Bridge, CommandErrorsReachThePageInTheShellsWordsAndThePageGoesOn) {
    DevTools& main = page_of(probe(), "main.html");
    ASSERT_TRUE(main.wait_until("document.body.dataset.shown === 'starting'", start_limit)) << probe().log();
    EXPECT_EQ(call(main, "no_such_command", "{}"), "error 모르는 명령이다: no_such_command");
    EXPECT_EQ(call(main, "probe_args", "{flag: true}"), "error command probe_args missing required key count");
    EXPECT_EQ(call(main, "probe_args", "{count: 'three', flag: true}"),
              "error invalid args `count` for command `probe_args`: invalid type: string \"three\", expected u64");
    EXPECT_EQ(call(main, "probe_args", "{count: 3, flag: 1}"),
              "error invalid args `flag` for command `probe_args`: invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(call(main, "probe_args", "{count: 3, flag: true}"), "ok {\"count\":3,\"flag\":true}");
    EXPECT_EQ(call(main, "current_screen", "{}"), "ok {\"screen\":\"starting\"}");
}

TEST(Bridge, AScreenChangeSendsOneEventAndAnEqualOneNone) {
    DevTools& main = page_of(probe(), "main.html");
    ASSERT_TRUE(main.wait_until("document.body.dataset.shown !== undefined", start_limit)) << probe().log();
    ASSERT_EQ(value(main, "(window.__screens = [], hvKiosk.on('screen', s => __screens.push(JSON.stringify(s))), 0)"),
              "0");
    const std::string connecting = "{screen: {screen: 'connecting', kiosk_id: 'K-7'}}";
    EXPECT_EQ(call(main, "probe_set_screen", connecting), "ok null");
    EXPECT_EQ(call(main, "probe_set_screen", connecting), "ok null");
    EXPECT_EQ(
        call(main, "probe_set_screen", "{screen: {screen: 'waiting_for_approval', kiosk_id: 'K-7', code: '48213'}}"),
        "ok null");
    // Events keep their order: once the second change is in, a duplicate of the first would be too.
    ASSERT_TRUE(main.wait_until("__screens.length >= 2", std::chrono::seconds(20))) << value(main, "__screens");
    EXPECT_EQ(
        value(main, "__screens"),
        R"(["{\"screen\":\"connecting\",\"kiosk_id\":\"K-7\"}","{\"screen\":\"waiting_for_approval\",\"kiosk_id\":\"K-7\",\"code\":\"48213\"}"])");
    // In the operators' words: the operator approves the kiosk by the confirmation code it shows.
    EXPECT_EQ(text(main, "document.getElementById('screen-title').textContent"), "운영자 승인을 기다리고 있습니다");
    EXPECT_EQ(text(main, "document.getElementById('screen-detail').textContent"),
              "운영 도구에 보이는 확인 코드가 아래와 같으면 승인해 주세요.");
    EXPECT_EQ(text(main, "document.getElementById('screen-code-label').textContent"), "확인 코드");
    EXPECT_EQ(text(main, "document.getElementById('screen-code').textContent"), "48213");
    EXPECT_EQ(text(main, "document.getElementById('screen-kiosk').textContent"), "키오스크 ID K-7");
}

TEST(Bridge, ACrashedRendererReloadsItsPageWithAWarning) {
    DevTools& main = page_of(probe(), "main.html");
    ASSERT_TRUE(main.wait_until("document.body.dataset.shown !== undefined", start_limit)) << probe().log();
    ASSERT_TRUE(main.crash());
    ASSERT_TRUE(probe().wait_log(" WARN hv_kiosk::ui: 화면을 그리는 프로세스가 끝나 페이지를 다시 연다 window=main",
                                 std::chrono::seconds(30)))
        << probe().log();
    // The page is back, its bridge up again: it shows the state it asked for.
    auto again = DevTools::open(probe().port(), "main.html", std::chrono::seconds(30));
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_TRUE(again->wait_until("document.body.dataset.shown !== undefined", std::chrono::seconds(30)));
    EXPECT_EQ(call(*again, "current_screen", "{}").rfind("ok {\"screen\":", 0), 0u);
}

// The registration number the IoT service approves the kiosk by, big on the touch screen while
// the service holds the request.
TEST(Bridge, WhileTheIotServiceWaitsTheRegistrationNumberIsShownBig) {
    hv::testing::HttpStub iot;
    hv::testing::HttpStub::Answer pending;
    pending.body = R"({"requestInfo":{"requestId":"r1","pollIntervalMs":60000}})";
    iot.script("/api/device-auth/verify", pending);
    hv::testing::TempDir data;
    RunningKiosk k(HV_KIOSK_PROBE_BIN, {"--windowed"}, shots / "hv-kiosk-iot.log",
                   {{"HV_IOT_API", iot.url("//")},
                    {"HV_APP_DATA_DIR", (data / "app").string()},
                    {"XDG_DATA_HOME", (data / "xdg").string()},
                    {"COMPUTERNAME", "KIOSK1"}});
    DevTools& main = page_of(k, "main.html");
    ASSERT_TRUE(main.wait_until("document.body.dataset.shown !== undefined", start_limit)) << k.log();
    EXPECT_EQ(call(main, "probe_set_screen", "{screen: {screen: 'ready', kiosk_id: 'KSK-00000000'}}"), "ok null");
    ASSERT_TRUE(
        main.wait_until("document.getElementById('screen-code').textContent === '69196'", std::chrono::seconds(30)))
        << k.log();
    // The code shows from the start of the wait; the verify that carries it follows.
    auto requests = iot.requests();
    for (int i = 0; i < 300 && requests.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        requests = iot.requests();
    }
    ASSERT_FALSE(requests.empty()) << k.log();
    EXPECT_EQ(requests[0].body, R"({"serial":"69196","hostname":"KIOSK1","appVersion":"0.1.0"})");
    EXPECT_EQ(text(main, "document.body.dataset.shown"), "registering");
    EXPECT_EQ(text(main, "document.getElementById('screen-title').textContent"), "기기 등록 승인을 기다리고 있습니다");

    const Drawn code = drawn(main, "screen-code");
    EXPECT_GE(code.box.height(), 120);
    const QImage image = shot(main, "main-iot-registering.png");
    ASSERT_FALSE(image.isNull());
    EXPECT_TRUE(image.rect().contains(code.box)) << code.box.x() << " " << code.box.y();
    // The digits are drawn in the code's colour inside its box.
    EXPECT_GT(hv::testing::pixels_like(image, code.box, code.colour), 200);
}

}  // namespace
}  // namespace hv::kiosk::window_testing
