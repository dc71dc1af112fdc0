#pragma once
// Small text helpers shared inside the release library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::release::detail {

// Decodes the scalar value at `pos` and advances past it; none for bytes that are not
// well-formed UTF-8 (overlong forms and surrogates included).
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);
// Full Unicode lower-case mapping (root locale), as ICU defines it.
std::string unicode_lower(std::string_view text);

}  // namespace hv::release::detail
