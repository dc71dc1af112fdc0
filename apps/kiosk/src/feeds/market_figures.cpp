/*
 * Turns the JSON answers for the stock indices and the exchange rate into figures, and decides how
 * long a snapshot is served before the next fetch. parse_index and parse_rate walk down the nested
 * members and pass the leaves to json_number, which takes JSON numbers and numeric text alike. A
 * missing or malformed part leaves its own figure empty instead of failing the whole answer.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "hv/kiosk/feeds/market.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::feeds {
namespace {

using hv::json::find_member;
using hv::json::Kind;
using hv::json::Value;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Where a run of digits starting at `pos` ends.
std::size_t digits_end(std::string_view s, std::size_t pos) {
    while (pos < s.size() && digit(s[pos])) ++pos;
    return pos;
}

// Optional sign, digits with an optional fraction (".5" and "5." too), optional exponent; the
// whole text.
bool decimal_form(std::string_view s) {
    std::size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    // For "-1.5e3" the sign puts pos at 1, int_end is 2, the fraction ends at 4 and the exponent
    // at 6, which is the full length, so the text passes.
    const std::size_t int_end = digits_end(s, pos);
    std::size_t frac_digits = 0;
    std::size_t end = int_end;
    if (end < s.size() && s[end] == '.') {
        const std::size_t frac_end = digits_end(s, end + 1);
        frac_digits = frac_end - end - 1;
        end = frac_end;
    }
    // One digit on either side of the point is enough, but "." or a lone sign is no number.
    if (int_end == pos && frac_digits == 0) return false;
    if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
        std::size_t exp = end + 1;
        if (exp < s.size() && (s[exp] == '+' || s[exp] == '-')) ++exp;
        const std::size_t exp_end = digits_end(s, exp);
        if (exp_end == exp) return false;
        end = exp_end;
    }
    return end == s.size();
}

std::optional<double> decimal_number(std::string_view text) {
    // Checked beforehand because from_chars would stop quietly at trailing characters and would
    // also accept "inf" and "nan".
    if (!decimal_form(text)) return std::nullopt;
    // from_chars takes a leading minus but not a plus.
    const std::string_view unsigned_text = text[0] == '+' ? text.substr(1) : text;
    double d = 0;
    auto r = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars says this for values too small to hold as well: those are zero.
        const std::string copy(text);
        d = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc{}) {
        return std::nullopt;
    }
    return d;
}

MarketFigure figure(std::optional<double> value, std::optional<double> change_pct) {
    return MarketFigure{.value = value, .change_pct = change_pct};
}

}  // namespace

// Takes a null pointer as "no number", so a find_member result can be passed in unchecked.
std::optional<double> json_number(const Value* value) {
    if (!value) return std::nullopt;
    std::optional<double> d;
    switch (value->kind()) {
        case Kind::uint: d = static_cast<double>(value->as_uint()); break;
        case Kind::sint: d = static_cast<double>(value->as_sint()); break;
        case Kind::flt: d = value->as_float(); break;
        case Kind::string: {
            std::string text;
            // Grouping commas are dropped wherever they stand: "2,650.12" is read as 2650.12.
            for (char c : value->as_string())
                if (c != ',') text += c;
            d = decimal_number(hv::trim_unicode_space(text));
            break;
        }
        default: return std::nullopt;
    }
    // Text too large for a double arrives here as an infinity from strtod and is dropped.
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

IndexFigures parse_index(const Value& answer) {
    IndexFigures out;
    const Value* result = find_member(answer, "result");
    const Value* areas = result ? find_member(*result, "areas") : nullptr;
    if (!areas || !areas->is_array()) return out;
    for (const Value& area : areas->items()) {
        const Value* datas = find_member(area, "datas");
        if (!datas || !datas->is_array()) continue;
        for (const Value& record : datas->items()) {
            const Value* code = find_member(record, "cd");
            if (!code || !code->is_string()) continue;
            // A points value of 265012 ends up as 2650.12; a missing one stays missing while the
            // change is still kept.
            const auto points = json_number(find_member(record, "nv"));
            const auto change = json_number(find_member(record, "cr"));
            // The portal gives index points in hundredths, whatever form the number takes.
            const auto value = points ? std::optional<double>(*points / 100) : std::nullopt;
            // If a code appears in several records, the last one replaces the earlier figures.
            if (code->as_string() == "KOSPI") {
                out.kospi = figure(value, change);
                // Text other than "OPEN" means closed; a missing or non-text state leaves the
                // market's state unknown.
                const Value* state = find_member(record, "ms");
                out.market_open =
                    state && state->is_string() ? std::optional<bool>(state->as_string() == "OPEN") : std::nullopt;
            } else if (code->as_string() == "KOSDAQ") {
                out.kosdaq = figure(value, change);
            }
        }
    }
    return out;
}

MarketFigure parse_rate(const Value& answer) {
    const Value* result = find_member(answer, "result");
    if (!result) return {};
    return figure(json_number(find_member(*result, "calcPrice")),
                  json_number(find_member(*result, "fluctuationsRatio")));
}

std::chrono::seconds market_refresh(const MarketSnapshot& snapshot) {
    // An unknown state does not equal false, so only a market known to be closed gets the
    // ten-minute period.
    return snapshot.market_open == false ? std::chrono::seconds(600) : std::chrono::seconds(60);
}

std::string write_market_snapshot(const MarketSnapshot& snapshot) { return hv::json::encode(snapshot); }

}  // namespace hv::kiosk::feeds
