#pragma once
// The home screen's headlines: the four agencies' RSS feeds, the items taken from each, their
// merge into one list for the page, and the service that fetches them and keeps the list for
// ten minutes.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/locked.hpp"
#include "hv/error.hpp"
#include "hv/http/client.hpp"
#include "hv/json/codec.hpp"
#include "hv/kiosk/feeds/user_agent.hpp"
#include "hv/kiosk/shown_images.hpp"

namespace hv::kiosk::feeds {

// One headline as the page shows it; all texts UTF-8.
struct NewsItem {
    std::string title;  // never empty
    std::string source;
    std::string link;  // "https://..." or "http://..."
    std::optional<std::int64_t> published_ms;
    std::string summary;
    std::optional<std::string> image;  // "https://..." or "http://..." when present
    friend bool operator==(const NewsItem&, const NewsItem&) = default;
};
HV_RECORD(NewsItem, "NewsItem", HV_FIELD(title), HV_FIELD(source), HV_FIELD(link), HV_FIELD(published_ms),
          HV_FIELD(summary), HV_FIELD(image));

// One feed: its source label and its path and query on the agency's host.
struct Feed {
    std::string_view source;
    std::string_view path;
};
// In merge order.
inline constexpr Feed news_feeds[] = {
    {"연합뉴스", "/rss/news.xml"},
    {"SBS", "/news/newsflashRssFeed.do?plink=RSSREADER"},
    {"머니투데이", "/mt_news.xml"},
    {"경향신문", "/rss/rssdata/total_news.xml"},
};

// A feed contributes at most this many items, and the home screen shows at most this many.
inline constexpr std::size_t items_per_feed = 5;
inline constexpr std::size_t items_shown = 20;

// The first items_per_feed good items of a feed's body, in document order: items without a
// title or an absolute http(s) link are passed over. A body that is no RSS gives none.
std::vector<NewsItem> feed_items(std::string_view body, std::string_view source);

// One item of each list in turn, lists in feed order, until items_shown are taken; a list that
// runs short is passed over.
std::vector<NewsItem> interleave_feeds(std::span<const std::vector<NewsItem>> lists);

// The pictures of items about to be handed to the page, into the record of handed-out pictures
// under its rules; items without a picture add nothing.
void record_handed_out_news(ShownImages& shown, std::span<const NewsItem> items);

// The list as the page reads it: a JSON array of NewsItem objects, every member always written.
std::string write_news_items(std::span<const NewsItem> items);

// ---- the service ----------------------------------------------------------------------------

// A feed is given this long, from sending until its body has been read, and this many bytes: a
// fast link could otherwise fill memory within the time limit.
inline constexpr std::chrono::seconds news_timeout{8};
inline constexpr std::uint64_t news_body_cap = hv::http::feed_body_cap;
// A list is served again for this long.
inline constexpr std::chrono::seconds news_refresh{600};

struct NewsSettings {
    // Each feed's host (scheme and host, no path), in news_feeds order.
    std::array<std::string, std::size(news_feeds)> hosts = {
        "https://www.yna.co.kr",
        "https://news.sbs.co.kr",
        "https://rss.mt.co.kr",
        "https://www.khan.co.kr",
    };
    // The clock here also times the cache. The user agent is the service's own.
    hv::http::ClientSettings client;
};
// One base address in place of every host, for a stand-in that serves all four paths: the
// operator named it, so it may lie on this machine or the LAN. A trailing "/" is dropped.
void use_news_base(NewsSettings& settings, std::string_view base);
// The defaults, with HV_NEWS_BASE as the base when it is set and not empty.
NewsSettings news_settings_from_env();

struct NewsState {
    struct Source {
        std::string label;
        std::string url;
    };
    struct Cached {
        hv::async::SteadyClock::time_point at;
        std::vector<NewsItem> items;
    };
    std::vector<Source> feeds;  // in news_feeds order
    std::shared_ptr<hv::http::Client> client;
    std::shared_ptr<ShownImages> shown;
    hv::async::SteadyClock* clock = nullptr;
    // Replaced only by a list that is not empty, never cleared.
    hv::async::Locked<std::optional<Cached>> cache;
};

// Built once at start-up; a failure is the error that stops it ("뉴스를 받을 HTTP 클라이언트를
// 만들지 못했습니다" with the client's error).
Result<std::shared_ptr<NewsState>> build_news_client(std::shared_ptr<ShownImages> shown, NewsSettings settings);

// The headlines for the page: the cached list while it is younger than news_refresh, else the
// four feeds fetched at once and merged, their pictures recorded as handed out. Never fails: a
// feed that fails costs its own items, and when none gives any the last list is served again.
boost::asio::awaitable<std::vector<NewsItem>> fetch_news(NewsState& state);

// At most items_per_feed items of one feed; none, with a debug line, when it cannot be read.
boost::asio::awaitable<std::vector<NewsItem>> fetch_feed(NewsState& state, const NewsState::Source& feed);

}  // namespace hv::kiosk::feeds
