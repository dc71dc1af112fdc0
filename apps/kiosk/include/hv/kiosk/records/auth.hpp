#pragma once
// The IoT service's device-authorisation exchange: the check's body, the answer (a pending
// request or the grant) and the grant the kiosk keeps as its login.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/json/owned.hpp"

namespace hv::kiosk {

struct VerifyRequest {
    std::string serial;
    std::string hostname;
    std::string app_version;
};
HV_RECORD(VerifyRequest, "VerifyRequest", HV_FIELD(serial), HV_FIELD(hostname), HV_FIELD_AS("appVersion", app_version));

struct RequestInfo {
    std::string request_id;
    std::optional<std::uint64_t> poll_interval_ms;
    friend bool operator==(const RequestInfo&, const RequestInfo&) = default;
};
HV_RECORD(RequestInfo, "RequestInfo", HV_FIELD_AS("requestId", request_id),
          HV_FIELD_AS("pollIntervalMs", poll_interval_ms, hv::json::defaulted));

// Each held as the service sent it; null and absent are both not given. Other code reads the
// place's "id", "name", "latitude" and "longitude".
struct Granted {
    std::optional<hv::json::OwnedValue> device;
    std::optional<hv::json::OwnedValue> place;
    std::optional<hv::json::OwnedValue> account;
    friend bool operator==(const Granted&, const Granted&) = default;
};
HV_RECORD(Granted, "Granted", HV_FIELD(device, hv::json::defaulted), HV_FIELD(place, hv::json::defaulted),
          HV_FIELD(account, hv::json::defaulted));

// The answer. Its `Granted` stands at the top level beside `deviceAuth`, so every member that
// is neither `requestInfo` nor `deviceAuth` is held back until the object ends.
struct VerifyResult {
    std::optional<RequestInfo> request_info;
    std::optional<hv::json::OwnedValue> device_auth;  // only its presence counts
    Granted granted;
};
Status hv_json_read(const hv::json::Value& v, VerifyResult& out);

std::string write_verify_request(const VerifyRequest& request);
// The whole answer body; failures carry their line and column.
Result<VerifyResult> read_verify_result(std::string_view body);

// The stored grant as a member's value: null is none; written with all three members.
Result<std::optional<Granted>> read_granted(const hv::json::Value& v);
std::string write_granted(const std::optional<Granted>& granted);

// What an answer means: authorised, or an approval still to wait for.
using VerifyOutcome = std::variant<Granted, RequestInfo>;
Result<VerifyOutcome> classify(VerifyResult result);

}  // namespace hv::kiosk
