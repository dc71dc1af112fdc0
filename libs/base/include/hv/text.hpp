#pragma once
// Texts from outside, made safe to show: UTF-8 decoding and the quoted form that keeps a
// refused or logged text on one line whatever it holds.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

// One UTF-8 sequence at `pos`: its code point and length, or nothing for a byte that does not
// begin a well-formed sequence (stray continuation, overlong form, surrogate, beyond U+10FFFF).
struct Utf8Char {
    char32_t cp;
    std::size_t len;
};
std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t pos);
// True when every byte belongs to a well-formed UTF-8 sequence.
bool is_utf8(std::string_view s);

// The text in double quotes with backslash escapes (\" \\ \n \r \t \0, \u{…} for control
// and other unprintable characters, \x{…} for a byte that is no UTF-8).
std::string quoted_form(std::string_view text);

}  // namespace hv
