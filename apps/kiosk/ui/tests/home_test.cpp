// The home screen of the real hv-kiosk against stand-in news feeds and a stand-in stock portal:
// a feed too big to read costs only its own headlines, the others' are shown as text and drawn,
// and the market figures appear with the page's own labels.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QImage>

#include "hv/testing/http_stub.hpp"
#include "hv/testing/pixels.hpp"
#include "running_kiosk.hpp"

namespace hv::kiosk::window_testing {
namespace {

using hv::testing::HttpStub;

const std::filesystem::path shots = HV_SHOTS_DIR;

HttpStub::Answer ok(std::string body, std::string type) {
    HttpStub::Answer a;
    a.headers = {{"Content-Type", std::move(type)}};
    a.body = std::move(body);
    return a;
}
HttpStub::Answer rss(const std::string& items) {
    return ok("<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel>" + items + "</channel></rss>",
              "application/rss+xml; charset=UTF-8");
}
std::string item(const std::string& title, const std::string& link, const std::string& extra = "") {
    return "<item><title>" + title + "</title><link>" + link + "</link>" + extra + "</item>";
}

struct Home : ::testing::Test {
    static inline HttpStub* news = nullptr;
    static inline HttpStub* market = nullptr;
    static inline RunningKiosk* kiosk = nullptr;

    static void SetUpTestSuite() {
        news = new HttpStub;
        market = new HttpStub;
        // The first agency's feed is 5 MiB, good items and all: past what a feed may be.
        news->script("/rss/news.xml",
                     rss(std::string(5u << 20, ' ') + item("읽히지 않는 기사", "https://example.test/big")));
        news->script(
            "/news/newsflashRssFeed.do",
            rss(item("서울 지하철 새 노선 개통", "https://example.test/s1",
                     "<description>(서울=연합뉴스) 아무개 기자 = 오늘 첫 열차가 달렸다.</description>"
                     "<pubDate>Tue, 10 Jun 2025 14:05:00 +0900</pubDate>"
                     "<media:content url=\"" +
                         news->url("/pic.png") + "\"/>") +
                item("&lt;img src=x onerror=&quot;window.__pwned = 1&quot;&gt;속보", "https://example.test/s2")));
        news->script("/mt_news.xml", rss(item("코스피 상승 마감", "https://example.test/m1")));
        news->script("/rss/rssdata/total_news.xml", rss(item("<![CDATA[날씨 & 생활]]>", "https://example.test/k1") +
                                                        item("주말 나들이 안내", "https://example.test/k2")));
        market->script("/api/realtime", ok(R"({"result":{"areas":[{"datas":[)"
                                           R"({"cd":"KOSPI","nv":256789,"cr":"1.25","ms":"CLOSE"},)"
                                           R"({"cd":"KOSDAQ","nv":"85,012","cr":-0.5}]}]}})",
                                           "application/json"));
        market->script("/front-api/marketIndex/productDetail",
                       ok(R"({"result":{"calcPrice":"1,385.50","fluctuationsRatio":"-0.25"}})", "application/json"));
        kiosk = new RunningKiosk(HV_KIOSK_BIN, {"--windowed"}, shots / "hv-kiosk-home.log",
                                 {{"HV_NEWS_BASE", news->url("/")}, {"HV_MARKET_BASE", market->url()}});
    }
    static void TearDownTestSuite() {
        delete kiosk;
        delete news;
        delete market;
    }

    DevTools& main() {
        auto p = kiosk->page("main.html");
        if (!p) throw std::runtime_error(p.error().text());
        return **p;
    }
    static std::string text(DevTools& page, const std::string& expression) {
        auto v = page.evaluate_text(expression);
        return v ? *v : "오류: " + v.error().text();
    }
    static std::string all(DevTools& page, const std::string& selector) {
        return text(page,
                    "[...document.querySelectorAll(" + js_string(selector) + ")].map(e => e.textContent).join('|')");
    }
};

TEST_F(Home, AFeedTooBigCostsOnlyItsOwnHeadlinesAndTheOthersAreDrawn) {
    DevTools& page = main();
    ASSERT_TRUE(page.wait_until("document.getElementById('home').dataset.news !== undefined", start_limit))
        << kiosk->log();
    // In feed order, one of each in turn, the big feed left out; markup in a title is dropped.
    EXPECT_EQ(all(page, "#news .news-title"),
              "서울 지하철 새 노선 개통|코스피 상승 마감|날씨 & 생활|속보|주말 나들이 안내");
    EXPECT_EQ(all(page, "#news .news-meta").find("SBS · 6월 10일 "), 0u) << all(page, "#news .news-meta");
    EXPECT_EQ(text(page, "document.querySelector('#news .news-summary').textContent"), "오늘 첫 열차가 달렸다.");
    // Outside text stays text.
    EXPECT_EQ(text(page, "String(document.querySelectorAll('#news img[src=\"x\"]').length)"), "0");
    EXPECT_EQ(text(page, "String(window.__pwned)"), "undefined");
    // The picture lies on this machine: the application refuses it and the page drops it; the
    // page never asked the stand-in itself.
    ASSERT_TRUE(page.wait_until("document.querySelectorAll('#news img').length === 0", std::chrono::seconds(20)));
    for (const auto& r : news->requests()) EXPECT_NE(r.path, "/pic.png");

    const std::string box =
        text(page,
             "(() => { const r = document.querySelector('#news .news-title').getBoundingClientRect(); "
             "return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "%d %d %d %d", &x, &y, &w, &h), 4) << box;
    const std::string colour = text(page, "getComputedStyle(document.querySelector('#news .news-title')).color");
    int r = 0, g = 0, b = 0;
    ASSERT_EQ(std::sscanf(colour.c_str(), "rgb(%d, %d, %d)", &r, &g, &b), 3) << colour;

    auto png = page.screenshot();
    ASSERT_TRUE(png) << png.error().text();
    std::filesystem::create_directories(shots);
    QImage image;
    ASSERT_TRUE(image.loadFromData(*png, "PNG"));
    const auto path = shots / "main-home.png";
    ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
    const QRect title(x, y, w, h);
    ASSERT_TRUE(image.rect().contains(title)) << box;
    // Bold 26-pixel Hangul: hundreds of pixels of the title's colour inside its box.
    EXPECT_GT(hv::testing::pixels_like(image, title, qRgb(r, g, b)), 400) << box;
}

TEST_F(Home, TheMarketFiguresShowWithThePagesLabels) {
    DevTools& page = main();
    ASSERT_TRUE(page.wait_until("document.getElementById('home').dataset.market === 'shown'", start_limit))
        << kiosk->log();
    EXPECT_EQ(all(page, "#market .figure-label"), "코스피|코스닥|원/달러");
    EXPECT_EQ(all(page, "#market .figure-value"), "2,567.89|850.12|1,385.50");
    EXPECT_EQ(all(page, "#market .figure-change"), "+1.25%|-0.50%|-0.25%");
    EXPECT_EQ(text(page, "document.getElementById('market-state').textContent"), "장 마감");
    EXPECT_EQ(text(page, "hvKiosk.invoke('home_market').then(s => JSON.stringify(s))"),
              R"({"kospi":{"value":2567.89,"change_pct":1.25},"kosdaq":{"value":850.12,"change_pct":-0.5},)"
              R"("usd_krw":{"value":1385.5,"change_pct":-0.25},"market_open":false})");
}

}  // namespace
}  // namespace hv::kiosk::window_testing
