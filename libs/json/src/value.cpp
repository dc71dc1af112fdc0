/*
 * Puts values into the words that error messages use and finds object members by name. A refused
 * float is shown through float_text, so `1e2` is reported as `100.0` and not as it was written.
 */
#include <cmath>

#include <fmt/format.h>

#include "digits.hpp"
#include "hv/json/value.hpp"
#include "hv/text.hpp"

namespace hv::json {

std::string float_text(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    // The sign comes from the sign bit because -0.0 < 0 is false; negative zero thus gives `-0.0`.
    std::string out = std::signbit(f) ? "-" : "";
    if (f == 0) return out + "0.0";
    return out + plain_decimal(shortest_digits(std::fabs(f)));
}

const Value* find_member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const Value* found = nullptr;
    // No early exit: in `{"a":1,"a":3}` the later member, 3, has to win.
    for (const Value& m : object.items())
        if (m.key() == key) found = &m;
    return found;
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
