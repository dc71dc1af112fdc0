/*
 * Pulls readable text, picture addresses and dates out of raw feed markup by searching for
 * markers, without building a document tree. tag_text and media_url cut a stretch from an item,
 * repair its UTF-8 and send it through decode_text, which unwraps CDATA and resolves references.
 * clean_text then drops tags and evens out the spacing, and strip_byline and make_summary shorten
 * text prepared that way. The functions share no mutable state, and what they cannot read gives an
 * empty result or the text unchanged.
 */
#include "hv/kiosk/feeds/news_text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "hv/text.hpp"

namespace hv::kiosk::feeds {
namespace {

using namespace std::string_view_literals;

struct Named {
    std::string_view name;
    std::string_view text;
};
constexpr std::array<Named, 17> kEntities = {{
    {"lt", "<"},
    {"gt", ">"},
    {"amp", "&"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", " "},  // a plain space: the summaries are cut and joined at spaces
    {"sim", "\u223c"},
    {"deg", "\u00b0"},
    {"ndash", "\u2013"},
    {"mdash", "\u2014"},
    {"lsquo", "\u2018"},
    {"rsquo", "\u2019"},
    {"ldquo", "\u201c"},
    {"rdquo", "\u201d"},
    {"times", "\u00d7"},
    {"middot", "\u00b7"},
    {"hellip", "\u2026"},
}};

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Puts the low six bits into each trailing byte and the rest into the first: U+2014 becomes E2 80
// 94. The code point must already be valid, as numeric_reference ensures, because nothing is
// checked here.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code point of "#169" or "#xA9"; nothing for an empty number, another character, a
// surrogate or a value beyond U+10FFFF (an overflow of 32 bits among them).
std::optional<char32_t> numeric_reference(std::string_view name) {
    // Skips the "#", so the name must not be empty.
    std::string_view digits = name.substr(1);
    const bool hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
    if (hex)
        digits.remove_prefix(1);
    else if (!digits.empty() && digits[0] == '+')
        digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t cp = 0;
    for (char c : digits) {
        const int d = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return std::nullopt;
        // For "#xA9" cp goes from 10 to 10 * 16 + 9 = 169. The limit is tested after each digit,
        // so the next multiplication starts from at most 0x10FFFF and fits in 32 bits.
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) return std::nullopt;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
    return static_cast<char32_t>(cp);
}

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The next character of `text` at `pos`: whether it is Unicode white space, and its length (a
// byte that is no UTF-8 counts as one character that is no space).
std::pair<bool, std::size_t> next_char(std::string_view text, std::size_t pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) return {ascii_space(b), 1};
    auto d = hv::decode_utf8(text, pos);
    if (!d) return {false, 1};
    return {hv::is_unicode_space(d->cp), d->len};
}

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    // npos means that no piece is open, which is why leading, trailing and repeated spaces yield
    // no empty pieces.
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        auto [space, len] = next_char(text, pos);
        if (space) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += len;
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) {
        auto d = hv::decode_utf8(text, pos);
        // A byte that does not decode counts as one character, as in next_char.
        pos += d ? d->len : 1;
    }
    return n;
}

// Digits with an optional leading "+", as a whole number not above `max`.
std::optional<int> small_number(std::string_view text, int max, bool sign_allowed) {
    if (sign_allowed && !text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The limit is tested after each digit, so a long run of digits is refused before n can
        // overflow. Leading zeros are harmless: "007" gives 7.
        n = n * 10 + (c - '0');
        if (n > max) return std::nullopt;
    }
    return n;
}

// Days from 1970-01-01 to the first of month `m` (1-12) of year `y`, proleptic Gregorian.
std::int64_t days_to_month(std::int64_t y, int m) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no later month.
    y -= m <= 2;
    // Plain division finds the 400-year block only for years that are not negative; parse_pub_date
    // lets in none before 1970.
    const std::int64_t era = y / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (m + 9) % 12;
    // Days from the first of March to the first of the month: April (mp 1) gives 31 and May (mp 2)
    // gives 61.
    const std::int64_t doy = (153 * mp + 2) / 5;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A block of 400 years has 146097 days, and 719468 moves the zero point to 1970. January 1970
    // has era 4, yoe 369 and doy 306, so doe is 135080 and the result is 584388 + 135080 - 719468
    // = 0.
    return era * 146097 + doe - 719468;
}

// Gives the minutes a zone is ahead of UTC: "+0930" is 570 and "-0500" is -300. A name that is not
// listed gives nothing rather than counting as UTC.
std::optional<int> zone_minutes(std::string_view zone) {
    if (zone == "Z" || zone == "UT" || zone == "GMT" || zone == "UTC") return 0;
    if (zone == "KST") return 9 * 60;
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    for (char c : zone.substr(1))
        if (c < '0' || c > '9') return std::nullopt;
    const int minutes = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[3] - '0') * 10 + (zone[4] - '0');
    return zone[0] == '-' ? -minutes : minutes;
}

std::optional<int> month_number(std::string_view token) {
    static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    // Only the first three letters are compared, without regard to case, so "Sep" and "SEPTEMBER"
    // both give 9.
    if (token.size() < 3) return std::nullopt;
    char low[3];
    for (int i = 0; i < 3; ++i) {
        const char c = token[static_cast<std::size_t>(i)];
        low[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view head(low, 3);
    for (std::size_t i = 0; i < months.size(); ++i)
        if (months[i] == head) return static_cast<int>(i) + 1;
    return std::nullopt;
}

}  // namespace

std::string tag_text(std::string_view item, std::string_view name) {
    const std::string open = "<" + std::string(name);
    std::size_t at = 0;
    for (std::size_t from = 0;; from = at + 1) {
        at = item.find(open, from);
        if (at == std::string_view::npos) return {};
        const std::size_t after = at + open.size();
        if (after >= item.size()) return {};
        const char c = item[after];
        // The name has to end here, or "<title" would also match "<titles>". A self-closing
        // "<link/>" is passed over too, as "/" is not in the list.
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>') break;
    }
    const std::size_t gt = item.find('>', at);
    if (gt == std::string_view::npos) return {};
    // The first closing tag ends the stretch; nested elements of the same name are not paired up.
    const std::size_t close = item.find("</" + std::string(name) + ">", gt + 1);
    if (close == std::string_view::npos) return {};
    // The markers are ASCII and an ill-formed part never takes an ASCII byte in, so making this
    // stretch well-formed gives what making the whole feed well-formed would.
    const std::string decoded = decode_text(hv::utf8_lossy(item.substr(gt + 1, close - gt - 1)));
    return std::string(hv::trim_unicode_space(decoded));
}

// CDATA markers are removed first and their content joins the surrounding text, so references
// inside a section are resolved as well.
std::string decode_text(std::string_view text) {
    static constexpr std::string_view open = "<![CDATA[";
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t pos = 0;;) {
        const std::size_t start = text.find(open, pos);
        if (start == std::string_view::npos) {
            plain.append(text.substr(pos));
            break;
        }
        plain.append(text.substr(pos, start - pos));
        const std::size_t inner = start + open.size();
        const std::size_t end = text.find("]]>", inner);
        // A section that is never closed runs to the end of the text.
        if (end == std::string_view::npos) {
            plain.append(text.substr(inner));
            break;
        }
        plain.append(text.substr(inner, end - inner));
        pos = end + 3;
    }
    // The second pass resolves text that was escaped twice: "&amp;lt;" becomes "&lt;" and then
    // "<".
    return decode_entities(decode_entities(plain));
}

std::string decode_entities(std::string_view text) {
    std::size_t amp = text.find('&');
    if (amp == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    // Everything before this position is already in out. A continue leaves it alone, so an
    // ampersand that starts no reference is copied later as ordinary text.
    std::size_t copied = 0;
    for (; amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
        // The ";" is looked for among the next 12 bytes rather than characters: a name with a
        // character past ASCII is no reference either way, so the outcome is the same.
        std::size_t semi = std::string_view::npos;
        for (std::size_t k = 1; k <= 12 && amp + k < text.size(); ++k)
            if (text[amp + k] == ';') {
                semi = amp + k;
                break;
            }
        if (semi == std::string_view::npos || semi == amp + 1) continue;
        const std::string_view name = text.substr(amp + 1, semi - amp - 1);
        std::string replacement;
        if (name[0] == '#') {
            auto cp = numeric_reference(name);
            if (!cp) continue;
            append_utf8(replacement, *cp);
        } else {
            if (!std::all_of(name.begin(), name.end(), ascii_alnum)) continue;
            // Names match by exact case. One that is not in the table leaves the replacement
            // empty, so the reference disappears: "a&copy;b" becomes "ab".
            for (const auto& e : kEntities)
                if (e.name == name) replacement = e.text;
        }
        out.append(text.substr(copied, amp - copied));
        out += replacement;
        copied = semi + 1;
        // The search goes on after the semicolon in the source, so replaced text is not looked at
        // again in this pass.
        amp = semi;
    }
    out.append(text.substr(copied));
    return out;
}

// Meant for decoded text, where escaped markup has turned into real tags and goes too.
// "<p>Hello<br> world</p>" becomes "Hello world": the tag and the space leave a single gap, and
// gaps at either end add nothing.
std::string clean_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;  // white space or a tag since the last character kept
    for (std::size_t pos = 0; pos < text.size();) {
        if (text[pos] == '<') {
            const std::size_t gt = text.find('>', pos + 1);
            // A "<" without a ">" after it drops the rest of the text.
            if (gt == std::string_view::npos) break;
            gap = true;
            pos = gt + 1;
            continue;
        }
        auto [space, len] = next_char(text, pos);
        if (space) {
            gap = true;
        } else {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

std::optional<MediaUrl> media_url(std::string_view item, std::string_view tag) {
    // The leading space keeps attributes whose names merely end in "url" from matching.
    static constexpr std::string_view attribute = " url=\"";
    const std::size_t at = item.find(tag);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t gt = item.find('>', at);
    if (gt == std::string_view::npos) return std::nullopt;
    // Limited to this one tag, so the url of a later tag is not picked up by mistake.
    const std::string_view stretch = item.substr(at, gt - at);
    const std::size_t open = stretch.find(attribute);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t start = open + attribute.size();
    const std::size_t close = stretch.find('"', start);
    if (close == std::string_view::npos) return std::nullopt;
    // The tag's position goes along with the address so that image_of can tell which tag comes
    // first.
    return MediaUrl{at, decode_text(hv::utf8_lossy(stretch.substr(start, close - start)))};
}

std::optional<std::int64_t> parse_pub_date(std::string_view text) {
    // The weekday is cut off unread, so a wrong one does no harm.
    if (const std::size_t comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
    const auto tokens = split_space(text);
    // Day, month, year and time are required; the zone may be absent.
    if (tokens.size() < 4) return std::nullopt;
    const auto day = small_number(tokens[0], 31, true);
    const auto month = month_number(tokens[1]);
    const auto year = small_number(tokens[2], 9999, true);
    if (!day || *day < 1 || !month || !year || *year < 1970) return std::nullopt;

    std::vector<std::string_view> clock;
    // Empty parts are kept, so "9::30" has three parts and fails at the middle one, where
    // small_number finds no digit.
    for (std::string_view rest = tokens[3];;) {
        const std::size_t colon = rest.find(':');
        clock.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (clock.size() < 2 || clock.size() > 3) return std::nullopt;
    const auto hour = small_number(clock[0], 23, false);
    const auto minute = small_number(clock[1], 59, false);
    // Seconds may be left out and then count as 0. A leap second's 60 is accepted and runs on into
    // the next minute.
    const auto second = clock.size() == 3 ? small_number(clock[2], 60, false) : std::optional<int>(0);
    if (!hour || !minute || !second) return std::nullopt;

    // Without a zone the time is taken as UTC, while a zone that cannot be read makes the whole
    // date fail.
    const auto offset = tokens.size() > 4 ? zone_minutes(tokens[4]) : std::optional<int>(0);
    if (!offset) return std::nullopt;

    // A day past the month's end counts on into the next month, as the feeds' clocks mean it.
    const std::int64_t days = days_to_month(*year, *month) + *day - 1;
    // The offset is subtracted to reach UTC. 2 January 1970, 09:30 at +0900 gives days 1 and
    // minutes (24 + 9) * 60 + 30 - 540 = 1470, or 88200000 ms.
    const std::int64_t minutes = (days * 24 + *hour) * 60 + *minute - *offset;
    return minutes * 60'000 + std::int64_t{*second} * 1000;
}

// Removes an opening such as "(서울=통신) 기자 =" and keeps what follows the second "=". If one of the
// checks fails the text comes back unchanged, so a sentence that simply starts with a bracket
// loses nothing.
std::string strip_byline(std::string_view text) {
    if (!text.starts_with('(')) return std::string(text);
    const std::size_t close = text.find(')');
    if (close == std::string_view::npos || text.substr(1, close - 1).find('=') == std::string_view::npos)
        return std::string(text);
    const std::string_view after = text.substr(close + 1);
    // The second "=" has to come soon after the bracket; one deep in the article is no part of a
    // byline.
    const std::size_t eq = after.substr(0, hv::shown_prefix(after, 30)).find('=');
    if (eq == std::string_view::npos) return std::string(text);
    const std::string_view who = hv::trim_unicode_space(after.substr(0, eq));
    if (who.ends_with("기자") || who.ends_with("특파원") || who.ends_with("통신원"))
        return std::string(hv::trim_unicode_space_start(after.substr(eq + 1)));
    return std::string(text);
}

std::string make_summary(std::string_view text) {
    static constexpr std::size_t limit = 600;
    static constexpr std::size_t shortest_sentence = 360;
    const std::size_t head_len = hv::shown_prefix(text, limit);
    // A text that fits is returned as it is, without an ellipsis.
    if (head_len == text.size()) return std::string(text);
    const std::string_view head = text.substr(0, head_len);
    std::size_t mark = std::string_view::npos;
    // Looks for the last sentence end of the three kinds. The space in each pattern keeps the
    // point in "3.5" from counting.
    for (std::string_view end : {". "sv, "? "sv, "! "sv}) {
        const std::size_t at = head.rfind(end);
        if (at != std::string_view::npos && (mark == std::string_view::npos || at > mark)) mark = at;
    }
    // A sentence end is used only with more than 360 characters before it, so the summary does not
    // become too short: an end after 400 is cut there, one after 200 is ignored and the full head
    // is kept. mark + 1 keeps the punctuation and leaves out the space.
    if (mark != std::string_view::npos && char_count(head.substr(0, mark)) > shortest_sentence)
        return std::string(head.substr(0, mark + 1)) + "…";
    return std::string(hv::trim_unicode_space_end(head)) + "…";
}

}  // namespace hv::kiosk::feeds
