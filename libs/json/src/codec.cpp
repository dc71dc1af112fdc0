#include "hv/json/codec.hpp"

#include <fmt/format.h>

#include "hv/text.hpp"

namespace hv::json {

std::string elements_text(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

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

Error unknown_variant(std::string_view sent, std::span<const std::string_view> allowed) {
    // The name is the sender's, shown raw between backticks: cut like every outside text.
    const std::size_t shown = hv::shown_prefix(sent);
    std::string name = fmt::format("`{}`", sent.substr(0, shown));
    if (shown < sent.size()) name += hv::cut_mark(sent.size());
    if (allowed.empty()) return Error(fmt::format("unknown variant {}, there are no variants", name));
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
    return Error(fmt::format("unknown variant {}, expected {}", name, list));
}

}  // namespace hv::json
