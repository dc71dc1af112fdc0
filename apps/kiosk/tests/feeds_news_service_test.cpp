// The news service against stand-in feeds on loopback: what it asks for, how it merges, what
// it keeps and for how long (on a hand-moved clock), and what a failing feed costs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/kiosk/feeds/news.hpp"
#include "hv/log.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/http_stub.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/thread_loop.hpp"

namespace hv::kiosk::feeds {
namespace {

namespace asio = boost::asio;
using hv::testing::HttpStub;
using hv::testing::ManualSteadyClock;
using namespace std::chrono_literals;

// The paths the stub serves, in feed order (the queries are not part of a path).
const std::string kPaths[] = {"/rss/news.xml", "/news/newsflashRssFeed.do", "/mt_news.xml",
                              "/rss/rssdata/total_news.xml"};

using Loop = hv::testing::ThreadLoop;

std::string rss(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>c</title>" + items +
           "</channel></rss>";
}

// `n` good items named "<feed>-<i>", each with a picture of its own.
std::string feed_of(int feed, int n) {
    std::string items;
    for (int i = 1; i <= n; ++i) {
        const std::string id = std::to_string(feed) + "-" + std::to_string(i);
        items += "<item><title>" + id + "</title><link>https://example.test/" + id +
                 "</link><media:content url=\"https://img.example.test/" + id + ".jpg\"/></item>";
    }
    return rss(items);
}

HttpStub::Answer ok(std::string body, std::chrono::milliseconds delay = 0ms) {
    HttpStub::Answer a;
    a.body = std::move(body);
    a.headers = {{"Content-Type", "application/rss+xml; charset=UTF-8"}};
    a.delay = delay;
    return a;
}

HttpStub::Answer status(unsigned code, std::string reason) {
    HttpStub::Answer a;
    a.status = code;
    a.reason = std::move(reason);
    a.body = "<html>error</html>";
    return a;
}

struct NewsFixture {
    HttpStub stub;
    ManualSteadyClock clock;
    Loop loop;
    std::shared_ptr<ShownImages> shown = std::make_shared<ShownImages>();
    std::shared_ptr<NewsState> state;

    NewsFixture() {
        NewsSettings settings;
        use_news_base(settings, stub.url("/"));
        settings.client.clock = &clock;
        auto built = build_news_client(shown, std::move(settings));
        if (!built) throw std::runtime_error(built.error().text());
        state = *built;
    }
    ~NewsFixture() { state.reset(); }

    std::future<std::vector<NewsItem>> start() {
        auto s = state;
        return asio::co_spawn(
            loop.io, [s]() -> asio::awaitable<std::vector<NewsItem>> { co_return co_await fetch_news(*s); },
            asio::use_future);
    }
    std::vector<NewsItem> fetch() { return start().get(); }

    std::string url(std::size_t feed) const { return stub.url(kPaths[feed]) + (feed == 1 ? "?plink=RSSREADER" : ""); }
};

std::vector<std::string> sources(const std::vector<NewsItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.source);
    return out;
}
std::vector<std::string> titles(const std::vector<NewsItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.title);
    return out;
}

std::string news_line(std::string_view source, const std::string& error) {
    return hv::log::format_event(hv::log::Level::debug, "hv_kiosk::news", "뉴스 피드를 받지 못했다",
                                 {{"source", source}, {"error", hv::Error(error)}});
}

TEST(NewsService, FeedsOfFiveNoneTwoAndFiveMergeInFeedOrder) {
    NewsFixture f;
    // Slowest first: the answers arrive out of feed order, the merge keeps it.
    f.stub.script(kPaths[0], ok(feed_of(1, 7), 400ms));
    f.stub.script(kPaths[1], ok(feed_of(2, 0), 300ms));
    f.stub.script(kPaths[2], ok(feed_of(3, 2), 200ms));
    f.stub.script(kPaths[3], ok(feed_of(4, 5), 250ms));
    const auto items = f.fetch();
    EXPECT_EQ(sources(items),
              (std::vector<std::string>{"연합뉴스", "머니투데이", "경향신문", "연합뉴스", "머니투데이", "경향신문",
                                        "연합뉴스", "경향신문", "연합뉴스", "경향신문", "연합뉴스", "경향신문"}));
    EXPECT_EQ(titles(items), (std::vector<std::string>{"1-1", "3-1", "4-1", "1-2", "3-2", "4-2", "1-3", "4-3", "1-4",
                                                       "4-4", "1-5", "4-5"}));

    // All four were asked at once: one after another would have gone over one kept connection.
    EXPECT_EQ(f.stub.connections(), 4u);
    const auto requests = f.stub.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::string> targets;
    for (const auto& r : requests) {
        targets.push_back(r.target);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"),
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 "
                  "Safari/537.36");
        EXPECT_EQ(r.count("User-Agent"), 1u);
        for (const auto& [name, value] : r.headers)
            EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept") << name;
    }
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/mt_news.xml", "/news/newsflashRssFeed.do?plink=RSSREADER",
                                                 "/rss/news.xml", "/rss/rssdata/total_news.xml"}));

    // Served again for 600 seconds without a request; at 600 the feeds are asked again.
    f.clock.advance(599s);
    EXPECT_EQ(f.fetch(), items);
    EXPECT_EQ(f.stub.requests().size(), 4u);
    f.clock.advance(1s);
    EXPECT_EQ(f.fetch(), items);
    EXPECT_EQ(f.stub.requests().size(), 8u);
}

TEST(NewsService, TheCdataItemReachesThePageExactly) {
    hv::testing::LogCapture logs;
    NewsFixture f;
    f.stub.script(kPaths[0], ok(rss("<item><title><![CDATA[A &amp;amp; B]]></title><link>https://example.test/1</link>"
                                    "<description>(서울=연합뉴스) 아무개 기자 = 정부는 오늘</description>"
                                    "<pubDate>Tue, 10 Jun 2025 14:05:00 +0900</pubDate></item>")));
    // The other three have no script: 404.
    const auto items = f.fetch();
    EXPECT_EQ(write_news_items(items),
              R"([{"title":"A & B","source":"연합뉴스","link":"https://example.test/1","published_ms":1749531900000,)"
              R"("summary":"정부는 오늘","image":null}])");
    auto lines = logs.target_lines("hv_kiosk::news");
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {news_line("SBS", "404 Not Found 로 답했다: " + f.url(1)),
                                         news_line("머니투데이", "404 Not Found 로 답했다: " + f.url(2)),
                                         news_line("경향신문", "404 Not Found 로 답했다: " + f.url(3))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST(NewsService, AFailingFeedCostsOnlyItsOwnItems) {
    hv::testing::LogCapture logs;
    NewsFixture f;
    f.stub.script(kPaths[0], status(500, "Internal Server Error"));
    // Past 4 MiB, good items and all: a feed that size is not read.
    f.stub.script(kPaths[1],
                  ok(rss(std::string(5u << 20, ' ') + "<item><title>big</title><link>https://x/</link></item>")));
    f.stub.script(kPaths[2], ok("<html><body>점검 중</body></html>"));
    f.stub.script(kPaths[3], ok(feed_of(4, 2)));
    EXPECT_EQ(titles(f.fetch()), (std::vector<std::string>{"4-1", "4-2"}));
    const auto lines = logs.target_lines("hv_kiosk::news");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(logs.count(news_line("연합뉴스", "500 Internal Server Error 로 답했다: " + f.url(0))), 1u);
    EXPECT_EQ(logs.count(news_line(
                  "SBS", fmt::format("답의 본문이 한도({}바이트)보다 커서 읽지 않았다: {}", 4u << 20, f.url(1)))),
              1u);
    // A page that is no RSS gives no items and no line.
    EXPECT_EQ(logs.count("source=머니투데이"), 0u);
}

TEST(NewsService, EightSecondsForAFeedThenItFails) {
    hv::testing::LogCapture logs;
    NewsFixture f;
    HttpStub::Answer hang;
    hang.hang = true;
    for (const auto& p : kPaths) f.stub.script(p, hang);
    auto pending = f.start();
    while (f.stub.requests().size() < 4) std::this_thread::sleep_for(1ms);
    f.clock.advance(7s);
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    f.clock.advance(1s);
    EXPECT_TRUE(pending.get().empty());
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(logs.count(news_line(news_feeds[i].source, "요청이 8초 안에 끝나지 않았다: " + f.url(i))), 1u) << i;
    EXPECT_EQ(f.clock.waiting(), 0u);
}

TEST(NewsService, WhenNothingComesTheLastListIsServedAndTheNextCallTriesAgain) {
    NewsFixture f;
    // Nothing ever fetched: an empty list, and nothing kept.
    EXPECT_TRUE(f.fetch().empty());
    EXPECT_TRUE(f.fetch().empty());
    EXPECT_EQ(f.stub.requests().size(), 8u);

    for (std::size_t i = 0; i < 4; ++i) f.stub.script(kPaths[i], ok(feed_of(static_cast<int>(i) + 1, 1)));
    const auto items = f.fetch();
    ASSERT_EQ(items.size(), 4u);
    f.clock.advance(600s);
    for (const auto& p : kPaths) f.stub.script(p, status(503, "Service Unavailable"));
    EXPECT_EQ(f.fetch(), items);
    EXPECT_EQ(f.stub.requests().size(), 16u);
    // The list's time was left as it was: the next call asks again.
    EXPECT_EQ(f.fetch(), items);
    EXPECT_EQ(f.stub.requests().size(), 20u);
}

TEST(NewsService, PicturesAreRecordedByAFetchNotByTheCache) {
    NewsFixture f;
    for (std::size_t i = 0; i < 4; ++i) f.stub.script(kPaths[i], ok(feed_of(static_cast<int>(i) + 1, 2)));
    f.fetch();
    EXPECT_EQ(f.shown->size(), 8u);
    EXPECT_TRUE(f.shown->contains("https://img.example.test/3-2.jpg"));

    // Past the record's limit: the next recording empties it first.
    std::vector<std::string> others;
    for (int i = 0; i < 4001; ++i) others.push_back("https://elsewhere.test/" + std::to_string(i));
    f.shown->record_handed_out(others);
    f.clock.advance(599s);
    f.fetch();
    EXPECT_EQ(f.shown->size(), 4009u);
    f.clock.advance(1s);
    f.fetch();
    EXPECT_EQ(f.shown->size(), 8u);
    EXPECT_TRUE(f.shown->contains("https://img.example.test/1-1.jpg"));
}

// The kiosk's loop has two threads: feeds that end while later ones are still being started
// must not finish the wait under the starting thread. Many stale calls at once, again and again.
TEST(NewsService, ManyFetchesAtOnceOnALoopOfTwoThreads) {
    NewsFixture f;
    for (std::size_t i = 0; i < 4; ++i) f.stub.script(kPaths[i], ok(feed_of(static_cast<int>(i) + 1, 2)));
    constexpr int rounds = 30, calls = 6;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::future<std::vector<NewsItem>>> pending;
        for (int c = 0; c < calls; ++c) pending.push_back(f.start());
        for (auto& p : pending) {
            const auto items = p.get();
            ASSERT_EQ(titles(items), (std::vector<std::string>{"1-1", "2-1", "3-1", "4-1", "1-2", "2-2", "3-2", "4-2"}))
                << "round " << round;
        }
        f.clock.advance(600s);
    }
    // Every call of a round found the list stale or fetched it itself: at least one fetch a round.
    EXPECT_GE(f.stub.requests().size(), 4u * rounds);
}

// Feeds that fail before any request goes out end within microseconds, while the group is still
// starting the later ones: the narrowest window there is. Nothing is kept, so every call fetches.
TEST(NewsService, FeedsThatFailAtOnceOnALoopOfTwoThreads) {
    Loop loop;
    NewsSettings settings;
    use_news_base(settings, "nota://feeds");
    auto state = *build_news_client(std::make_shared<ShownImages>(), std::move(settings));
    for (int round = 0; round < 300; ++round) {
        std::vector<std::future<std::vector<NewsItem>>> pending;
        for (int c = 0; c < 8; ++c)
            pending.push_back(asio::co_spawn(
                loop.io, [state]() -> asio::awaitable<std::vector<NewsItem>> { co_return co_await fetch_news(*state); },
                asio::use_future));
        for (auto& p : pending) ASSERT_TRUE(p.get().empty()) << "round " << round;
    }
}

TEST(NewsService, TheBaseFromTheEnvironmentReplacesEveryHost) {
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    ::unsetenv("HV_NEWS_BASE");
    auto defaults = news_settings_from_env();
    for (const auto& host : defaults.hosts) EXPECT_TRUE(host.starts_with("https://")) << host;
    EXPECT_FALSE(defaults.client.policy.allows(loopback));
    ::setenv("HV_NEWS_BASE", "", 1);
    EXPECT_EQ(news_settings_from_env().hosts, defaults.hosts);

    ::setenv("HV_NEWS_BASE", "http://127.0.0.1:8099/", 1);
    auto settings = news_settings_from_env();
    ::unsetenv("HV_NEWS_BASE");
    for (const auto& host : settings.hosts) EXPECT_EQ(host, "http://127.0.0.1:8099");
    EXPECT_TRUE(settings.client.policy.allows(loopback));
    auto state = build_news_client(std::make_shared<ShownImages>(), settings);
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)->feeds.size(), 4u);
    EXPECT_EQ((*state)->feeds[0].url, "http://127.0.0.1:8099/rss/news.xml");
    EXPECT_EQ((*state)->feeds[1].url, "http://127.0.0.1:8099/news/newsflashRssFeed.do?plink=RSSREADER");
    EXPECT_EQ((*state)->feeds[2].label, "머니투데이");
    EXPECT_EQ((*state)->feeds[3].url, "http://127.0.0.1:8099/rss/rssdata/total_news.xml");
}

}  // namespace
}  // namespace hv::kiosk::feeds
