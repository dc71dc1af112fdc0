#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "hv/json/value.hpp"
#include "hv/text.hpp"

namespace hv::json {

std::string float_text(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp = 0;
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
    if (digits == "0") return out + "0.0";
    if (exp >= 0) {
        std::size_t int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    } else {
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return out;
}

std::string unexpected_text(const Value& v) {
    switch (v.kind()) {
        case Kind::null: return "unit value";
        case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::uint: return fmt::format("integer `{}`", v.as_uint());
        case Kind::sint: return fmt::format("integer `{}`", v.as_sint());
        case Kind::flt: return fmt::format("floating point `{}`", float_text(v.as_float()));
        case Kind::string: return "string " + hv::quoted_form(v.as_string());
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "value";
}

}  // namespace hv::json
