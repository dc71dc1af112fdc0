#pragma once
// The devices of the space as the screen hands them to the assistant with every question:
// display texts ready made, and the controls the assistant may change. Only read, from the
// already parsed `devices` argument; failures carry no position.
#include <optional>
#include <string>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"

namespace hv::kiosk {

struct End {
    std::string name;               // the word shown for this end
    std::vector<std::string> said;  // further words meaning it
    friend bool operator==(const End&, const End&) = default;
};
HV_RECORD(End, "End", HV_FIELD(name), HV_FIELD(said, hv::json::defaulted));

struct Ends {
    End min;
    End max;
    friend bool operator==(const Ends&, const Ends&) = default;
};
HV_RECORD(Ends, "Ends", HV_FIELD(min), HV_FIELD(max));

struct Control {
    std::string key;  // dots are levels of the control arguments: "color.brightness"
    std::string label;
    std::string ui;                   // "range", "toggle", "enum"; others are not changed
    std::vector<std::string> values;  // of a toggle or enum
    std::optional<double> min;
    std::optional<double> max;
    std::optional<std::string> unit;
    std::optional<Ends> ends;
    friend bool operator==(const Control&, const Control&) = default;
};
HV_RECORD(Control, "Control", HV_FIELD(key), HV_FIELD(label, hv::json::defaulted), HV_FIELD(ui),
          HV_FIELD(values, hv::json::defaulted), HV_FIELD(min, hv::json::defaulted), HV_FIELD(max, hv::json::defaulted),
          HV_FIELD(unit, hv::json::defaulted), HV_FIELD(ends, hv::json::defaulted));

struct Device {
    std::string id;
    std::string name;
    std::string category;
    std::string state;
    std::string readings;
    std::vector<Control> controls;  // empty: the assistant may not change it
    friend bool operator==(const Device&, const Device&) = default;
};
HV_RECORD(Device, "Device", HV_FIELD(id), HV_FIELD(name), HV_FIELD(category, hv::json::defaulted),
          HV_FIELD(state, hv::json::defaulted), HV_FIELD(readings, hv::json::defaulted),
          HV_FIELD(controls, hv::json::defaulted));

Result<std::vector<Device>> read_device_list(const hv::json::Value& v);
Result<Device> read_device(const hv::json::Value& v);
Result<std::vector<Control>> read_control_list(const hv::json::Value& v);
Result<Control> read_control(const hv::json::Value& v);
Result<Ends> read_ends(const hv::json::Value& v);
Result<End> read_end(const hv::json::Value& v);

}  // namespace hv::kiosk
