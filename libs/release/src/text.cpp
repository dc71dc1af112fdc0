/*
 * Steps through UTF-8 one scalar value at a time and builds lower-case keys by way of ICU's UTF-16
 * strings, for the path checks.
 */
#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "hv/text.hpp"

namespace hv::release::detail {

std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
    // The end of the text also gives none, so callers compare `pos` with the size first.
    if (pos >= text.size()) return std::nullopt;
    auto d = hv::decode_utf8(text, pos);
    if (!d) return std::nullopt;
    pos += d->len;
    return d->cp;
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace hv::release::detail
