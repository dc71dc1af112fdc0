#include "hv/kiosk/feeds/news.hpp"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hv/log.hpp"

namespace hv::kiosk::feeds {
namespace {

namespace asio = boost::asio;

constexpr hv::log::Target news_log("hv_kiosk::news");

// Followed as a browser would: an agency that moves its feed keeps its place on the screen.
constexpr int news_redirects = 10;

bool fresh(const NewsState::Cached& cached, hv::async::SteadyClock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - cached.at) < news_refresh;
}

// On a strand: every feed at once, the lists in feed order.
asio::awaitable<std::vector<std::vector<NewsItem>>> fetch_all_feeds(NewsState& state) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, fetch_feed(state, state.feeds.front()), asio::deferred));
    std::vector<Op> ops;
    for (const auto& feed : state.feeds) ops.push_back(asio::co_spawn(ex, fetch_feed(state, feed), asio::deferred));
    // The group hands the lists back in the order the feeds were started.
    auto [order, failures, lists] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& e : failures)
        if (e) std::rethrow_exception(e);
    co_return std::move(lists);
}

}  // namespace

void use_news_base(NewsSettings& settings, std::string_view base) {
    if (base.ends_with('/')) base.remove_suffix(1);
    for (auto& host : settings.hosts) host = std::string(base);
    settings.client.policy = hv::http::ConnectPolicy::any_address();
}

NewsSettings news_settings_from_env() {
    NewsSettings settings;
    if (const char* base = std::getenv("HV_NEWS_BASE"); base && *base) use_news_base(settings, base);
    return settings;
}

Result<std::shared_ptr<NewsState>> build_news_client(std::shared_ptr<ShownImages> shown, NewsSettings settings) {
    settings.client.user_agent = std::string(browser_user_agent);
    auto state = std::make_shared<NewsState>();
    state->clock = settings.client.clock;
    auto client = hv::http::Client::build(std::move(settings.client));
    if (!client) return fail(std::move(client.error()).context("뉴스를 받을 HTTP 클라이언트를 만들지 못했습니다"));
    state->client = std::move(*client);
    state->shown = std::move(shown);
    for (std::size_t i = 0; i < std::size(news_feeds); ++i)
        state->feeds.push_back(
            {std::string(news_feeds[i].source), settings.hosts[i] + std::string(news_feeds[i].path)});
    return state;
}

asio::awaitable<std::vector<NewsItem>> fetch_feed(NewsState& state, const NewsState::Source& feed) {
    hv::http::Request request;
    request.url = feed.url;
    request.timeout = news_timeout;
    request.body_cap = news_body_cap;
    request.max_redirects = news_redirects;
    auto answer = co_await state.client->fetch(request);
    if (answer && answer->status >= 400 && answer->status <= 599)
        answer = fail(fmt::format("{} 로 답했다: {}", hv::http::status_text(answer->status), answer->url));
    if (!answer) {
        news_log.debug("뉴스 피드를 받지 못했다", {{"source", feed.label}, {"error", answer.error()}});
        co_return std::vector<NewsItem>{};
    }
    co_return feed_items(answer->body, feed.label);
}

asio::awaitable<std::vector<NewsItem>> fetch_news(NewsState& state) {
    {
        auto cache = state.cache.lock();
        if (*cache && fresh(**cache, state.clock->now())) {
            std::vector<NewsItem> items = (*cache)->items;
            co_return items;
        }
    }

    // Every feed is waited for: one that is slow or failing must not cost the others their items.
    // The group starts the feeds and hears them end on one strand: on a loop of several threads
    // a feed that ends while the later ones are still being started would otherwise finish the
    // group under the starting thread's feet.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = fetch_all_feeds(state);
    const std::vector<std::vector<NewsItem>> lists =
        co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);

    std::vector<NewsItem> merged = interleave_feeds(lists);
    if (!merged.empty()) {
        // Recorded before the list can be served, so the page never holds a picture it may not ask for.
        record_handed_out_news(*state.shown, merged);
        *state.cache.lock() = NewsState::Cached{state.clock->now(), merged};
        co_return merged;
    }
    // Nothing came: the last list again, its time left as it was so the next call tries anew.
    if (auto cache = state.cache.lock(); *cache) merged = (*cache)->items;
    co_return merged;
}

}  // namespace hv::kiosk::feeds
