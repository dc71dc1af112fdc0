#include "hv/kiosk/feeds/market.hpp"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hv/json/reader.hpp"
#include "hv/log.hpp"

namespace hv::kiosk::feeds {
namespace {

namespace asio = boost::asio;

constexpr hv::log::Target market_log("hv_kiosk::market");

constexpr int market_redirects = 10;

// A parsed answer. The document's texts point into `text`, which stays where it is when the
// answer is moved.
struct JsonAnswer {
    std::unique_ptr<std::string> text;
    hv::json::Document doc;
};

// GET `url`; the body as one JSON document, only white space after it. A failed request, a
// status from 400 to 599 or a body that is no JSON is an error.
asio::awaitable<Result<JsonAnswer>> fetch_json(hv::http::Client& client, const std::string& url) {
    hv::http::Request request;
    request.url = url;
    request.timeout = market_timeout;
    request.body_cap = hv::http::json_body_cap;
    request.max_redirects = market_redirects;
    HV_CO_TRY(answer, co_await client.fetch(request));
    if (answer->status >= 400 && answer->status <= 599)
        co_return fail(fmt::format("{} 로 답했다: {}", hv::http::status_text(answer->status), answer->url));
    JsonAnswer out{std::make_unique<std::string>(std::move(answer->body)), {}};
    HV_CO_TRY_CTX(doc, hv::json::parse(*out.text, hv::json::ParseOptions{.max_depth = 128}),
                  "답이 JSON 이 아니다: " + answer->url);
    out.doc = std::move(*doc);
    co_return out;
}

struct BothAnswers {
    Result<JsonAnswer> index;
    Result<JsonAnswer> rate;
};

// On a strand: the index and the rate at once.
asio::awaitable<BothAnswers> fetch_both(MarketState& state) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, index_thrown, index, rate_thrown, rate] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, fetch_json(*state.client, state.index_url), asio::deferred),
            asio::co_spawn(ex, fetch_json(*state.client, state.rate_url), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (index_thrown) std::rethrow_exception(index_thrown);
    if (rate_thrown) std::rethrow_exception(rate_thrown);
    co_return BothAnswers{std::move(index), std::move(rate)};
}

}  // namespace

void use_market_base(MarketSettings& settings, std::string_view base) {
    if (base.ends_with('/')) base.remove_suffix(1);
    settings.index_host = std::string(base);
    settings.rate_host = std::string(base);
    settings.client.policy = hv::http::ConnectPolicy::any_address();
}

MarketSettings market_settings_from_env() {
    MarketSettings settings;
    if (const char* base = std::getenv("HV_MARKET_BASE"); base && *base) use_market_base(settings, base);
    return settings;
}

Result<std::shared_ptr<MarketState>> build_market_client(MarketSettings settings) {
    settings.client.user_agent = std::string(browser_user_agent);
    auto state = std::make_shared<MarketState>();
    state->clock = settings.client.clock;
    auto client = hv::http::Client::build(std::move(settings.client));
    if (!client) return fail(std::move(client.error()).context("증시를 받을 HTTP 클라이언트를 만들지 못했습니다"));
    state->client = std::move(*client);
    state->index_url = settings.index_host + std::string(market_index_path);
    state->rate_url = settings.rate_host + std::string(market_rate_path);
    return state;
}

asio::awaitable<MarketSnapshot> fetch_market(MarketState& state) {
    std::optional<MarketState::Cached> cached = *state.cache.lock();
    if (cached && std::chrono::duration_cast<std::chrono::seconds>(state.clock->now() - cached->at) <
                      market_refresh(cached->snapshot))
        co_return cached->snapshot;

    // Both are waited for; neither cancels the other. Started and heard on one strand, as the
    // news feeds are.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = fetch_both(state);
    auto [index, rate] = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);

    MarketSnapshot snapshot = cached ? cached->snapshot : MarketSnapshot{};
    if (index) {
        // A figure missing from the new answer is absent, not the old one.
        const IndexFigures figures = parse_index(index->doc.root);
        snapshot.kospi = figures.kospi;
        snapshot.kosdaq = figures.kosdaq;
        snapshot.market_open = figures.market_open;
    } else {
        market_log.debug("지수를 받지 못했다", {{"error", index.error()}});
    }
    if (rate)
        snapshot.usd_krw = parse_rate(rate->doc.root);
    else
        market_log.debug("환율을 받지 못했다", {{"error", rate.error()}});
    if (index || rate) *state.cache.lock() = MarketState::Cached{state.clock->now(), snapshot};
    co_return snapshot;
}

}  // namespace hv::kiosk::feeds
