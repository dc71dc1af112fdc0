#pragma once
// The JSON form of the checked identity values: a JSON string put through the value's own
// check, so a record member of such a type is refused with the check's text while reading.
#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"

namespace hv::proto {

inline hv::Status hv_json_read(const hv::json::Value& v, ReleaseVersion& out) {
    return hv::json::read_checked_string(v, out, &release_version_new);
}
inline void hv_json_write(hv::json::Writer& w, const ReleaseVersion& v) { w.string(v.str()); }

inline hv::Status hv_json_read(const hv::json::Value& v, KioskId& out) {
    return hv::json::read_checked_string(v, out, &kiosk_id_new);
}
inline void hv_json_write(hv::json::Writer& w, const KioskId& v) { w.string(v.str()); }

// Either case of hexadecimal digits on reading; lower case on writing.
inline hv::Status hv_json_read(const hv::json::Value& v, DevicePublicKey& out) {
    return hv::json::read_checked_string(v, out, &public_key_from_hex);
}
inline void hv_json_write(hv::json::Writer& w, const DevicePublicKey& v) { w.string(v.to_hex()); }

inline hv::Status hv_json_read(const hv::json::Value& v, IotApiName& out) {
    return hv::json::read_checked_string(v, out, &iot_api_name_new);
}
inline void hv_json_write(hv::json::Writer& w, const IotApiName& v) { w.string(v.str()); }

inline hv::Status hv_json_read(const hv::json::Value& v, IotApiUrl& out) {
    return hv::json::read_checked_string(v, out, &iot_api_url_new);
}
inline void hv_json_write(hv::json::Writer& w, const IotApiUrl& v) { w.string(v.str()); }

inline hv::Status hv_json_read(const hv::json::Value& v, Fingerprint& out) {
    return hv::json::read_checked_string(v, out, &confirmation_code_from_str);
}
inline void hv_json_write(hv::json::Writer& w, const Fingerprint& v) { w.string(v.str()); }

// 64 hexadecimal digits of either case on reading; lower case on writing.
inline hv::Status hv_json_read(const hv::json::Value& v, SessionToken& out) {
    return hv::json::read_checked_string(v, out, &session_token_from_hex);
}
inline void hv_json_write(hv::json::Writer& w, const SessionToken& v) { w.string(v.to_hex()); }

HV_RECORD(IotApi, "IotApi", HV_FIELD(name), HV_FIELD(url));

}  // namespace hv::proto
