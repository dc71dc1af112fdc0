#include "hv/kiosk/feeds/home_commands.hpp"

#include <vector>

#include "hv/kiosk/feeds/market.hpp"
#include "hv/kiosk/feeds/news.hpp"

namespace hv::kiosk::feeds {
namespace {

// Without a service (a start-up that built none) the page gets what a failing source gives:
// no headlines, no figures.
boost::asio::awaitable<CommandReply> home_news(Shared& shared, const CommandArgs&) {
    std::vector<NewsItem> items;
    if (shared.news) items = co_await fetch_news(*shared.news);
    co_return write_news_items(items);
}

boost::asio::awaitable<CommandReply> home_market(Shared& shared, const CommandArgs&) {
    MarketSnapshot snapshot;
    if (shared.market) snapshot = co_await fetch_market(*shared.market);
    co_return write_market_snapshot(snapshot);
}

}  // namespace

void add_home_commands(CommandTable& table) {
    table.add("home_news", home_news);
    table.add("home_market", home_market);
}

}  // namespace hv::kiosk::feeds
