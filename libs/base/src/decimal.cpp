#include "hv/decimal.hpp"

#include <charconv>
#include <system_error>

namespace hv {

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars alone would take a leading '-' for a wrapped value and stop at the first non-digit.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace hv
