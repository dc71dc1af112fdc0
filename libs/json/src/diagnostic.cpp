/*
 * Words floats for diagnostics and turns wire names into camel case. Both float overloads share
 * one template, so a float's digits are found in its own precision.
 */
#include "hv/json/diagnostic.hpp"

#include <cmath>

#include "digits.hpp"

namespace hv::json {
namespace {

template <class F>
std::string float_form(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Read from the sign bit, so negative zero gives "-0.0".
    std::string out = std::signbit(v) ? "-" : "";
    v = std::fabs(v);
    if (v == 0) return out + "0.0";
    const Digits d = shortest_digits(v);
    // The bounds compare in the value's own precision, as the digits were found in it.
    if (v >= static_cast<F>(1e16) || v < static_cast<F>(1e-4)) {
        // 1.5e16 gives "1.5e16" and 0.00005 gives "5e-5", with no plus sign or padding.
        out += d.digits[0];
        if (d.digits.size() > 1) out += "." + d.digits.substr(1);
        return out + "e" + std::to_string(d.exp);
    }
    return out + plain_decimal(d);
}

}  // namespace

std::string upper_camel(std::string_view wire) {
    std::string out;
    out.reserve(wire.size());
    bool word_start = true;
    for (char c : wire) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        // "tool_use" becomes "ToolUse"; only a to z are raised.
        out += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        word_start = false;
    }
    return out;
}

std::string float_diagnostic(float v) { return float_form(v); }
std::string float_diagnostic(double v) { return float_form(v); }

}  // namespace hv::json
