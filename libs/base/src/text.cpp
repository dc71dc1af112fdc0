#include "hv/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace hv {
namespace {

struct Range {
    char32_t lo, hi;
};

// Characters that show nothing or move the text around when printed: control characters,
// format characters, separators other than the plain space, private use and noncharacters.
constexpr Range kUnprintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool unprintable(char32_t cp) {
    if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
    // The ranges are in order: the first that ends at or after `cp` is the only one that may hold it.
    const auto* r = std::lower_bound(std::begin(kUnprintable), std::end(kUnprintable), cp,
                                     [](const Range& range, char32_t c) { return range.hi < c; });
    return r != std::end(kUnprintable) && cp >= r->lo;
}

}  // namespace

// One UTF-8 sequence at `pos`: its code point and length, or nothing for a byte that does not
// begin a well-formed sequence (stray continuation, overlong form, surrogate, beyond U+10FFFF).
std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) return Utf8Char{b0, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + len > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = cp << 6 | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Utf8Char{cp, len};
}

bool is_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        auto d = decode_utf8(s, pos);
        if (!d) return false;
        pos += d->len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        if (auto d = decode_utf8(s, pos)) {
            out.append(s.substr(pos, d->len));
            pos += d->len;
            continue;
        }
        // The longest start of a well-formed sequence goes as one replacement.
        const auto b = static_cast<unsigned char>(s[pos]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        }
        std::size_t taken = 1;
        while (taken < len && pos + taken < s.size()) {
            const auto c = static_cast<unsigned char>(s[pos + taken]);
            if (c < (taken == 1 ? lo : 0x80) || c > (taken == 1 ? hi : 0xBF)) break;
            ++taken;
        }
        out += "\xEF\xBF\xBD";
        pos += taken;
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space_end(std::string_view text) {
    // Scalars are decoded forwards; the end of the last non-space one is where the text stops.
    std::size_t pos = 0;
    std::size_t keep = 0;
    while (pos < text.size()) {
        auto d = decode_utf8(text, pos);
        if (!d) return text;  // not UTF-8: left as it is
        pos += d->len;
        if (!is_unicode_space(d->cp)) keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view trim_unicode_space_start(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto d = decode_utf8(text, pos);
        if (!d || !is_unicode_space(d->cp)) return text.substr(pos);
        pos += d->len;
    }
    return text.substr(text.size());
}

std::string_view trim_unicode_space(std::string_view text) {
    return trim_unicode_space_end(trim_unicode_space_start(text));
}

std::size_t shown_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
        auto d = decode_utf8(text, pos);
        pos += d ? d->len : 1;
    }
    return pos;
}

std::string cut_mark(std::size_t whole_bytes) { return fmt::format("…({} 바이트)", whole_bytes); }

namespace {

// Control and unprintable characters as escapes, bytes that are no character as \x{..}; with
// `quoting`, the quote mark and the backslash too. What needs no escape is copied in runs.
void append_escaped(std::string& out, std::string_view text, bool quoting) {
    std::size_t kept = 0;  // where the characters that are not yet copied begin
    auto replace = [&](std::size_t pos, std::size_t len, std::string_view with) {
        out.append(text.data() + kept, pos - kept);
        out += with;
        kept = pos + len;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7f && !(quoting && (byte == '"' || byte == '\\'))) {
            ++pos;
            continue;
        }
        auto d = decode_utf8(text, pos);
        if (!d) {
            // Not a character at all: show the byte, keep the output well-formed.
            replace(pos, 1, fmt::format("\\x{{{:02x}}}", byte));
            ++pos;
            continue;
        }
        switch (d->cp) {
            case U'\n': replace(pos, 1, "\\n"); break;
            case U'\r': replace(pos, 1, "\\r"); break;
            case U'\t': replace(pos, 1, "\\t"); break;
            case U'\0': replace(pos, 1, "\\0"); break;
            default:
                if (quoting && (d->cp == U'"' || d->cp == U'\\')) {
                    const char escaped[] = {'\\', static_cast<char>(d->cp)};
                    replace(pos, 1, std::string_view(escaped, 2));
                } else if (unprintable(d->cp)) {
                    replace(pos, d->len, fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d->cp)));
                }
        }
        pos += d->len;
    }
    out.append(text.data() + kept, text.size() - kept);
}

}  // namespace

std::string quoted_form(std::string_view text, std::size_t max_chars) {
    const std::size_t shown = shown_prefix(text, max_chars);
    std::string out = "\"";
    append_escaped(out, text.substr(0, shown), true);
    out += '"';
    if (shown < text.size()) out += cut_mark(text.size());
    return out;
}

std::string escaped_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

void append_escaped_controls(std::string& out, std::string_view text) { append_escaped(out, text, false); }

void append_plain_number(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (v == 0) v = 0;  // minus zero
    // The fixed form without a precision is the shortest that reads back; the largest double
    // has 309 digits before the point, the smallest 1074 after it.
    char buf[1100];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

void append_plain_number_saturated(std::string& out, double v) {
    if (std::isnan(v) || std::trunc(v) != v) {
        append_plain_number(out, v);
        return;
    }
    // 2^63 is exactly representable: everything from it up saturates, as from -2^63 down.
    constexpr double two63 = 9223372036854775808.0;
    const std::int64_t whole = v >= two63    ? std::numeric_limits<std::int64_t>::max()
                               : v <= -two63 ? std::numeric_limits<std::int64_t>::min()
                                             : static_cast<std::int64_t>(v);
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, whole);
    out.append(buf, r.ptr);
}

std::string plain_number(double v) {
    std::string out;
    append_plain_number(out, v);
    return out;
}

std::string plain_number_saturated(double v) {
    std::string out;
    append_plain_number_saturated(out, v);
    return out;
}

}  // namespace hv
