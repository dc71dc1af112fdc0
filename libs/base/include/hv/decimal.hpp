#pragma once
// Whole numbers as settings from the environment give them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace hv {

// Decimal digits with an optional leading '+'; nothing for any other text (empty, a sign alone,
// a space, a minus) or for a value past 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

}  // namespace hv
