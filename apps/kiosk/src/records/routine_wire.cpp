/*
 * Reads routines in their wire form in two stages: first the list is split into owned items, then
 * single items and their parts are decoded.
 */
#include "hv/kiosk/records/routine_wire.hpp"

namespace hv::kiosk {

namespace json = hv::json;

// Copies the items without decoding them, so a malformed one can fail later by itself and not cost
// the whole list.
std::vector<json::OwnedValue> read_routine_wires(const json::Value& items) {
    std::vector<json::OwnedValue> out;
    out.reserve(items.items().size());
    for (const json::Value& item : items.items()) out.emplace_back(item);
    return out;
}

Result<Wire> read_wire(const json::Value& v) { return json::decode_value<Wire>(v, json::Reading::value); }

Result<WireAction> read_wire_action(const json::Value& v) {
    return json::decode_value<WireAction>(v, json::Reading::value);
}

Result<std::optional<WireConfig>> read_wire_config(const json::Value& v) {
    return json::decode_value<std::optional<WireConfig>>(v, json::Reading::value);
}

Result<ActionKind> read_action_kind(const json::Value& v) {
    return json::decode_value<ActionKind>(v, json::Reading::value);
}

}  // namespace hv::kiosk
