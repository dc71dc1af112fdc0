// The nearby tab of the real hv-kiosk against a stand-in Kakao service: outside text shown as
// text, pictures only through the application (and never from this machine), and a map frame
// that reaches neither the page nor the application's bridge.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QBuffer>
#include <QImage>

#include "hv/testing/http_stub.hpp"
#include "hv/testing/pixels.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/temp_dir.hpp"
#include "running_kiosk.hpp"
#include "screen_checks.hpp"

namespace hv::kiosk::window_testing {
namespace {

using hv::testing::HttpStub;

// Drives the nearby tab of one kiosk, shared by all tests here, whose search service is an HTTP
// stub on this machine. The suite's setup saves the service keys, scripts the stub's answers and
// starts the kiosk; each test then works on the same page through DevTools, by script or by
// presses, and checks texts, states and drawn pixels. Because page and stub are shared, a test has
// to bring the tab into the state it needs, and an answer scripted by one test stays for those
// after it.
const std::filesystem::path shots = HV_SHOTS_DIR;
// The place name as the page must show it. The stub's JSON carries the same text with its quotes
// escaped, so after parsing the two are equal. If it were taken as markup, the broken image would
// run the handler and set window.__pwned.
const std::string hostile = R"(<img src=x onerror="window.__pwned = 1">)";

// Status and delay keep the stub's defaults; a test that needs a slow or failing answer changes
// them on the returned object.
HttpStub::Answer json_answer(std::string body) {
    HttpStub::Answer a;
    a.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
    a.body = std::move(body);
    return a;
}

// A valid 8x8 picture made in memory. The buffer writes into `bytes`, which must therefore outlive
// it, and the conversion keeps the zero bytes a PNG contains.
std::string png() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(qRgb(200, 30, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The static members belong to the suite, not to a single test, so the kiosk starts once. What one
// test leaves open, typed or scripted is still there for the next.
struct Nearby : ::testing::Test {
    static inline HttpStub* stub = nullptr;
    static inline hv::testing::TempDir* dir = nullptr;
    static inline RunningKiosk* kiosk = nullptr;

    static void SetUpTestSuite() {
        stub = new HttpStub;
        dir = new hv::testing::TempDir;
        const auto data = *dir / "app";
        // These variables go only to the short run that saves the keys. The kiosk started below
        // gets the same data folder but no keys, so it has to find the saved ones.
        const hv::testing::Env keys{{"DISPLAY", ""},
                                    {"HV_APP_DATA_DIR", data.string()},
                                    {"XDG_DATA_HOME", (*dir / "xdg").string()},
                                    {"ASAN_OPTIONS", "new_delete_type_mismatch=0:detect_leaks=0"},
                                    {"KAKAO_REST_API_KEY", "rest-key"},
                                    {"KAKAO_JS_API_KEY", "js-key"}};
        auto saved = hv::testing::run(HV_KIOSK_BIN, {"save-ai-keys"}, keys);
        ASSERT_EQ(saved.code, 0) << saved.err;

        // The answer is glued from raw strings, and the middle one holds \" as JSON needs it
        // inside a string. The category carries markup too, so a second field is tested for being
        // shown as text.
        stub->script(
            "/v2/local/search/keyword.json",
            json_answer(R"({"documents":[{"place_name":")" +
                        std::string(R"(<img src=x onerror=\"window.__pwned = 1\">)") +
                        R"(","category_name":"음식점 > <b>카페</b>","address_name":"서울 중구 1","distance":"50",)"
                        R"("x":"127.01","y":"37.51"}]})"));
        // A good picture is really served at this path. If the page ends without one, it was
        // refused and not merely missing.
        HttpStub::Answer picture;
        picture.headers = {{"Content-Type", "image/png"}};
        picture.body = png();
        stub->script("/pic.png", picture);
        // The picture's address points at the stub, on this machine, as a search result from
        // outside could.
        stub->script("/v2/search/image",
                     json_answer(R"({"documents":[{"image_url":")" + stub->url("/pic.png") + R"("}]})"));

        // The search goes to the stub as well, through HV_KAKAO_BASE, and is allowed. The refusal
        // tested below therefore concerns picture addresses, not every connection to this machine.
        kiosk = new RunningKiosk(HV_KIOSK_BIN, {"--windowed"}, shots / "hv-kiosk-nearby.log",
                                 {{"HV_APP_DATA_DIR", data.string()},
                                  {"XDG_DATA_HOME", (*dir / "xdg").string()},
                                  {"HV_KAKAO_BASE", stub->url()}});
    }
    // The kiosk goes first, since it uses both the stub and the folder. After a setup that stopped
    // early a pointer may still be null, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete kiosk;
        delete stub;
        delete dir;
    }

    // Throws when the page cannot be had, since a reference cannot stand for failure; googletest
    // turns the exception into a failed test.
    DevTools& main() {
        auto p = kiosk->page("main.html");
        if (!p) throw std::runtime_error(p.error().text());
        return **p;
    }
    // An error comes back as text beginning with "오류: ", so the comparison in the test fails and
    // shows the reason.
    std::string text(DevTools& page, const std::string& expression) {
        auto v = page.evaluate_text(expression);
        return v ? *v : "오류: " + v.error().text();
    }
};

TEST_F(Nearby, APlaceNamedLikeMarkupShowsAsTextAndItsLoopbackPictureIsRefused) {
    DevTools& page = main();
    ASSERT_TRUE(page.wait_until("window.hvNearby !== undefined && window.hvKiosk !== undefined", start_limit))
        << kiosk->log();
    // The promise chain makes the evaluation wait for opening and search to finish before it reads
    // the state. The position is passed in, because this kiosk has no place of its own to search
    // around.
    ASSERT_EQ(text(page,
                   "hvNearby.open().then(() => hvNearby.search('카페', {lat: 37.5, lng: 127})).then(() => "
                   "document.getElementById('nearby').dataset.state)"),
              "shown")
        << kiosk->log();
    EXPECT_EQ(text(page, "document.querySelector('.place-name').textContent"), hostile);
    EXPECT_EQ(text(page, "document.querySelector('.place-category').textContent"), "음식점 > <b>카페</b>");
    // The selector looks for the very elements the two texts would create as markup: an image with
    // source "x" and a bold element. Equal textContent alone would not rule out further elements.
    EXPECT_EQ(
        text(page, "String(document.querySelectorAll('#nearby-results img[src=\"x\"], #nearby-results b').length)"),
        "0");
    EXPECT_EQ(text(page, "String(window.__pwned)"), "undefined");
    // The picture lies on this machine: the application will not fetch it, and the page drops it.
    ASSERT_TRUE(
        page.wait_until("document.querySelectorAll('.place-pictures img').length === 0", std::chrono::seconds(20)));
    // A find() result of 0 means the message starts with these words; what follows is left open.
    // The address came from the search, so it passes the check for known pictures and is refused
    // for where it leads.
    EXPECT_EQ(text(page, "hvKiosk.invoke('remote_image', {url: " + js_string(stub->url("/pic.png")) +
                             "}).then(() => 'served', e => e.message)")
                  .find("사진을 받지 못했다: 이 기기나 안쪽 망의 주소에는 연결하지 않는다"),
              0u);
    // This address was in no search result and gets a different message, which shows that the two
    // refusals are separate checks.
    EXPECT_EQ(text(page,
                   "hvKiosk.invoke('remote_image', {url: 'https://never.test/x.png'}).then(() => 'served', e => "
                   "e.message)"),
              "찾아 준 적이 없는 사진 주소다");

    auto shot = page.screenshot();
    ASSERT_TRUE(shot) << shot.error().text();
    std::filesystem::create_directories(shots);
    QImage image;
    ASSERT_TRUE(image.loadFromData(*shot, "PNG"));
    ASSERT_TRUE(image.save(QString::fromStdString((shots / "hv-kiosk-nearby.png").string())));
    // The name is drawn as a line of text in the ink colour, where the page laid it out.
    const std::string box = text(page,
                                 "(() => { const r = document.querySelector('.place-name').getBoundingClientRect(); "
                                 "return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "%d %d %d %d", &x, &y, &w, &h), 4) << box;
    EXPECT_GT(w, 300) << box;  // the whole markup as text, not an empty image element
    int ink = 0;
    // The loops stop at the picture's edge, since the box may reach beyond it. A pixel counts when
    // each channel is less than 40 from the ink colour (31, 58, 95): a red of 70 is 39 away and
    // passes, 71 does not.
    for (int py = y; py < y + h && py < image.height(); ++py)
        for (int px = x; px < x + w && px < image.width(); ++px) {
            const QRgb c = image.pixel(px, py);
            if (std::abs(qRed(c) - 0x1f) < 40 && std::abs(qGreen(c) - 0x3a) < 40 && std::abs(qBlue(c) - 0x5f) < 40)
                ++ink;
        }
    EXPECT_GT(ink, 200) << box;
    // Only the stand-in was asked for the search, once each way.
    std::size_t pictures = 0;
    // Adds 1 for each request for the picture. Zero shows that neither the page nor the
    // application fetched it, whatever the messages above said.
    for (const auto& r : stub->requests()) pictures += r.path == "/pic.png";
    EXPECT_EQ(pictures, 0u);
}

// What a script in the map frame finds, told to the page by a script the test puts into every
// new document of the window.
constexpr const char* frame_probe = R"(
if (location.origin === 'app://halvora-kiosk-map') addEventListener('DOMContentLoaded', () => {
  let into;
  try { into = typeof window.parent.hvKiosk; } catch (e) { into = e.name; }
  window.parent.postMessage({ probe: true, qt: typeof qt, channel: typeof QWebChannel, into,
                              transport: typeof (window.qt && window.qt.webChannelTransport) }, '*');
});)";

// The probe runs inside the map frame and reports to the page by message, because the test's own
// scripts run in the page and cannot look into a frame of another origin.
TEST_F(Nearby, TheMapFrameFindsNoBridgeAndNoWayIntoThePage) {
    DevTools& page = main();
    ASSERT_TRUE(page.wait_until("window.hvNearby !== undefined", start_limit)) << kiosk->log();
    ASSERT_TRUE(page.command("Page.enable", "{}"));
    // The script takes effect only in documents created from now on, so the frame has to be loaded
    // again for it to run. It stays for later tests too, but acts only under the map's origin.
    auto added = page.command("Page.addScriptToEvaluateOnNewDocument",
                              std::string(R"({"source":)") + js_string(frame_probe) + "}");
    ASSERT_TRUE(added) << added.error().text();
    // The listener is added before the frame's address changes, or the message could come too
    // early. The added "?again" makes the address a new one so that the frame loads. The third
    // word is the error raised by reaching for the parent's hvKiosk; the other three say that the
    // names do not exist there.
    EXPECT_EQ(text(page,
                   "new Promise(done => {"
                   "  addEventListener('message', e => {"
                   "    if (e.origin === 'app://halvora-kiosk-map' && e.data && e.data.probe)"
                   "      done([e.data.qt, e.data.channel, e.data.into, e.data.transport].join(' '));"
                   "  });"
                   "  document.getElementById('nearby-map').src = 'app://halvora-kiosk-map/map.html?again';"
                   "})"),
              "undefined undefined SecurityError undefined");
    // The page itself keeps its bridge, and cannot look into the frame either.
    EXPECT_EQ(text(page, "typeof qt.webChannelTransport"), "object");
    EXPECT_EQ(text(page, "(() => { try { return typeof frames[0].document; } catch (e) { return e.name; } })()"),
              "SecurityError");
}

// The tab's name, drawn in its title bar; the state block's title, drawn in its box.
void expect_titles_drawn(DevTools& page, const QImage& image) {
    // Box and colour are read from the page now, while the image was taken before. The page must
    // not change in between, or the pixels are counted in the wrong place.
    for (const char* id : {"nearby-title", "nearby-status"}) {
        const std::string el = std::string("document.getElementById('") + id + "')";
        EXPECT_GT(hv::testing::pixels_like(image, box_of(page, el), colour_of(page, el)), 300) << id;
    }
}

TEST_F(Nearby, BeforeASearchTheTabSaysWhatToDoAndItsControlsAreLarge) {
    DevTools& page = main();
    ASSERT_TRUE(page.wait_until("window.hvNearby !== undefined", start_limit)) << kiosk->log();
    // An earlier test may have left the tab open, so it is hidden by script first; only then does
    // the press show that the button opens it.
    ASSERT_TRUE(page.evaluate("(document.getElementById('nearby').hidden = true, 0)"));
    ASSERT_TRUE(press(page, "#nearby-open"));
    ASSERT_TRUE(page.wait_until("!document.getElementById('nearby').hidden", std::chrono::seconds(10)));
    EXPECT_EQ(text(page, "document.getElementById('nearby-title').textContent"), "내 주변");
    // The order matters beyond this check: the next test presses the third button and expects
    // "약국".
    EXPECT_EQ(text(page, "[...document.querySelectorAll('#nearby-chips button')].map(b => b.textContent).join('|')"),
              "음식점|카페|약국|병원");
    // A search for nothing asks nothing: the tab says what to do.
    ASSERT_TRUE(press(page, "#nearby-go"));
    EXPECT_EQ(text(page, "document.getElementById('nearby-state').dataset.kind"), "idle");
    EXPECT_EQ(text(page, "document.getElementById('nearby-status').textContent"), "무엇을 찾을까요?");
    EXPECT_EQ(text(page, "String(document.querySelectorAll('#nearby-results .place').length)"), "0");
    const QImage image = save_shot(page, shots, "main-nearby-idle.png");
    ASSERT_FALSE(image.isNull());
    expect_titles_drawn(page, image);
    // The way back, the search field and its button, and the four choices.
    expect_touch_sized(page, image, "#nearby", 7);
}

// A choice searches its word around the kiosk; a kiosk whose place is not known says so in
// the words of a service not set up, not as a failure.
TEST_F(Nearby, AChoiceSearchesItsWordAndAKioskWithoutAPlaceSaysItHasNone) {
    DevTools& page = main();
    ASSERT_TRUE(page.wait_until("window.hvNearby !== undefined", start_limit)) << kiosk->log();
    // The button is pressed only if the tab is closed, so the test works whether or not another
    // one opened it before.
    if (text(page, "String(document.getElementById('nearby').hidden)") == "true") {
        ASSERT_TRUE(press(page, "#nearby-open"));
    }
    ASSERT_TRUE(press(page, "#nearby-chips li:nth-child(3) button"));
    // "unset" is a state of its own beside "failed". The state shown when the wait runs out is
    // added to the message, which tells a wrong state from a slow one.
    ASSERT_TRUE(
        page.wait_until("document.getElementById('nearby').dataset.state === 'unset'", std::chrono::seconds(20)))
        << text(page, "document.getElementById('nearby').dataset.state");
    // The choice fills the search field as well, so the word stays visible although no search
    // could be made.
    EXPECT_EQ(text(page, "document.getElementById('nearby-query').value"), "약국");
    EXPECT_EQ(text(page, "document.getElementById('nearby-status').textContent"), "이 키오스크의 위치를 아직 모릅니다");
    EXPECT_EQ(text(page, "document.getElementById('nearby-status-detail').textContent"),
              "설치 장소가 정해지면 주변을 찾아 드립니다.");
    const QImage image = save_shot(page, shots, "main-nearby-no-place.png");
    ASSERT_FALSE(image.isNull());
    expect_titles_drawn(page, image);
}

TEST_F(Nearby, WhileSearchingAndWhenNothingIsFoundOrTheSearchFailsTheTabSaysSo) {
    DevTools& page = main();
    ASSERT_TRUE(page.wait_until("window.hvNearby !== undefined", start_limit)) << kiosk->log();
    if (text(page, "String(document.getElementById('nearby').hidden)") == "true") {
        ASSERT_TRUE(press(page, "#nearby-open"));
    }
    // The search is started but its promise is not returned: the value is 0, so the evaluation
    // ends at once. Waiting for the promise would skip the searching state this test wants to see.
    const std::string search = "(hvNearby.search('카페', {lat: 37.5, lng: 127}), 0)";
    const std::string path = "/v2/local/search/keyword.json";

    HttpStub::Answer slow = json_answer(R"({"documents":[]})");
    // Three seconds hold the searching state open while its texts are read, the screenshot is
    // taken and the titles are measured; a shorter delay could end it in between.
    slow.delay = std::chrono::milliseconds(3000);
    stub->script(path, slow);
    ASSERT_TRUE(page.evaluate(search));
    ASSERT_TRUE(
        page.wait_until("document.getElementById('nearby').dataset.state === 'searching'", std::chrono::seconds(10)));
    EXPECT_EQ(text(page, "document.getElementById('nearby-state').dataset.kind"), "loading");
    EXPECT_EQ(text(page, "document.getElementById('nearby-status').textContent"), "찾고 있습니다");
    const QImage searching = save_shot(page, shots, "main-nearby-searching.png");
    ASSERT_FALSE(searching.isNull());
    expect_titles_drawn(page, searching);

    // Nothing around.
    ASSERT_TRUE(
        page.wait_until("document.getElementById('nearby').dataset.state === 'shown'", std::chrono::seconds(20)));
    EXPECT_EQ(text(page, "document.getElementById('nearby-state').dataset.kind"), "empty");
    EXPECT_EQ(text(page, "document.getElementById('nearby-status').textContent"), "주변에서 찾지 못했습니다");
    const QImage empty = save_shot(page, shots, "main-nearby-empty.png");
    ASSERT_FALSE(empty.isNull());
    expect_titles_drawn(page, empty);

    // The service fails: the failure and its reason, in the error colour.
    HttpStub::Answer broken = json_answer("{}");
    // The tab has to tell this apart from the empty list before it: the search was answered, but
    // not with success. The status and its reason phrase must both turn up in the detail text.
    broken.status = 500;
    broken.reason = "Internal Server Error";
    stub->script(path, broken);
    ASSERT_TRUE(page.evaluate(search));
    ASSERT_TRUE(
        page.wait_until("document.getElementById('nearby').dataset.state === 'failed'", std::chrono::seconds(20)));
    EXPECT_EQ(text(page, "document.getElementById('nearby-status').textContent"), "찾지 못했습니다");
    // rfind() from position 0 can match only at the start, so this is a starts-with test; more
    // text may follow.
    EXPECT_EQ(text(page, "document.getElementById('nearby-status-detail').textContent")
                  .rfind("카카오가 장소 검색을 받지 않았다(500 Internal Server Error)", 0),
              0u)
        << text(page, "document.getElementById('nearby-status-detail').textContent");
    const QImage failed = save_shot(page, shots, "main-nearby-failed.png");
    ASSERT_FALSE(failed.isNull());
    expect_titles_drawn(page, failed);
    const QRgb red =
        mark_colour(failed, box_of(page, "document.getElementById('nearby-status')"), qRgb(0xf8, 0xe5, 0xe2));
    // Red must exceed green by more than 60. The pale tint passed above, (248, 229, 226), differs
    // by only 19, so a mere tint would not count as the error colour.
    EXPECT_TRUE(qRed(red) > qGreen(red) + 60) << colour_name(red);
    // Ends the failing answers but leaves an empty list, not the place scripted at the start. A
    // test placed after this one that needs a result has to script it itself.
    stub->script(path, json_answer(R"({"documents":[]})"));
}

}  // namespace
}  // namespace hv::kiosk::window_testing
