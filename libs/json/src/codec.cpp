#include "hv/json/codec.hpp"

#include <fmt/format.h>

namespace hv::json {

std::string elements_text(std::size_t n) {
    return n == 1 ? "1 element" : fmt::format("{} elements", n);
}

Error invalid_type(const Value& v, std::string_view expected) {
    detail::failed_here(v);
    return Error(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected));
}

Error invalid_value(const Value& v, std::string_view expected) {
    detail::failed_here(v);
    return Error(fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected));
}

Error invalid_length(std::size_t n, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", n, expected));
}

Error missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

Error unknown_variant(std::string_view name, std::span<const std::string_view> allowed) {
    if (allowed.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", name));
    std::string list;
    if (allowed.size() == 1) {
        list = fmt::format("`{}`", allowed[0]);
    } else if (allowed.size() == 2) {
        list = fmt::format("`{}` or `{}`", allowed[0], allowed[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < allowed.size(); ++i) {
            if (i) list += ", ";
            list += fmt::format("`{}`", allowed[i]);
        }
    }
    return Error(fmt::format("unknown variant `{}`, expected {}", name, list));
}

}  // namespace hv::json
