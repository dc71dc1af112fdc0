#pragma once
// The shortest decimal digits of a float that read back to the same value, apart from how a
// text lays them out.
#include <charconv>
#include <string>
#include <string_view>

namespace hv::json {

struct Digits {
    std::string digits;  // no sign, no point, no leading or trailing zeros ("125")
    int exp = 0;         // the value is d.ddd times 10 to this power
};

// `v` finite and above zero.
template <class F>
Digits shortest_digits(F v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto epos = sci.find('e');
    Digits d;
    for (char c : sci.substr(0, epos))
        if (c != '.') d.digits += c;
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), d.exp);
    return d;
}

// The digits written out without an exponent, at least one digit after the point.
inline std::string plain_decimal(const Digits& d) {
    if (d.exp >= 0) {
        const std::size_t int_len = static_cast<std::size_t>(d.exp) + 1;
        if (d.digits.size() <= int_len) return d.digits + std::string(int_len - d.digits.size(), '0') + ".0";
        return d.digits.substr(0, int_len) + "." + d.digits.substr(int_len);
    }
    return "0." + std::string(static_cast<std::size_t>(-d.exp - 1), '0') + d.digits;
}

}  // namespace hv::json
