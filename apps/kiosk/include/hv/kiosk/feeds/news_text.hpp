#pragma once
// The small text scanner the news feeds are read with, and the cleaning of what it finds for
// the home screen. Feeds are taken apart by plain text search, not an XML parser: the agencies'
// feeds are often not well-formed, and a scan that stops after the items it needs costs little
// on a large one. Every function takes any bytes; what it hands back is UTF-8, each ill-formed
// part of the feed's bytes shown as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::kiosk::feeds {

// The content of the first element `name` in `item` (an element named longer, such as titles for
// title, or an empty-element tag does not count), decoded by decode_text and trimmed; empty when
// there is none or it is not closed.
std::string tag_text(std::string_view item, std::string_view name);

// CDATA sections replaced by their inner text, then decode_entities twice over, so that a feed's
// doubly escaped &amp;quot; comes out as a quotation mark.
std::string decode_text(std::string_view text);

// One left-to-right pass over character references: the 17 named ones the feeds use (another
// name of letters and digits is removed), and decimal or hexadecimal code points; whatever is no
// reference keeps its "&".
std::string decode_entities(std::string_view text);

// Markup removed (each tag becomes a space, an unclosed "<" ends the text) and every run of
// Unicode white space made one space, none at either end.
std::string clean_text(std::string_view text);

// The url="..." attribute of the first `tag` ("<media:content") in `item`, decoded but not
// trimmed, with where that tag starts; nothing when the first such tag has none.
struct MediaUrl {
    std::size_t at;
    std::string url;
};
std::optional<MediaUrl> media_url(std::string_view item, std::string_view tag);

// An RFC 822 style date ("Tue, 10 Jun 2025 14:05:00 +0900") as Unix milliseconds; nothing for
// any other form or zone.
std::optional<std::int64_t> parse_pub_date(std::string_view text);

// The text without an agency's lead "(서울=연합뉴스) 아무개 기자 = ", when it starts with one.
std::string strip_byline(std::string_view text);

// At most 600 characters (Unicode scalar values): a longer text is cut after its last sentence
// when that leaves more than 360 characters, else at 600, and ends in "…".
std::string make_summary(std::string_view text);

}  // namespace hv::kiosk::feeds
