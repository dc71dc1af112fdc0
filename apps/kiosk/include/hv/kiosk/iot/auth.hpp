#pragma once
// The kiosk's authorisation at the IoT service: the verify request by registration code, the
// task that waits for an administrator's approval and checks a grant again every hour, and
// the start-up that sets them going once the launcher's screen state is known.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/watch.hpp"
#include "hv/error.hpp"
#include "hv/kiosk/iot/session.hpp"
#include "hv/kiosk/launcher_screen.hpp"
#include "hv/kiosk/state/iot_auth.hpp"

namespace hv::kiosk {
struct Shared;
}

namespace hv::kiosk::iot {

// An approval request still open at the service, and when to ask again.
struct Pending {
    std::string request_id;
    hv::async::SteadyClock::duration poll_interval;
    friend bool operator==(const Pending&, const Pending&) = default;
};
using VerifyOutcome = std::variant<Granted, Pending>;

// pollIntervalMs held to 5 to 60 s, 5 s when the service gave none.
hv::async::SteadyClock::duration poll_interval(std::optional<std::uint64_t> ms);

// One POST of the registration code to "/api/device-auth/verify". Sets the login's
// granted_serial on a grant and clears it on any other readable answer.
boost::asio::awaitable<Result<VerifyOutcome>> verify_device(IotLogin& login, std::string serial);

// The registration code of a launcher state: `confirmation_code` of the kiosk ID while ready.
std::optional<std::string> registration_code(const LauncherScreen& screen);

// Turns every change of the launcher's screen state into the registration code; a code equal
// to the one held is not stored again. Ends, closing `codes`, when the launcher channel closes.
boost::asio::awaitable<void> forward_registration_code(hv::async::WatchReceiver<LauncherScreen> screens,
                                                       hv::async::WatchSender<std::optional<std::string>> codes);

// Verifies while there is a registration code, publishes the outcome in `state` and saves the
// login when it changed; returns once the code channel closes.
boost::asio::awaitable<void> iot_auth_task(Saved restored, std::optional<std::filesystem::path> path,
                                           std::shared_ptr<IotLogin> login,
                                           hv::async::WatchReceiver<std::optional<std::string>> codes,
                                           hv::async::WatchSender<IotAuthState>& state, hv::async::SteadyClock& clock);

// The start-up's step for a set HV_IOT_API: the code forwarder, the login with its stored
// state, the login slot and the authorisation task, on Shared's loop. An address that would
// carry the login's cookies in the clear off this PC is refused, and the kiosk runs without
// IoT.
void start_iot_authorisation(Shared& shared, std::string_view api);
// Reads HV_IOT_API: unset, empty or not UTF-8 leaves the kiosk without IoT (one WARN);
// otherwise start_iot_authorisation.
void set_up_iot(Shared& shared);

}  // namespace hv::kiosk::iot
