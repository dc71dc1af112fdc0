#pragma once
// Standard base64 (RFC 4648 §4, "+/" and "=" padding), as pages carry bytes inside JSON.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

std::string base64_encode(std::string_view bytes);
// Padded text only, its length a multiple of four; none for any other character, a misplaced
// "=" or unused bits that are not zero, so one text stands for one byte string.
std::optional<std::string> base64_decode(std::string_view text);
// How many bytes a text of this length decodes to at most: a bound tested before decoding.
constexpr std::size_t base64_decoded_bound(std::size_t text_length) { return text_length / 4 * 3; }

}  // namespace hv
