#pragma once
// A routine preview: device by device, what a manual routine will change, shown before it is
// run and sent back by the screen to run it. Changes are externally tagged ({"mode":"DRY"});
// modes and fan speeds are the service's upper-case texts.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/json/owned.hpp"

namespace hv::kiosk {

enum class Mode { cool, heat, dry, wind };
HV_NAMES(Mode, "COOL", "HEAT", "DRY", "WIND");

enum class Fan { low, medium, high, turbo };
HV_NAMES(Fan, "LOW", "MEDIUM", "HIGH", "TURBO");

// One setting; every number is held as a double.
namespace change {
struct Switch {
    bool on = false;
    friend bool operator==(const Switch&, const Switch&) = default;
};
HV_RECORD(Switch, "Switch", HV_FIELD(on));
struct Mode {
    hv::kiosk::Mode value = hv::kiosk::Mode::cool;
    friend bool operator==(const Mode&, const Mode&) = default;
};
HV_RECORD(Mode, "Mode", HV_FIELD(value));
struct Temperature {
    double value = 0;
    friend bool operator==(const Temperature&, const Temperature&) = default;
};
HV_RECORD(Temperature, "Temperature", HV_FIELD(value));
struct Fan {
    hv::kiosk::Fan value = hv::kiosk::Fan::low;
    friend bool operator==(const Fan&, const Fan&) = default;
};
HV_RECORD(Fan, "Fan", HV_FIELD(value));
struct Position {
    double value = 0;
    friend bool operator==(const Position&, const Position&) = default;
};
HV_RECORD(Position, "Position", HV_FIELD(value));
struct Brightness {
    double value = 0;
    friend bool operator==(const Brightness&, const Brightness&) = default;
};
HV_RECORD(Brightness, "Brightness", HV_FIELD(value));
struct ColorTemperature {
    double value = 0;
    friend bool operator==(const ColorTemperature&, const ColorTemperature&) = default;
};
HV_RECORD(ColorTemperature, "ColorTemperature", HV_FIELD(value));
struct Hsv {
    double hue = 0;
    double saturation = 0;
    double value = 0;
    friend bool operator==(const Hsv&, const Hsv&) = default;
};
HV_RECORD(Hsv, "Hsv", HV_FIELD(hue), HV_FIELD(saturation), HV_FIELD(value));
}  // namespace change

struct Change : std::variant<change::Switch, change::Mode, change::Temperature, change::Fan, change::Position,
                             change::Brightness, change::ColorTemperature, change::Hsv> {
    using variant::variant;
};
HV_EXTERNAL(Change, "Change", hv::json::newtype_variant<change::Switch>("switch"),
            hv::json::newtype_variant<change::Mode>("mode"),
            hv::json::newtype_variant<change::Temperature>("temperature"),
            hv::json::newtype_variant<change::Fan>("fan"), hv::json::newtype_variant<change::Position>("position"),
            hv::json::newtype_variant<change::Brightness>("brightness"),
            hv::json::newtype_variant<change::ColorTemperature>("color_temperature"),
            hv::json::tuple_variant<change::Hsv>("hsv"));

struct Touched {
    std::string id;
    std::string name;
    std::string kind;  // "AIR_CONDITIONER", "LIGHT" ...
    std::vector<Change> changes;
    std::vector<std::string> says;
    // Numbers compare as doubles: a returned 24 equals a built 24.0.
    friend bool operator==(const Touched&, const Touched&) = default;
};
HV_RECORD(Touched, "Touched", HV_FIELD(id), HV_FIELD(name), HV_FIELD(kind), HV_FIELD(changes), HV_FIELD(says));

struct Routine {
    std::string id;
    std::string name;
    bool favorite = false;
    std::vector<Touched> devices;
    friend bool operator==(const Routine&, const Routine&) = default;
};
HV_RECORD(Routine, "Routine", HV_FIELD(id), HV_FIELD(name), HV_FIELD(favorite), HV_FIELD(devices));

hv::json::OwnedValue write_routine(const Routine& routine);
hv::json::OwnedValue write_touched(const Touched& touched);
hv::json::OwnedValue write_change(const Change& change);
// `iot_routines`' answer: the previews as one compact array.
std::string write_routines_json(const std::vector<Routine>& routines);

std::string_view write_mode(Mode mode);
std::string_view write_fan(Fan fan);
Result<Mode> read_mode(std::string_view text);
Result<Fan> read_fan(std::string_view text);
// Also the one-member map {"DRY":null}.
Result<Mode> read_mode(const hv::json::Value& v);
Result<Fan> read_fan(const hv::json::Value& v);

// The preview the screen sends back, an already parsed value; failures carry no position.
Result<Routine> read_routine(const hv::json::Value& v);
Result<Touched> read_touched(const hv::json::Value& v);
Result<Change> read_change(const hv::json::Value& v);

}  // namespace hv::kiosk
