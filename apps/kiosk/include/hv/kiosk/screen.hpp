#pragma once
// The screen state as the main page shows it: one JSON object whose "screen" names the state,
// with the kiosk ID and the approval code where the state has them. The page asks for it with
// `current_screen` once its bridge is up; from then on the screen task pushes each change.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hv/kiosk/launcher_screen.hpp"
#include "hv/kiosk/shared.hpp"
#include "hv/kiosk/state/iot_auth.hpp"

namespace hv::kiosk {

// Compact JSON text: {"screen":"starting"}, {"screen":"standalone"},
// {"screen":"connecting","kiosk_id":…}, {"screen":"waiting_for_approval","kiosk_id":…,"code":…},
// {"screen":"ready","kiosk_id":…}, {"screen":"unknown"}. While the launcher says ready the IoT
// authorisation decides: {"screen":"registering","kiosk_id":…,"registration_code":…,
// ["request_id":…,]"problem":…} while it waits, {"screen":"ready","kiosk_id":…,"device":…,
// "place":…,"account":…} once granted, the plain ready form while it has not started.
std::string screen_json(const LauncherScreen& screen, const iot::IotAuthState& auth = iot::NotStarted{});

// The five-digit registration code of a kiosk ID: SHA-256 of the ID, its first 8 bytes as a
// big-endian number, modulo 90000, plus 10000.
std::string confirmation_code(std::string_view kiosk_id);

// Sends the event `screen` to the window `main` whenever the screen JSON (of the launcher's
// state and the IoT authorisation) differs from the one before; runs until the launcher screen
// channel closes. A page that cannot be told is logged:
// it asks for the state itself when its bridge connects.
boost::asio::awaitable<void> screen_task(Shared& shared);

}  // namespace hv::kiosk
