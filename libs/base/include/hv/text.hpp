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
// `s` with each ill-formed part replaced by U+FFFD: a lead byte and the continuation bytes
// that could still have completed it count as one part, as Unicode recommends.
std::string utf8_lossy(std::string_view s);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// `text` without Unicode white space at either end. Meant for UTF-8: from the first byte that
// is no UTF-8 on, nothing is trimmed.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);

// Outside texts are shown up to this many characters: a kiosk ID of megabytes must not cost
// megabytes of log.
inline constexpr std::size_t shown_chars = 200;

// The byte length of the first `max_chars` characters of `text` (a byte that is no UTF-8 counts
// as one), so a cut never splits a character; the whole size when the text is no longer.
std::size_t shown_prefix(std::string_view text, std::size_t max_chars = shown_chars);
// What follows the shown part of a cut text: "…" and the whole length, "…(15728640 바이트)".
std::string cut_mark(std::size_t whole_bytes);

// The text in double quotes with backslash escapes (\" \\ \n \r \t \0, \u{…} for control
// and other unprintable characters, \x{…} for a byte that is no UTF-8). A text of more than
// `max_chars` characters shows its first `max_chars`, then the cut mark after the closing quote:
// "KSK-AAAA"…(15728640 바이트).
std::string quoted_form(std::string_view text, std::size_t max_chars = shown_chars);

// The text with the quoted form's escapes for control and unprintable characters and for bytes
// that are no UTF-8, but without quotes, without escaping quotation marks or backslashes and
// without a cut: a device-supplied text inside a table or a block, where an escape sequence
// must not move the cursor or clear the screen.
std::string escaped_controls(std::string_view text);
// The same appended to `out`, for a caller that joins many texts into one.
void append_escaped_controls(std::string& out, std::string_view text);

// A number inside a display text: the fewest digits that read back to the same value, never an
// exponent, and no decimal point for a whole number (24, 24.5, 0.0001, 100000000000000000000).
// Minus zero reads 0; the words inf, -inf and NaN stand for what has no digits.
std::string plain_number(double v);
// The same, but a whole value (infinities included) as the 64-bit integer it saturates to:
// a bound that stands for "none" reads -9223372036854775808 or 9223372036854775807.
std::string plain_number_saturated(double v);
// Both appended to `out`, for a caller that joins many texts into one.
void append_plain_number(std::string& out, double v);
void append_plain_number_saturated(std::string& out, double v);

}  // namespace hv
