#pragma once
// The JSON form of the checked identity values: a JSON string put through the value's own
// check, so a record member of such a type is refused with the check's text while reading.
// Also their diagnostic forms (hv/json/diagnostic.hpp).
#include <string>
#include <string_view>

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

// Diagnostic forms: each checked value as a one-value wrapper of its text, the key as its
// hexadecimal text; a session token never shows its bytes.
namespace detail {
inline void wrapped_text(std::string& out, std::string_view type, std::string_view text) {
    out += type;
    out += '(';
    out += hv::quoted_form(text);
    out += ')';
}
}  // namespace detail

inline void hv_json_diagnostic(std::string& out, const KioskId& v) { detail::wrapped_text(out, "KioskId", v.str()); }
inline void hv_json_diagnostic(std::string& out, const Fingerprint& v) {
    detail::wrapped_text(out, "Fingerprint", v.str());
}
inline void hv_json_diagnostic(std::string& out, const ReleaseVersion& v) { out += debug_text(v); }
inline void hv_json_diagnostic(std::string& out, const IotApiName& v) {
    detail::wrapped_text(out, "IotApiName", v.str());
}
inline void hv_json_diagnostic(std::string& out, const IotApiUrl& v) {
    detail::wrapped_text(out, "IotApiUrl", v.str());
}
inline void hv_json_diagnostic(std::string& out, const DevicePublicKey& v) {
    detail::wrapped_text(out, "DevicePublicKey", v.to_hex());
}
inline void hv_json_diagnostic(std::string& out, const SessionToken& v) { out += debug_text(v); }

}  // namespace hv::proto
