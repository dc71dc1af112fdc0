#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "hv/text.hpp"

namespace hv::release::detail {

std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    auto d = hv::decode_utf8(text, pos);
    if (!d) return std::nullopt;
    pos += d->len;
    return d->cp;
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
