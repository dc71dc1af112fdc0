#pragma once
// Every IoT operation's road to the service: the gate that yields the login and the kiosk's
// place, the GraphQL call that verifies the kiosk again and resends once when its login is
// refused, and on it the device list and device control.
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/json/owned.hpp"
#include "hv/json/value.hpp"
#include "hv/kiosk/iot/session.hpp"

namespace hv::kiosk {
struct Shared;
}

namespace hv::kiosk::iot {

// What every IoT operation starts from: the login and the id of the kiosk's place.
struct IotSession {
    std::shared_ptr<IotLogin> login;
    std::string place_id;
};

// The gate: fails with a text for the resident while there is no login, no grant or no place
// id in it. Does not wait.
Result<IotSession> require_iot_session(Shared& shared);

// The service did not accept the kiosk's login.
struct LoginRefused {
    friend bool operator==(const LoginRefused&, const LoginRefused&) = default;
};
// One exchange's outcome besides a failure: the answer's "data" (never null), or refused.
using GraphqlOutcome = std::variant<hv::json::OwnedValue, LoginRefused>;

// True when one element of an answer's "errors" reports a refused login: "UNAUTHENTICATED" at
// /extensions/code, or 401 at the first of /extensions/status, /extensions/originalError/
// statusCode and /extensions/response/statusCode that holds a 64-bit integer.
bool graphql_error_code(const hv::json::Value& error);

// One POST of {"query", "variables"} to base + "/api/graphql". `variables` is compact JSON
// text (an object). Decides by a 401 status first, then "errors", then the status, then "data".
// The answer's arrays and objects nested deeper than `tree_depth` (its root counting as one)
// are kept unread (hv::json::Value::is_unread), for a caller that passes them on as they came:
// given a depth, every array and object keeps its text as received, which a writer passes on
// (hv::json::ParseOptions::texts_as_read).
boost::asio::awaitable<Result<GraphqlOutcome>> graphql_post(IotLogin& login, std::string_view query,
                                                            std::string_view variables, int tree_depth = INT_MAX);

// The answer's "data" of one operation. Waits up to 10 s for granted_serial (polled every
// 200 ms on login.clock); a refused login is verified once more and the request sent once more.
// Raises save_signal after every exchange whose outcome it returns. `tree_depth` as for graphql_post.
boost::asio::awaitable<Result<hv::json::OwnedValue>> iot_graphql_call(IotLogin& login, std::string_view query,
                                                                      std::string_view variables,
                                                                      int tree_depth = INT_MAX);

// The place's devices as the service sent them (a JSON array, items unchanged); replaces
// known_devices. The items' own members are read; arrays and objects within them are kept
// unread, as the page gets them whole (a PlaceDevice's attributes are read when copied).
boost::asio::awaitable<Result<hv::json::OwnedValue>> iot_device_list(IotLogin& login, std::string_view place_id);

// Device id to kind of the items with a text id; a later item of an id replaces an earlier one.
std::unordered_map<std::string, std::string> collect_device_kinds(const hv::json::Value& items);

// The kind that the last device list read gave `device_id`.
std::optional<std::string> known_device_kind(IotLogin& login, std::string_view device_id);

struct PlaceDevice {
    std::string name;
    std::string kind;
    hv::json::OwnedValue attributes;  // null when the item had none
    friend bool operator==(const PlaceDevice&, const PlaceDevice&) = default;
};
// The items of `place_id` with a text id, by id.
std::unordered_map<std::string, PlaceDevice> place_devices(const hv::json::Value& items, std::string_view place_id);

// The twelve kinds the screen may control.
bool controllable_kind(std::string_view kind);

// One cmdDeviceControl for a device of the last list read; the answer's "data" (null when it
// had none). Nothing is sent for an unknown device, a kind not controllable or `args` that is
// no object.
boost::asio::awaitable<Result<hv::json::OwnedValue>> iot_device_control(IotLogin& login, std::string_view device_id,
                                                                        const hv::json::Value& args);

}  // namespace hv::kiosk::iot
