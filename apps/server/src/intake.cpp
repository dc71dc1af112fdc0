/*
 * Finds the first hello field, in the order given, whose value runs past hello_text_max and
 * returns the refusal text; nullopt when all fit.
 */
#include "hv/server/intake.hpp"

#include <fmt/format.h>

#include "hv/text.hpp"

namespace hv::server {

std::optional<std::string> overlong_hello_text(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
    for (const auto& [field, value] : texts)
        if (shown_prefix(value, hello_text_max) < value.size())
            return fmt::format("`{}` 이 {}자보다 길다", field, hello_text_max);
    return std::nullopt;
}

}  // namespace hv::server
