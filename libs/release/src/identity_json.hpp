#pragma once
// JSON reading and writing of the identity values the release records hold, each read
// through its shared rule so a refused value fails the whole record with the rule's text.
// Internal linkage on purpose: should libs/proto declare its own, every call here turns
// ambiguous and the build says so, instead of two definitions drifting apart.
#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"

namespace hv::proto {

[[maybe_unused]] static Status hv_json_read(const json::Value& v, ReleaseVersion& out) {
    return json::read_checked_string(v, out, [](std::string s) { return release_version_new(std::move(s)); });
}
[[maybe_unused]] static void hv_json_write(json::Writer& w, const ReleaseVersion& v) { w.string(v.str()); }

[[maybe_unused]] static Status hv_json_read(const json::Value& v, KioskId& out) {
    return json::read_checked_string(v, out, [](std::string s) { return kiosk_id_new(std::move(s)); });
}
[[maybe_unused]] static void hv_json_write(json::Writer& w, const KioskId& v) { w.string(v.str()); }

[[maybe_unused]] static Status hv_json_read(const json::Value& v, DevicePublicKey& out) {
    return json::read_checked_string(v, out, [](const std::string& s) { return public_key_from_hex(s); });
}
[[maybe_unused]] static void hv_json_write(json::Writer& w, const DevicePublicKey& v) { w.string(v.to_hex()); }

}  // namespace hv::proto
