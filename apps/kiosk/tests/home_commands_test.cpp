// The home screen's commands through the command table, on the services the start-up builds
// from the environment: the answers the page reads, the pictures they hand out, and no failure
// whatever the sources do.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/feeds/market.hpp"
#include "hv/kiosk/feeds/news.hpp"
#include "hv/kiosk/services.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/http_stub.hpp"
#include "hv/testing/run.hpp"

namespace hv::kiosk {
namespace {

using hv::testing::HttpStub;
using namespace std::chrono_literals;

// One variable for the length of a test, restored after it.
struct Variable {
    std::string name;
    // Empty means the variable was not set, which differs from being set to "": the destructor
    // then removes it instead of leaving an empty value.
    std::optional<std::string> old;
    Variable(std::string n, const std::string& value) : name(std::move(n)) {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (const char* o = std::getenv(name.c_str())) old = o;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Variable() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

HttpStub::Answer ok(std::string body) {
    HttpStub::Answer a;
    a.body = std::move(body);
    return a;
}

// With no source answering, the page still gets every field, each null, rather than a shorter
// record.
constexpr std::string_view kAllNull =
    R"({"kospi":{"value":null,"change_pct":null},"kosdaq":{"value":null,"change_pct":null},)"
    R"("usd_krw":{"value":null,"change_pct":null},"market_open":null})";

// Runs commands by name against stub feeds. `clock` and `io` are declared before `shared` because
// it is constructed from them, and members are initialised in declaration order. Building is left
// to the test, so that commands can also be run with no services in place.
struct Home : ::testing::Test {
    HttpStub news_stub;
    HttpStub market_stub;
    hv::testing::ManualSteadyClock clock;
    boost::asio::io_context io;
    Shared shared{io.get_executor(), clock};
    CommandTable table = kiosk_commands();

    // The variables are restored when this returns, so the bases have to be read during the build.
    // A failed ASSERT here leaves only this function, not the test that called it.
    void build() {
        Variable news("HV_NEWS_BASE", news_stub.url("/"));
        Variable market("HV_MARKET_BASE", market_stub.url());
        auto built = build_home_services(shared);
        ASSERT_TRUE(built) << built.error().text();
    }
    std::string run(std::string name, std::string args = "") {
        // An io_context that ran out of work stays stopped; without the restart a second command
        // in the same test would not run.
        io.restart();
        auto reply = hv::testing::run_task(io, table.run(shared, std::move(name), std::move(args)));
        EXPECT_TRUE(reply) << reply.error().text();
        // A failed command is recorded above and yields "", so the test carries on to its
        // comparison.
        return reply ? *reply : std::string();
    }
};

TEST_F(Home, StartUpBuildsBothServicesOnTheEnvironmentsBasesAndTheSharedPictures) {
    build();
    ASSERT_TRUE(shared.news);
    ASSERT_TRUE(shared.market);
    EXPECT_EQ(shared.news->feeds[0].url, news_stub.url("/rss/news.xml"));
    EXPECT_EQ(shared.news->feeds[3].url, news_stub.url("/rss/rssdata/total_news.xml"));
    // The same object, not an equal one: pictures the news service records must be visible through
    // `shared`.
    EXPECT_EQ(shared.news->shown, shared.shown_images);
    EXPECT_EQ(shared.news->clock, &clock);
    EXPECT_EQ(shared.market->index_url, market_stub.url("/api/realtime?query=SERVICE_INDEX:KOSPI,KOSDAQ"));
    EXPECT_EQ(shared.market->rate_url,
              market_stub.url("/front-api/marketIndex/productDetail?category=exchange&reutersCode=FX_USDKRW"));
    EXPECT_EQ(shared.market->clock, &clock);
}

TEST_F(Home, TheCommandsAnswerThePagesRecordsAndHandOutThePictures) {
    build();
    // The other three feeds answer 404, so the list holds this one item; without a pubDate its
    // time is null.
    news_stub.script("/mt_news.xml", ok("<rss><channel><item><title>증시 &amp; 환율</title>"
                                        "<link>https://example.test/mt</link><description>요약</description>"
                                        "<media:content url=\"https://img.example.test/mt.jpg\"/></item>"
                                        "</channel></rss>"));
    // Index values arrive in hundredths, as a number or as text with commas: 256789 becomes
    // 2567.89 and "85,012" becomes 850.12. The exchange rate below is not scaled, so "1,385" is
    // 1385.0.
    market_stub.script("/api/realtime",
                       ok(R"({"result":{"areas":[{"datas":[{"cd":"KOSPI","nv":256789,"cr":"1.25","ms":"OPEN"},)"
                          R"({"cd":"KOSDAQ","nv":"85,012","cr":-0.5}]}]}})"));
    market_stub.script("/front-api/marketIndex/productDetail",
                       ok(R"({"result":{"calcPrice":"1,385","fluctuationsRatio":"0"}})"));

    const std::string news = R"([{"title":"증시 & 환율","source":"머니투데이","link":"https://example.test/mt",)"
                             R"("published_ms":null,"summary":"요약","image":"https://img.example.test/mt.jpg"}])";
    EXPECT_EQ(run("home_news"), news);
    EXPECT_TRUE(shared.shown_images->contains("https://img.example.test/mt.jpg"));
    const std::string market =
        R"({"kospi":{"value":2567.89,"change_pct":1.25},"kosdaq":{"value":850.12,"change_pct":-0.5},)"
        R"("usd_krw":{"value":1385.0,"change_pct":0.0},"market_open":true})";
    EXPECT_EQ(run("home_market", "{}"), market);

    // Both served from their caches on the shared clock.
    const auto asked = news_stub.requests().size() + market_stub.requests().size();
    // The stubs would repeat the same answers, so equal text alone proves nothing; the unchanged
    // request count shows that the caches served.
    clock.advance(59s);
    EXPECT_EQ(run("home_news"), news);
    EXPECT_EQ(run("home_market"), market);
    EXPECT_EQ(news_stub.requests().size() + market_stub.requests().size(), asked);
}

TEST_F(Home, NeitherCommandFailsWhenNothingAnswersOrNothingWasBuilt) {
    // Nothing built: what failing sources give.
    EXPECT_EQ(run("home_news"), "[]");
    EXPECT_EQ(run("home_market"), kAllNull);
    build();
    // Every path 404.
    EXPECT_EQ(run("home_news"), "[]");
    EXPECT_EQ(run("home_market"), kAllNull);
    // One request per feed and one per market address, all from the run after the build.
    EXPECT_EQ(news_stub.requests().size(), 4u);
    EXPECT_EQ(market_stub.requests().size(), 2u);
}

}  // namespace
}  // namespace hv::kiosk
