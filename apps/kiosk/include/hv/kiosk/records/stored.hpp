#pragma once
// The two protected files' contents once unprotected: the service keys ("ai-keys") and the
// IoT login with those kept for other service addresses ("iot-session"), and the cookie jar
// text inside a login. Read from the whole text; failures carry their line and column.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/kiosk/records/auth.hpp"

namespace hv::kiosk {

// Secrets of the installation: no log, no diagnostic shows them (keys_log_text).
struct Keys {
    std::optional<std::string> anthropic;
    std::optional<std::string> openai;
    std::optional<std::string> kakao_rest;
    std::optional<std::string> kakao_js;
    friend bool operator==(const Keys&, const Keys&) = default;
};
HV_RECORD(Keys, "Keys", HV_FIELD(anthropic, hv::json::defaulted), HV_FIELD(openai, hv::json::defaulted),
          HV_FIELD(kakao_rest, hv::json::defaulted), HV_FIELD(kakao_js, hv::json::defaulted));

Result<Keys> read_keys(std::string_view text);
std::string write_keys(const Keys& keys);
// "Keys { anthropic: ***, openai: None, ... }": whether each key is there, never its text.
std::string keys_log_text(const Keys& keys);
void hv_json_diagnostic(std::string& out, const Keys& keys);

// One login: its cookie jar text and its grant.
struct Saved {
    std::string cookies;
    std::optional<Granted> granted;
    friend bool operator==(const Saved&, const Saved&) = default;
};
HV_RECORD(Saved, "Saved", HV_FIELD(cookies, hv::json::defaulted), HV_FIELD(granted, hv::json::defaulted));

// The current login stands in the object itself (`cookies`, `granted`); `others` holds one
// login per other service address, written in ascending order of the address.
struct OnDisk {
    std::string api;
    std::string cookies;
    std::optional<Granted> granted;
    std::map<std::string, Saved> others;
    Saved current() const { return Saved{cookies, granted}; }
    friend bool operator==(const OnDisk&, const OnDisk&) = default;
};
HV_RECORD(OnDisk, "OnDisk", HV_FIELD(api), HV_FIELD(cookies, hv::json::defaulted),
          HV_FIELD(granted, hv::json::defaulted), HV_FIELD(others, hv::json::defaulted | hv::json::omit_default));
// An object only.
Status hv_json_read(const hv::json::Value& v, OnDisk& out);

Result<OnDisk> read_on_disk(std::string_view text);
std::string write_on_disk(const OnDisk& on_disk);
Result<Saved> read_saved(const hv::json::Value& v);
Result<std::map<std::string, Saved>> read_saved_map(const hv::json::Value& v);
std::string write_saved(const Saved& saved);
std::string write_saved_map(const std::map<std::string, Saved>& others);

// One cookie of the jar as stored.
struct CookiePath {
    std::string path;
    bool flag = false;  // the jar's own mark that travels with the path
    friend bool operator==(const CookiePath&, const CookiePath&) = default;
};
// Always the two-element array [path, flag].
Status hv_json_read(const hv::json::Value& v, CookiePath& out);
void hv_json_write(hv::json::Writer& w, const CookiePath& path);

namespace cookie {
struct HostOnly {
    std::string host;
    friend bool operator==(const HostOnly&, const HostOnly&) = default;
};
HV_RECORD(HostOnly, "HostOnly", HV_FIELD(host));
struct Suffix {
    std::string domain;
    friend bool operator==(const Suffix&, const Suffix&) = default;
};
HV_RECORD(Suffix, "Suffix", HV_FIELD(domain));
struct NotPresent {
    friend bool operator==(const NotPresent&, const NotPresent&) = default;
};
HV_RECORD(NotPresent, "NotPresent");
struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};
HV_RECORD(Empty, "Empty");
struct AtUtc {
    std::string at;  // 2026-11-09T08:00:00Z
    friend bool operator==(const AtUtc&, const AtUtc&) = default;
};
HV_RECORD(AtUtc, "AtUtc", HV_FIELD(at));
struct SessionEnd {
    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};
HV_RECORD(SessionEnd, "SessionEnd");
}  // namespace cookie

struct CookieDomain : std::variant<cookie::HostOnly, cookie::Suffix, cookie::NotPresent, cookie::Empty> {
    using variant::variant;
};
HV_EXTERNAL(CookieDomain, "CookieDomain", hv::json::newtype_variant<cookie::HostOnly>("HostOnly"),
            hv::json::newtype_variant<cookie::Suffix>("Suffix"),
            hv::json::unit_variant<cookie::NotPresent>("NotPresent"), hv::json::unit_variant<cookie::Empty>("Empty"));

struct CookieExpiry : std::variant<cookie::AtUtc, cookie::SessionEnd> {
    using variant::variant;
};
HV_EXTERNAL(CookieExpiry, "CookieExpiry", hv::json::newtype_variant<cookie::AtUtc>("AtUtc"),
            hv::json::unit_variant<cookie::SessionEnd>("SessionEnd"));

struct StoredCookie {
    std::string raw_cookie;  // one Set-Cookie value: name=value and the attributes
    CookiePath path;
    CookieDomain domain;
    CookieExpiry expires;
    friend bool operator==(const StoredCookie&, const StoredCookie&) = default;
};
HV_RECORD(StoredCookie, "StoredCookie", HV_FIELD(raw_cookie), HV_FIELD(path), HV_FIELD(domain), HV_FIELD(expires));

// The jar's text: indented by two spaces a level, ending in one line feed ("[]\n" when empty).
std::string write_stored_cookies(const std::vector<StoredCookie>& cookies);
Result<std::vector<StoredCookie>> read_stored_cookies(std::string_view text);

}  // namespace hv::kiosk
