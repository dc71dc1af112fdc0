#pragma once
// The IoT authorisation as the screen and the IoT commands' gate see it. One task writes it
// (iot_auth_task); everything else reads it from Shared's watch.
#include <optional>
#include <string>
#include <variant>

#include "hv/kiosk/records/auth.hpp"

namespace hv::kiosk::iot {

// No authorisation runs: no IoT service, or it could not be called.
struct NotStarted {
    friend bool operator==(const NotStarted&, const NotStarted&) = default;
};
// Running, with neither a grant nor a pending request known; the latest failure's text.
struct Unverified {
    std::optional<std::string> problem;
    friend bool operator==(const Unverified&, const Unverified&) = default;
};
// The service holds this approval request; the latest failure since its answer.
struct AwaitingApproval {
    std::string request_id;
    std::optional<std::string> problem;
    friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
};

using IotAuthState = std::variant<NotStarted, Unverified, AwaitingApproval, Granted>;

}  // namespace hv::kiosk::iot
