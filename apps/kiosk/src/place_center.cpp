/*
 * Reads a map position out of a place's JSON, either from a given value or from the place granted
 * to the kiosk. Each coordinate may be a number or decimal text, and both must be present and in
 * range. Anything else gives no position rather than an error.
 */
#include "hv/kiosk/place_center.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "hv/kiosk/shared.hpp"
#include "hv/text.hpp"

namespace hv::kiosk {
namespace {

namespace json = hv::json;

std::optional<double> decimal_text(std::string_view text) {
    text = hv::trim_unicode_space(text);
    // from_chars takes a minus but no plus, so one plus is removed by hand. "+37.5" reads as 37.5,
    // while "+-37.5" is refused instead of turning into a negative number.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
    // The whole text must be used up: "37.5N" stops at the N and is refused, as is a number out of
    // range for a double.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

std::optional<double> coordinate(const json::Value& place, std::string_view name) {
    const json::Value* v = json::find_member(place, name);
    if (!v) return std::nullopt;
    switch (v->kind()) {
        case json::Kind::string: return decimal_text(v->as_string());
        case json::Kind::uint: return static_cast<double>(v->as_uint());
        case json::Kind::sint: return static_cast<double>(v->as_sint());
        case json::Kind::flt: return v->as_float();
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<Coordinates> place_coordinates(const json::Value& place) {
    const auto latitude = coordinate(place, "latitude");
    const auto longitude = coordinate(place, "longitude");
    if (!latitude || !longitude) return std::nullopt;
    // Written so that a NaN fails every bound.
    if (!(std::fabs(*latitude) <= 90) || !(std::fabs(*longitude) <= 180)) return std::nullopt;
    // Exactly 0, 0 counts as no position; a single zero, such as 0, 127, is kept.
    if (*latitude == 0 && *longitude == 0) return std::nullopt;
    return Coordinates{*latitude, *longitude};
}

std::optional<Coordinates> place_coordinates(const Granted& granted) {
    if (!granted.place) return std::nullopt;
    return place_coordinates(granted.place->value());
}

std::optional<PlacePoint> place_point(const json::Value& place) {
    const auto at = place_coordinates(place);
    if (!at) return std::nullopt;
    const json::Value* name = json::find_member(place, "name");
    // A missing name, or one that is not a string, becomes empty and does not cost the point.
    return PlacePoint{name && name->is_string() ? std::string(name->as_string()) : std::string(), at->latitude,
                      at->longitude};
}

std::optional<PlacePoint> place_center(Shared& shared) {
    const auto place = granted_place(shared);
    if (!place) return std::nullopt;
    return place_point(place->value());
}

}  // namespace hv::kiosk
