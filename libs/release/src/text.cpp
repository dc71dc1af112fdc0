#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace hv::release::detail {

std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (pos >= text.size()) return std::nullopt;
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - pos < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    pos += len;
    return c;
}

bool is_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (!next_scalar(text, pos)) return false;
    return true;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space_end(std::string_view text) {
    // Scalars are decoded forwards; the end of the last non-space one is where the text stops.
    std::size_t pos = 0;
    std::size_t keep = 0;
    while (pos < text.size()) {
        auto c = next_scalar(text, pos);
        if (!c) return text;  // not UTF-8: left as it is
        if (!is_unicode_space(*c)) keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        auto c = next_scalar(text, pos);
        if (!c) return trim_unicode_space_end(text.substr(at));
        if (!is_unicode_space(*c)) return trim_unicode_space_end(text.substr(at));
    }
    return text.substr(text.size());
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace hv::release::detail
