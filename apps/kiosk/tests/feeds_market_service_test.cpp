// The market service against a stand-in portal on loopback: the snapshot it gives, how long it
// keeps one (on a hand-moved clock), and what a failing source costs.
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

#include "hv/kiosk/feeds/market.hpp"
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

const std::string kIndexPath = "/api/realtime";
const std::string kRatePath = "/front-api/marketIndex/productDetail";

using Loop = hv::testing::ThreadLoop;

// The delay holds the answer back in real time. The hand-moved clock has no part in it.
HttpStub::Answer ok(std::string body, std::chrono::milliseconds delay = 0ms) {
    HttpStub::Answer a;
    a.body = std::move(body);
    a.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
    a.delay = delay;
    return a;
}

HttpStub::Answer status(unsigned code, std::string reason) {
    HttpStub::Answer a;
    a.status = code;
    a.reason = std::move(reason);
    // The body is readable JSON, so it is the status that makes the request fail.
    a.body = "{}";
    return a;
}

// Both values go into the JSON as they are, so a caller brings the quotes of a text itself:
// "\"CLOSE\"" is a text, "null" a real null. There is no KOSDAQ record, which is why that figure
// is null in the snapshots expected below. Doubled braces are fmt's way to write one.
std::string index_answer(std::string_view kospi_nv, std::string_view ms) {
    return fmt::format(R"({{"resultCode":"success","result":{{"areas":[{{"name":"SERVICE_INDEX","datas":[)"
                       R"({{"cd":"KOSPI","nv":{},"cr":"1.25","ms":{}}}]}}]}}}})",
                       kospi_nv, ms);
}
std::string rate_answer(std::string_view price, std::string_view ratio) {
    return fmt::format(R"({{"result":{{"calcPrice":{},"fluctuationsRatio":{}}}}})", price, ratio);
}

// One service with its own portal, clock and loop, so nothing kept in one test reaches the next.
// The client holds a pointer to the clock, so the clock is declared before the state and outlives
// it. A test scripts the stub's answers, moves the clock by hand and counts requests.
struct MarketFixture {
    HttpStub stub;
    ManualSteadyClock clock;
    Loop loop;
    std::shared_ptr<MarketState> state;

    MarketFixture() {
        MarketSettings settings;
        use_market_base(settings, stub.url());
        settings.client.clock = &clock;
        auto built = build_market_client(std::move(settings));
        // A constructor has no result to return, and a gtest assertion would only leave it early,
        // so a failed build is thrown.
        if (!built) throw std::runtime_error(built.error().text());
        state = *built;
    }
    ~MarketFixture() { state.reset(); }

    std::future<MarketSnapshot> start() {
        // The task captures its own shared pointer and not the fixture, so the state lives as long
        // as the fetch does.
        auto s = state;
        return asio::co_spawn(
            loop.io, [s]() -> asio::awaitable<MarketSnapshot> { co_return co_await fetch_market(*s); },
            asio::use_future);
    }
    // Blocks the test's thread until the loop's threads have finished the fetch. A test that must
    // act during a fetch uses start() instead.
    std::string fetch() { return write_market_snapshot(start().get()); }
    // A refresh asks two sources, so the count grows by two per refresh and stays put when a kept
    // snapshot is given.
    std::size_t asked() const { return stub.requests().size(); }
};

// Builds the expected line with the logger's own formatter, so quoting and layout need not be
// repeated in the tests.
std::string market_line(std::string_view message, const std::string& error) {
    return hv::log::format_event(hv::log::Level::debug, "hv_kiosk::market", message, {{"error", hv::Error(error)}});
}

constexpr std::string_view kExample =
    R"({"kospi":{"value":2567.89,"change_pct":1.25},"kosdaq":{"value":null,"change_pct":null},)"
    R"("usd_krw":{"value":1385.5,"change_pct":-0.25},"market_open":false})";
constexpr std::string_view kAllNull =
    R"({"kospi":{"value":null,"change_pct":null},"kosdaq":{"value":null,"change_pct":null},)"
    R"("usd_krw":{"value":null,"change_pct":null},"market_open":null})";

TEST(MarketService, ThePortalsExampleAndTenMinutesWhileClosed) {
    MarketFixture f;
    // The delays make the two requests overlap, which the count of connections relies on.
    f.stub.script(kIndexPath, ok(index_answer("256789", "\"CLOSE\""), 300ms));
    f.stub.script(kRatePath, ok(rate_answer("\"1,385.50\"", "\"-0.25\""), 300ms));
    EXPECT_EQ(f.fetch(), kExample);
    // Both at once: one after the other would have gone over one kept connection.
    EXPECT_EQ(f.stub.connections(), 2u);
    const auto requests = f.stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> targets;
    for (const auto& r : requests) {
        targets.push_back(r.target);
        EXPECT_EQ(r.header("User-Agent"),
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 "
                  "Safari/537.36");
        // Another header in the request, whatever its name, fails the test.
        for (const auto& [name, value] : r.headers)
            EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept") << name;
    }
    // The two requests run side by side and may arrive in either order.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/api/realtime?query=SERVICE_INDEX:KOSPI,KOSDAQ",
                           "/front-api/marketIndex/productDetail?category=exchange&reutersCode=FX_USDKRW"}));

    // At 599 seconds the snapshot is still given from memory and the count stays 2. At exactly 600
    // it is stale and both sources are asked again, making 4.
    f.clock.advance(599s);
    EXPECT_EQ(f.fetch(), kExample);
    EXPECT_EQ(f.asked(), 2u);
    f.clock.advance(1s);
    EXPECT_EQ(f.fetch(), kExample);
    EXPECT_EQ(f.asked(), 4u);
}

TEST(MarketService, OneMinuteWhileOpenOrNotReported) {
    // The values are pieces of JSON: a text, and a null that leaves the state unknown. Both must
    // give the short time, with the edge at exactly 60 seconds.
    for (std::string_view ms : {"\"OPEN\"", "null"}) {
        MarketFixture f;
        f.stub.script(kIndexPath, ok(index_answer("256789", ms)));
        f.stub.script(kRatePath, ok(rate_answer("1385", "0")));
        f.fetch();
        f.clock.advance(59s);
        f.fetch();
        EXPECT_EQ(f.asked(), 2u) << ms;
        f.clock.advance(1s);
        f.fetch();
        EXPECT_EQ(f.asked(), 4u) << ms;
    }
    // No KOSPI record at all: the state is not reported either.
    MarketFixture f;
    f.stub.script(kIndexPath, ok(R"({"result":{"areas":[{"datas":[{"cd":"KOSDAQ","nv":85012,"cr":-0.5}]}]}})"));
    f.stub.script(kRatePath, ok(rate_answer("1385", "0")));
    // 85012 / 100 gives 850.12, while the rate's whole 1385 stays undivided and is written 1385.0.
    EXPECT_EQ(f.fetch(), R"({"kospi":{"value":null,"change_pct":null},"kosdaq":{"value":850.12,"change_pct":-0.5},)"
                         R"("usd_krw":{"value":1385.0,"change_pct":0.0},"market_open":null})");
    f.clock.advance(60s);
    f.fetch();
    EXPECT_EQ(f.asked(), 4u);
}

TEST(MarketService, BothFailingInAFreshProcessGiveTheEmptySnapshotAndKeepNothing) {
    // Created before the fixture, so it captures from the fixture's first step to its last.
    hv::testing::LogCapture logs;
    MarketFixture f;
    f.stub.script(kIndexPath, status(500, "Internal Server Error"));
    f.stub.script(kRatePath, status(500, "Internal Server Error"));
    EXPECT_EQ(f.fetch(), kAllNull);
    // The index line comes before the rate line although the requests run together, so the
    // comparison needs no sorting. The messages carry the full address with its query.
    EXPECT_EQ(logs.target_lines("hv_kiosk::market"),
              (std::vector<std::string>{
                  market_line("지수를 받지 못했다", "500 Internal Server Error 로 답했다: " +
                                                        f.stub.url("/api/realtime?query=SERVICE_INDEX:KOSPI,KOSDAQ")),
                  market_line("환율을 받지 못했다",
                              "500 Internal Server Error 로 답했다: " +
                                  f.stub.url("/front-api/marketIndex/productDetail?category=exchange&reutersCode="
                                             "FX_USDKRW"))}));
    // Nothing was kept: the next call asks again at once.
    EXPECT_EQ(f.fetch(), kAllNull);
    // Two requests for each of the two calls. The failed pair is not remembered as a snapshot, not
    // even for a minute.
    EXPECT_EQ(f.asked(), 4u);
}

TEST(MarketService, OneSourceFailingKeepsItsFiguresAndTheOthersAreNew) {
    hv::testing::LogCapture logs;
    MarketFixture f;
    f.stub.script(kIndexPath, ok(index_answer("256789", "\"OPEN\"")));
    f.stub.script(kRatePath, ok(rate_answer("\"1,385.50\"", "\"-0.25\"")));
    f.fetch();

    // The index answer is no JSON: its figures stay, the rate is new, and the pair is kept.
    f.clock.advance(60s);
    f.stub.script(kIndexPath, ok("<html>점검 중</html>"));
    f.stub.script(kRatePath, ok(rate_answer("1390.25", "0.5")));
    // The KOSPI figures and the open state come from the first fetch, the rate from the second.
    const std::string mixed = R"({"kospi":{"value":2567.89,"change_pct":1.25},"kosdaq":{"value":null,)"
                              R"("change_pct":null},"usd_krw":{"value":1390.25,"change_pct":0.5},"market_open":true})";
    EXPECT_EQ(f.fetch(), mixed);
    // The reader's own message is not spelled out, only the start of the line here and the address
    // in the next check.
    EXPECT_EQ(logs.count("DEBUG hv_kiosk::market: 지수를 받지 못했다 error="), 1u);
    EXPECT_EQ(logs.count("답이 JSON 이 아니다: " + f.stub.url("/api/realtime?query=SERVICE_INDEX:KOSPI,KOSDAQ")), 1u);
    f.clock.advance(59s);
    EXPECT_EQ(f.fetch(), mixed);
    // One good source is enough to renew the snapshot's time: 59 seconds later the mixed snapshot
    // is given without a request, so the failed source is not retried early.
    EXPECT_EQ(f.asked(), 4u);

    // The other way round, with the rate's JSON followed by more than white space.
    f.clock.advance(1s);
    f.stub.script(kIndexPath, ok(index_answer("\"2,600.00\"", "\"CLOSE\"")));
    // The first value alone would be a good answer. The second one after it makes the whole body
    // fail, so the ratio and price of 1 must not show up.
    f.stub.script(kRatePath, ok(rate_answer("1", "1") + " {}"));
    // "2,600.00" becomes 2600 / 100 = 26.0 and the state turns to closed, while the rate stays at
    // the 1390.25 of the fetch before.
    EXPECT_EQ(f.fetch(), R"({"kospi":{"value":26.0,"change_pct":1.25},"kosdaq":{"value":null,"change_pct":null},)"
                         R"("usd_krw":{"value":1390.25,"change_pct":0.5},"market_open":false})");
    EXPECT_EQ(logs.count("DEBUG hv_kiosk::market: 환율을 받지 못했다 error="), 1u);
    EXPECT_EQ(f.asked(), 6u);

    // Both failing now: the last snapshot unchanged and its time too, so the next call asks again.
    f.clock.advance(600s);
    f.stub.script(kIndexPath, status(503, "Service Unavailable"));
    f.stub.script(kRatePath, status(404, "Not Found"));
    const std::string last = f.fetch();
    EXPECT_EQ(last, R"({"kospi":{"value":26.0,"change_pct":1.25},"kosdaq":{"value":null,"change_pct":null},)"
                    R"("usd_krw":{"value":1390.25,"change_pct":0.5},"market_open":false})");
    EXPECT_EQ(f.fetch(), last);
    // Six requests before, then two for each of the two failing calls. Had the failure renewed the
    // time, the second call would have asked nothing and the count would be 8.
    EXPECT_EQ(f.asked(), 10u);
}

TEST(MarketService, FiveSecondsForAnAnswerThenItFails) {
    hv::testing::LogCapture logs;
    MarketFixture f;
    HttpStub::Answer hang;
    // The stub takes the request and never answers, so only the time limit can end it.
    hang.hang = true;
    f.stub.script(kIndexPath, hang);
    f.stub.script(kRatePath, hang);
    // Started without waiting, because the clock must move while the fetch is pending. The loop
    // below holds the clock until both requests have arrived. Moved earlier, it could pass before
    // the limit starts to count, and five seconds would then not be enough.
    auto pending = f.start();
    while (f.asked() < 2) std::this_thread::sleep_for(1ms);
    f.clock.advance(4s);
    // The 50 ms are real time, a chance for a fetch that gives up too early to show itself.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    f.clock.advance(1s);
    EXPECT_EQ(write_market_snapshot(pending.get()), kAllNull);
    EXPECT_EQ(
        logs.count(market_line("지수를 받지 못했다", "요청이 5초 안에 끝나지 않았다: " +
                                                         f.stub.url("/api/realtime?query=SERVICE_INDEX:KOSPI,KOSDAQ"))),
        1u);
    EXPECT_EQ(logs.count("DEBUG hv_kiosk::market: 환율을 받지 못했다 error=\"요청이 5초 안에 끝나지 않았다: "), 1u);
    // Nothing may stay waiting on the clock once the fetch is over.
    EXPECT_EQ(f.clock.waiting(), 0u);
}

// On the kiosk's loop of two threads, as the news service: many stale calls at once, repeatedly.
TEST(MarketService, ManyFetchesAtOnceOnALoopOfTwoThreads) {
    MarketFixture f;
    f.stub.script(kIndexPath, ok(index_answer("256789", "\"CLOSE\"")));
    f.stub.script(kRatePath, ok(rate_answer("\"1,385.50\"", "\"-0.25\"")));
    // Six fetches start together in each round and find the snapshot missing or stale at once,
    // which is where threads could meet on the shared state.
    constexpr int rounds = 30, calls = 6;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::future<MarketSnapshot>> pending;
        for (int c = 0; c < calls; ++c) pending.push_back(f.start());
        for (auto& p : pending) ASSERT_EQ(write_market_snapshot(p.get()), kExample) << "round " << round;
        // Ten minutes make the closed market's snapshot stale, so the next round must ask again.
        f.clock.advance(600s);
    }
    // A lower bound of 60: each round needs at least one refresh of two requests, but how many of
    // its calls ask for themselves depends on timing.
    EXPECT_GE(f.asked(), 2u * rounds);
}

// Both requests failing before anything is sent, call after call (nothing is kept).
TEST(MarketService, RequestsThatFailAtOnceOnALoopOfTwoThreads) {
    Loop loop;
    MarketSettings settings;
    // The base's scheme is not one the client can request. The client is still built, and the
    // failure comes with each fetch. No stub or hand-moved clock is needed, since nothing is sent
    // or timed.
    use_market_base(settings, "nota://portal");
    auto state = *build_market_client(std::move(settings));
    // 300 rounds of 8 calls give 2400 fetches with two quick failures each, to bring out races
    // that a slower, networked failure would hide.
    for (int round = 0; round < 300; ++round) {
        std::vector<std::future<MarketSnapshot>> pending;
        for (int c = 0; c < 8; ++c)
            pending.push_back(asio::co_spawn(
                loop.io, [state]() -> asio::awaitable<MarketSnapshot> { co_return co_await fetch_market(*state); },
                asio::use_future));
        for (auto& p : pending) ASSERT_EQ(write_market_snapshot(p.get()), kAllNull) << "round " << round;
    }
}

TEST(MarketService, TheBaseFromTheEnvironmentReplacesBothHosts) {
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    ::unsetenv("HV_MARKET_BASE");
    // Read with the variable removed first, so a value set outside the test can't change the
    // defaults.
    auto defaults = market_settings_from_env();
    EXPECT_TRUE(defaults.index_host.starts_with("https://"));
    EXPECT_TRUE(defaults.rate_host.starts_with("https://"));
    // By default the client's policy refuses loopback. A loopback base has to lift that, or the
    // stub could not be reached.
    EXPECT_FALSE(defaults.client.policy.allows(loopback));

    ::setenv("HV_MARKET_BASE", "http://127.0.0.1:8098", 1);
    // The variable is set only around this read and removed right after, so later tests don't see
    // it.
    auto settings = market_settings_from_env();
    ::unsetenv("HV_MARKET_BASE");
    EXPECT_TRUE(settings.client.policy.allows(loopback));
    auto state = build_market_client(settings);
    ASSERT_TRUE(state);
    // Only scheme, host and port come from the base. The paths and queries are the same as those
    // sent by default.
    EXPECT_EQ((*state)->index_url, "http://127.0.0.1:8098/api/realtime?query=SERVICE_INDEX:KOSPI,KOSDAQ");
    EXPECT_EQ((*state)->rate_url,
              "http://127.0.0.1:8098/front-api/marketIndex/productDetail?category=exchange&reutersCode=FX_USDKRW");
}

}  // namespace
}  // namespace hv::kiosk::feeds
