// What a person reads on the two screens, read back from their screenshots by OCR.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>

#include "assistant_kiosk.hpp"
#include "greeting_services.hpp"
#include "hv/testing/http_stub.hpp"
#include "hv/testing/temp_dir.hpp"
#include "iot_service.hpp"
#include "running_kiosk.hpp"

namespace hv::kiosk::window_testing {
namespace {

const std::filesystem::path shots = HV_SHOTS_DIR;

std::string without_spaces(std::string s) {
    std::erase_if(s, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; });
    return s;
}

// Tesseract's reading of a PNG, in `languages`, as one block of text.
std::string ocr(const std::filesystem::path& png, const std::string& languages, const std::string& psm) {
    const auto out = png.parent_path() / (png.stem().string() + ".ocr");
    const std::string command = fmt::format("timeout 60 tesseract '{}' '{}' -l {} --psm {} >/dev/null 2>&1",
                                            png.string(), out.string(), languages, psm);
    if (std::system(command.c_str()) != 0) return "(tesseract failed)";
    return read_file(out.string() + ".txt");
}

std::filesystem::path save(DevTools& page, const std::string& name) {
    auto png = page.screenshot();
    EXPECT_TRUE(png) << png.error().text();
    std::filesystem::create_directories(shots);
    const auto path = shots / name;
    QImage image;
    EXPECT_TRUE(png && image.loadFromData(*png, "PNG") && image.save(QString::fromStdString(path.string())));
    return path;
}

// The part of the saved shot `png` under `element` (a page expression), `margin` pixels around
// it, scaled by `scale`, saved as `out`: read alone, the texts and buttons beside it add no noise.
std::filesystem::path cut(DevTools& page, const std::filesystem::path& png, const std::string& element,
                          const std::filesystem::path& out, int margin = 0, int scale = 1) {
    auto box = page.evaluate_text("(() => { const r = (" + element +
                                  ").getBoundingClientRect(); return [r.left, r.top, r.width, "
                                  "r.height].map(Math.round).join(' '); })()");
    int x = 0, y = 0, w = 0, h = 0;
    EXPECT_TRUE(box && std::sscanf(box->c_str(), "%d %d %d %d", &x, &y, &w, &h) == 4);
    const QImage image(QString::fromStdString(png.string()));
    EXPECT_FALSE(image.isNull());
    const QImage part = image.copy(x - margin, y - margin, w + 2 * margin, h + 2 * margin);
    EXPECT_TRUE(part.scaled(part.size() * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .save(QString::fromStdString(out.string())));
    return out;
}

TEST(Ocr, MainReadsStartingAndSubReadsTheClock) {
    RunningKiosk k(HV_KIOSK_BIN, {"--windowed"}, shots / "hv-kiosk-ocr.log");
    auto main = k.page("main.html");
    ASSERT_TRUE(main) << main.error().text();
    ASSERT_TRUE((*main)->wait_until("document.body.dataset.shown === 'starting'", start_limit)) << k.log();
    const std::string read = ocr(save(**main, "main-ocr.png"), "kor", "6");
    EXPECT_NE(without_spaces(read).find("키오스크를시작하고있습니다"), std::string::npos) << read;

    auto sub = k.page("sub.html");
    ASSERT_TRUE(sub) << sub.error().text();
    ASSERT_TRUE((*sub)->wait_until("document.getElementById('clock').textContent !== ''", start_limit));
    // A minute may turn between the page's text and the shot: the reading matches one of the two.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto before = (*sub)->evaluate_text("document.getElementById('clock').textContent");
        const auto png = save(**sub, "sub-ocr.png");
        auto after = (*sub)->evaluate_text("document.getElementById('clock').textContent");
        ASSERT_TRUE(before && after);
        if (*before != *after) continue;
        const std::string clock = ocr(png, "eng", "11");
        EXPECT_NE(without_spaces(clock).find(*before), std::string::npos) << clock << " against " << *before;
        return;
    }
    FAIL() << "the clock turned during both shots";
}

TEST(Ocr, TheIotRegistrationNumberReads) {
    hv::testing::HttpStub iot;
    hv::testing::HttpStub::Answer pending;
    pending.body = R"({"requestInfo":{"requestId":"r1","pollIntervalMs":60000}})";
    iot.script("/api/device-auth/verify", pending);
    hv::testing::TempDir data;
    RunningKiosk k(HV_KIOSK_PROBE_BIN, {"--windowed"}, shots / "hv-kiosk-iot-ocr.log",
                   {{"HV_IOT_API", iot.url()},
                    {"HV_APP_DATA_DIR", (data / "app").string()},
                    {"XDG_DATA_HOME", (data / "xdg").string()}});
    auto main = k.page("main.html");
    ASSERT_TRUE(main) << main.error().text();
    ASSERT_TRUE((*main)->wait_until("document.body.dataset.shown !== undefined", start_limit)) << k.log();
    ASSERT_TRUE(
        (*main)->evaluate("hvKiosk.invoke('probe_set_screen', {screen: {screen: 'ready', kiosk_id: "
                          "'KSK-00000000'}}).then(() => 0)"));
    ASSERT_TRUE(
        (*main)->wait_until("document.getElementById('screen-code').textContent === '69196'", std::chrono::seconds(30)))
        << k.log();
    const std::string read = ocr(save(**main, "main-iot-ocr.png"), "eng", "11");
    EXPECT_NE(without_spaces(read).find("69196"), std::string::npos) << read;
}

// A headline from a stand-in feed, read off the home screen; the feed beside it is too big to be read.
TEST(Ocr, AHeadlineOnTheHomeScreenReads) {
    hv::testing::HttpStub news;
    hv::testing::HttpStub::Answer big;
    big.body = "<rss><channel>" + std::string(5u << 20, ' ') +
               "<item><title>읽히지 않는 기사</title><link>https://example.test/big</link></item></channel></rss>";
    news.script("/rss/news.xml", big);
    hv::testing::HttpStub::Answer good;
    good.body =
        "<rss><channel><item><title>서울 지하철 새 노선 개통</title><link>https://example.test/s1</link>"
        "</item></channel></rss>";
    news.script("/mt_news.xml", good);
    RunningKiosk k(HV_KIOSK_BIN, {"--windowed"}, shots / "hv-kiosk-home-ocr.log", {{"HV_NEWS_BASE", news.url("/")}});
    auto main = k.page("main.html");
    ASSERT_TRUE(main) << main.error().text();
    ASSERT_TRUE((*main)->wait_until("document.querySelectorAll('#news .news-title').length === 1", start_limit))
        << k.log();
    const std::string read = without_spaces(ocr(save(**main, "main-home-ocr.png"), "kor", "3"));
    EXPECT_NE(read.find("지하철새노선개통"), std::string::npos) << read;
    EXPECT_EQ(read.find("읽히지"), std::string::npos) << read;
}

// The device tab against the stand-in IoT service, its lists read, saved as `name`; then each
// element's box, cut from the saved shot with a margin, read in Korean as one line. The buttons
// beside the texts would only add noise to a reading of the whole page.
std::vector<std::string> device_tab_reads(const std::string& name, const std::vector<std::string>& elements) {
    IotKiosk iot(shots / ("hv-kiosk-" + name + ".log"));
    auto main = iot.granted_page();
    EXPECT_TRUE(main) << main.error().text();
    if (!main) return {};
    EXPECT_TRUE((*main)->evaluate("hvDevices.open().then(() => 0)"));
    const bool shown = (*main)
                           ->wait_until(
                               "document.getElementById('devices').dataset.devices === 'shown' && "
                               "document.getElementById('devices').dataset.routines === 'shown'",
                               std::chrono::seconds(60))
                           .has_value();
    EXPECT_TRUE(shown) << iot.kiosk->log();
    if (!shown) return {};
    const auto png = save(**main, name + ".png");
    std::vector<std::string> reads;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto part = cut(**main, png, elements[i], shots / fmt::format("{}-{}.png", name, i + 1), 12);
        reads.push_back(without_spaces(ocr(part, "kor", "7")));
    }
    return reads;
}

TEST(Ocr, ADeviceNameOnTheDeviceTabReads) {
    const auto reads = device_tab_reads(
        "main-devices-ocr",
        {"[...document.querySelectorAll('.device')].find(d => d.dataset.id === 'L1').querySelector('.device-name')"});
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0].find("거실조명"), std::string::npos) << reads[0];
}

TEST(Ocr, ARoutineAndWhatItSaysOnTheDeviceTabRead) {
    const auto reads = device_tab_reads(
        "main-routines-ocr", {"document.querySelector('.routine-name')", "document.querySelector('.routine-says')"});
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_NE(reads[0].find("외출"), std::string::npos) << reads[0];
    EXPECT_NE(reads[1].find("끄기(다음에켜면냉방,24"), std::string::npos) << reads[1];
}

// The routine's name in the assistant's confirmation dialog, read off the dialog alone: the
// question behind it names the routine too.
TEST(Ocr, TheRoutineNameInTheConfirmationDialogReads) {
    AssistantKiosk k(shots / "hv-kiosk-assistant-ocr.log");
    ASSERT_TRUE(k.granted()) << k.kiosk->log();
    k.stub.script(messages_path, {tool_call("run_routine", R"({"routine_id":"R1"})"), said("실행하지 않았어요.")});
    ASSERT_TRUE(k.ask("외출 모드 실행해 줘"));
    DevTools& main = k.main();
    ASSERT_TRUE(main.wait_until("!document.getElementById('assistant-confirm').hidden", std::chrono::seconds(60)))
        << k.kiosk->log();
    const auto whole = save(main, "main-assistant-confirm-ocr.png");
    const auto dialog =
        cut(main, whole, "document.getElementById('assistant-confirm-box')", shots / "main-assistant-confirm-box.png");
    const std::string read = without_spaces(ocr(dialog, "kor", "6"));
    EXPECT_NE(read.find("외출모드"), std::string::npos) << read;
    EXPECT_NE(read.find("루틴을실행할까요"), std::string::npos) << read;
    EXPECT_TRUE(press(main, "#assistant-confirm-no"));
}

// The greeting written for a stand-in weather, read off the home screen: the greeting's own
// part of the shot, as the weather beside it would mix its columns into the reading.
TEST(Ocr, TheGreetingOnTheHomeScreenReads) {
    GreetingServices services(shots / "hv-kiosk-greeting-ocr.log");
    ASSERT_TRUE(services.granted_and_greeted()) << services.kiosk->log();
    const auto whole = save(services.main(), "main-greeting-ocr.png");
    // At twice the size the thinner second line reads as surely as the first.
    const auto part =
        cut(services.main(), whole, "document.getElementById('greeting')", shots / "main-greeting-ocr-lines.png", 8, 2);
    const std::string read = without_spaces(ocr(part, "kor", "6"));
    EXPECT_NE(read.find(without_spaces(greeting_line1)), std::string::npos) << read;
    EXPECT_NE(read.find(without_spaces(greeting_line2)), std::string::npos) << read;
}

// Each tab's name, read off its title bar alone, twice the size.
TEST(Ocr, EachTabsTitleReads) {
    hv::testing::TempDir data;
    RunningKiosk k(HV_KIOSK_BIN, {"--windowed"}, shots / "hv-kiosk-tabs-ocr.log",
                   {{"HV_APP_DATA_DIR", (data / "app").string()}, {"XDG_DATA_HOME", (data / "xdg").string()}});
    auto main = k.page("main.html");
    ASSERT_TRUE(main) << main.error().text();
    ASSERT_TRUE((*main)->wait_until("window.hvDevices && window.hvNearby && window.hvAssistant", start_limit))
        << k.log();
    const std::vector<std::pair<std::string, std::string>> tabs{
        {"devices", "장치제어"}, {"nearby", "내주변"}, {"assistant", "AI어시스턴트"}};
    for (const auto& [tab, title] : tabs) {
        ASSERT_TRUE(
            (*main)->evaluate("(['devices', 'nearby', 'assistant'].forEach(t => "
                              "document.getElementById(t).hidden = true), 0)"));
        ASSERT_TRUE(press(**main, "#" + tab + "-open"));
        ASSERT_TRUE((*main)->wait_until("!document.getElementById('" + tab + "').hidden", std::chrono::seconds(10)));
        const auto whole = save(**main, "main-" + tab + "-ocr.png");
        const auto part = cut(**main, whole, "document.getElementById('" + tab + "-title')",
                              shots / ("main-" + tab + "-title-ocr.png"), 12, 2);
        std::string read = without_spaces(ocr(part, "kor+eng", "7"));
        // The face draws a capital I as a small l: the reading may say either.
        std::replace(read.begin(), read.end(), 'l', 'I');
        EXPECT_NE(read.find(title), std::string::npos) << tab << ": " << read;
    }
}

}  // namespace
}  // namespace hv::kiosk::window_testing
