#pragma once
// The home screen's headlines: the four agencies' RSS feeds, the items taken from each, and
// their merge into one list for the page.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hv/json/codec.hpp"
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

}  // namespace hv::kiosk::feeds
