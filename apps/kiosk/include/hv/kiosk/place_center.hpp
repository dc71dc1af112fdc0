#pragma once
// Where the kiosk stands: the coordinates of the installation place in the IoT service's
// grant, which the nearby search, the weather and the assistant centre on.
#include <optional>
#include <string>

#include "hv/json/value.hpp"
#include "hv/kiosk/records/auth.hpp"
#include "hv/kiosk/records/screen.hpp"

namespace hv::kiosk {

struct Shared;

struct Coordinates {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

// "latitude" and "longitude" of a place record, each a JSON number or a text holding a decimal
// number once trimmed; valid within ±90 and ±180 and not both 0. Never fails.
std::optional<Coordinates> place_coordinates(const hv::json::Value& place);
// The same for a grant: none without a place record.
std::optional<Coordinates> place_coordinates(const Granted& granted);

// A place record as a centre: its "name" when that is a text (else empty) and its coordinates;
// none without valid ones.
std::optional<PlacePoint> place_point(const hv::json::Value& place);
// The granted place of this run as a centre; none until granted or without coordinates.
std::optional<PlacePoint> place_center(Shared& shared);

}  // namespace hv::kiosk
