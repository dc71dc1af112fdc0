#pragma once
// Lower-case hexadecimal text codec: lower case out, either case in.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.hpp"

namespace hv {

using Bytes = std::vector<std::uint8_t>;

std::string hex_encode(std::span<const std::uint8_t> bytes);
// Refuses an odd length with "Odd number of digits" (tested first) and the first
// non-digit with "Invalid character 'c' at position N".
Result<Bytes> hex_decode(std::string_view text);
// Decodes into exactly `out.size()` bytes; the caller has checked the length.
Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace hv
