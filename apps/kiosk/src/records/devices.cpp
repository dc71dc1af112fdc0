/*
 * Decodes JSON that is already parsed into device, control and end records, singly or as lists.
 * Each reader is one decode_value call under Reading::value whose Result goes straight back, so
 * handling a failed decode is left to the caller.
 */
#include "hv/kiosk/records/devices.hpp"

namespace hv::kiosk {

namespace json = hv::json;

Result<std::vector<Device>> read_device_list(const json::Value& v) {
    return json::decode_value<std::vector<Device>>(v, json::Reading::value);
}
Result<Device> read_device(const json::Value& v) { return json::decode_value<Device>(v, json::Reading::value); }
Result<std::vector<Control>> read_control_list(const json::Value& v) {
    return json::decode_value<std::vector<Control>>(v, json::Reading::value);
}
Result<Control> read_control(const json::Value& v) { return json::decode_value<Control>(v, json::Reading::value); }
Result<Ends> read_ends(const json::Value& v) { return json::decode_value<Ends>(v, json::Reading::value); }
Result<End> read_end(const json::Value& v) { return json::decode_value<End>(v, json::Reading::value); }

}  // namespace hv::kiosk
