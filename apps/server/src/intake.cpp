#include "hv/server/intake.hpp"

#include <fmt/format.h>

namespace hv::server {

std::size_t text_chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;  // every byte but a continuation starts a character
    return n;
}

std::optional<std::string> overlong_hello_text(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
    for (const auto& [field, value] : texts)
        if (text_chars(value) > hello_text_max) return fmt::format("`{}` 이 {}자보다 길다", field, hello_text_max);
    return std::nullopt;
}

}  // namespace hv::server
