/*
 * Reads and writes what the kiosk keeps between runs: service keys, the OnDisk record, saved
 * entries and cookies. Whole texts go through decode_strict, while values already parsed go
 * through decode_value. OnDisk and CookiePath bring their own hooks, which the JSON layer calls
 * while it decodes or encodes.
 */
#include "hv/kiosk/records/stored.hpp"

namespace hv::kiosk {

namespace json = hv::json;

Result<Keys> read_keys(std::string_view text) { return json::decode_strict<Keys>(text); }

std::string write_keys(const Keys& keys) { return json::encode(keys); }

// Shows which keys are present without their contents, so the text can go into a log. With only
// openai set it reads "Keys { anthropic: None, openai: ***, kakao_rest: None, kakao_js: None }".
// The entry passed as last closes the brace.
void hv_json_diagnostic(std::string& out, const Keys& keys) {
    const auto shown = [&](std::string_view name, const std::optional<std::string>& key, bool last) {
        out += name;
        out += key ? ": ***" : ": None";
        out += last ? " }" : ", ";
    };
    out += "Keys { ";
    shown("anthropic", keys.anthropic, false);
    shown("openai", keys.openai, false);
    shown("kakao_rest", keys.kakao_rest, false);
    shown("kakao_js", keys.kakao_js, true);
}

std::string keys_log_text(const Keys& keys) {
    std::string out;
    hv_json_diagnostic(out, keys);
    return out;
}

Status hv_json_read(const json::Value& v, OnDisk& out) {
    if (!v.is_object()) return fail(json::invalid_type(v, "struct OnDisk"));
    Status st = json::read_members(v.items(), out);
    if (!st) json::detail::failed_here(v);
    return st;
}

Result<OnDisk> read_on_disk(std::string_view text) { return json::decode_strict<OnDisk>(text); }
std::string write_on_disk(const OnDisk& on_disk) { return json::encode(on_disk); }
Result<Saved> read_saved(const json::Value& v) { return json::decode_value<Saved>(v); }
Result<std::map<std::string, Saved>> read_saved_map(const json::Value& v) {
    return json::decode_value<std::map<std::string, Saved>>(v);
}
std::string write_saved(const Saved& saved) { return json::encode(saved); }
std::string write_saved_map(const std::map<std::string, Saved>& others) { return json::encode(others); }

// A cookie path is a two-element array, text first and flag second, such as ["/",true].
// hv_json_write must keep the same order.
Status hv_json_read(const json::Value& v, CookiePath& out) {
    if (!v.is_array()) return fail(json::invalid_type(v, "a tuple of size 2"));
    const auto items = v.items();
    // The first element is read before the length is reported, so [5] fails on the wrong type and
    // ["/"] on the length 1.
    if (items.size() < 2) {
        if (!items.empty()) HV_TRY_VOID(json::read(items[0], out.path));
        json::detail::failed_here(v);
        return fail(json::invalid_length(items.size(), "a tuple of size 2"));
    }
    HV_TRY_VOID(json::read(items[0], out.path));
    HV_TRY_VOID(json::read(items[1], out.flag));
    if (items.size() > 2) return fail(json::too_many_elements(items, 2));
    return {};
}

void hv_json_write(json::Writer& w, const CookiePath& path) {
    w.begin_array();
    w.string(path.path);
    w.boolean(path.flag);
    w.end_array();
}

std::string write_stored_cookies(const std::vector<StoredCookie>& cookies) {
    return json::encode_pretty(cookies) + "\n";
}

Result<std::vector<StoredCookie>> read_stored_cookies(std::string_view text) {
    return json::decode_strict<std::vector<StoredCookie>>(text);
}

}  // namespace hv::kiosk
