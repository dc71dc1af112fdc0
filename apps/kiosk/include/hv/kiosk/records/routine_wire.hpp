#pragma once
// A routine as the IoT service sends it in its routine list. Read leniently from the already
// parsed answer: every field but a step's `type` may be missing or null, so a defective
// routine still becomes a record whose gaps the routine code can name. Only read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/json/owned.hpp"

namespace hv::kiosk {

// Any text but the four exact names is UNKNOWN.
enum class ActionKind { device, routine, notify, delay, unknown };
HV_NAMES_OTHER(ActionKind, "UNKNOWN", "DEVICE", "ROUTINE", "NOTIFY", "DELAY", "UNKNOWN");

struct WireConfig {
    std::optional<hv::json::OwnedValue> state;  // a null is not given
    std::optional<hv::json::OwnedValue> delay;  // a null stays: it means "no wait"
    std::optional<std::string> routine_id;
    friend bool operator==(const WireConfig&, const WireConfig&) = default;
};
HV_RECORD(WireConfig, "WireConfig", HV_FIELD(state, hv::json::defaulted),
          HV_FIELD(delay, hv::json::defaulted | hv::json::keep_null),
          HV_FIELD_AS("routineId", routine_id, hv::json::defaulted));

struct WireAction {
    std::optional<std::string> id;
    ActionKind type = ActionKind::unknown;
    std::optional<std::string> device_id;
    std::optional<std::int64_t> order;
    std::optional<WireConfig> config;
    friend bool operator==(const WireAction&, const WireAction&) = default;
};
HV_RECORD(WireAction, "WireAction", HV_FIELD(id, hv::json::defaulted), HV_FIELD(type),
          HV_FIELD_AS("deviceId", device_id, hv::json::defaulted), HV_FIELD(order, hv::json::defaulted),
          HV_FIELD(config, hv::json::defaulted));

struct Wire {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> place_id;
    std::optional<bool> is_manual;
    std::optional<bool> is_active;
    std::optional<bool> is_favorite;
    std::optional<std::int64_t> favorite_order;
    std::optional<std::vector<WireAction>> actions;  // not given differs from an empty list
    friend bool operator==(const Wire&, const Wire&) = default;
};
HV_RECORD(Wire, "Wire", HV_FIELD(id, hv::json::defaulted), HV_FIELD(name, hv::json::defaulted),
          HV_FIELD_AS("placeId", place_id, hv::json::defaulted),
          HV_FIELD_AS("isManual", is_manual, hv::json::defaulted),
          HV_FIELD_AS("isActive", is_active, hv::json::defaulted),
          HV_FIELD_AS("isFavorite", is_favorite, hv::json::defaulted),
          HV_FIELD_AS("favoriteOrder", favorite_order, hv::json::defaulted), HV_FIELD(actions, hv::json::defaulted));

// The elements of the array at "/routineList/items", each to be read on its own.
std::vector<hv::json::OwnedValue> read_routine_wires(const hv::json::Value& items);
// Failures carry the reader's message and no position.
Result<Wire> read_wire(const hv::json::Value& v);
Result<WireAction> read_wire_action(const hv::json::Value& v);
Result<std::optional<WireConfig>> read_wire_config(const hv::json::Value& v);
Result<ActionKind> read_action_kind(const hv::json::Value& v);

}  // namespace hv::kiosk
