/*
 * Cuts a feed into news items by substring search rather than with an XML parser, merges the lists
 * of several feeds and writes them as JSON. feed_items passes each item's slice to the news_text
 * helpers to fill the fields, interleave_feeds mixes the resulting lists, and
 * record_handed_out_news registers the merged items' pictures with ShownImages. Items without a
 * title or an http(s) link are left out.
 */
#include <algorithm>

#include "hv/kiosk/feeds/news.hpp"
#include "hv/kiosk/feeds/news_text.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::feeds {
namespace {

bool web_address(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

// The description as a summary: the agencies' leading marks, bylines and picture credits go.
std::string summary_of(std::string_view item) {
    static constexpr std::string_view triangle = "▲";
    static constexpr std::string_view picture_cut = "이미지컷";
    const std::string cleaned = clean_text(tag_text(item, "description"));
    // The marks and the space after them go before strip_byline runs, because it only acts on a
    // text whose first character is "(".
    std::string_view text = cleaned;
    while (text.starts_with(triangle)) text.remove_prefix(triangle.size());
    const std::string unsigned_text = strip_byline(hv::trim_unicode_space_start(text));
    text = unsigned_text;
    while (text.starts_with(picture_cut)) text.remove_prefix(picture_cut.size());
    return make_summary(hv::trim_unicode_space(text));
}

// The picture of whichever media tag comes first in the item; none when that one's address is
// not absolute.
std::optional<std::string> image_of(std::string_view item) {
    std::optional<MediaUrl> first;
    for (std::string_view tag : {"<media:content", "<media:thumbnail", "<enclosure"}) {
        auto found = media_url(item, tag);
        // A tag without a readable url attribute gives nothing here, so a later tag in the item
        // can still supply the picture.
        if (found && (!first || found->at < first->at)) first = std::move(found);
    }
    if (!first || !web_address(first->url)) return std::nullopt;
    return std::move(first->url);
}

}  // namespace

std::vector<NewsItem> feed_items(std::string_view body, std::string_view source) {
    static constexpr std::string_view open = "<item";
    static constexpr std::string_view close = "</item>";
    std::vector<NewsItem> items;
    // Only accepted items count towards the limit; skipped ones do not use up a place.
    for (std::size_t pos = 0; items.size() < items_per_feed;) {
        const std::size_t start = body.find(open, pos);
        if (start == std::string_view::npos) break;
        // An item that is never closed ends the scan, and the items before it are kept.
        const std::size_t end = body.find(close, start);
        if (end == std::string_view::npos) break;
        // Moved on before the checks below, since a continue would otherwise find the same item
        // again without end.
        pos = end;
        const std::string_view item = body.substr(start, end - start);
        std::string title = clean_text(tag_text(item, "title"));
        if (title.empty()) continue;
        std::string link = tag_text(item, "link");
        if (!web_address(link)) continue;
        items.push_back(NewsItem{
            .title = std::move(title),
            .source = std::string(source),
            .link = std::move(link),
            .published_ms = parse_pub_date(tag_text(item, "pubDate")),
            .summary = summary_of(item),
            .image = image_of(item),
        });
    }
    return items;
}

std::vector<NewsItem> interleave_feeds(std::span<const std::vector<NewsItem>> lists) {
    std::size_t longest = 0;
    for (const auto& l : lists) longest = std::max(longest, l.size());
    std::vector<NewsItem> merged;
    // Takes one item per feed in each round: lists of a1, a2, a3 and b1 give a1, b1, a2, a3, cut
    // off at items_shown.
    for (std::size_t i = 0; i < longest && merged.size() < items_shown; ++i)
        for (const auto& l : lists)
            if (i < l.size() && merged.size() < items_shown) merged.push_back(l[i]);
    return merged;
}

void record_handed_out_news(ShownImages& shown, std::span<const NewsItem> items) {
    std::vector<std::string> urls;
    for (const auto& item : items)
        if (item.image) urls.push_back(*item.image);
    shown.record_handed_out(urls);
}

std::string write_news_items(std::span<const NewsItem> items) {
    hv::json::Writer w;
    w.begin_array();
    for (const auto& item : items) hv::json::write(w, item);
    w.end_array();
    return w.take();
}

}  // namespace hv::kiosk::feeds
