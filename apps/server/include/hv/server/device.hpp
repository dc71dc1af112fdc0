#pragma once
// The kiosk link on /v1/device: the hello, the challenge and the signed proof, the check
// against the approved key, the wait for an operator's decision, the welcome, and then the
// session loop that sends the kiosk its pushes, keeps its reports and hands its command
// replies to the operators waiting for them, until the link ends or stays silent too long.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/error.hpp"
#include "hv/proto/device.hpp"
#include "hv/server/link_session.hpp"
#include "hv/server/server_state.hpp"
#include "hv/time.hpp"

namespace hv::server {

inline constexpr std::int64_t device_handshake_read_s = 10;
inline constexpr std::int64_t device_silence_s = 90;

// What tests shorten or steer; the defaults are the server's own.
struct DeviceSettings {
    std::chrono::milliseconds handshake_read{device_handshake_read_s * 1000};  // per handshake read
    std::chrono::milliseconds silence{device_silence_s * 1000};                // while waiting and once welcomed
    // The link's time limits; the real steady clock when none. Tests put in one they move by
    // hand, so the limits keep their real lengths and log texts.
    std::shared_ptr<async::SteadyClock> timers;
    const Clock* clock = &Clock::system();  // welcome time, last seen, report stamps
};

// The session of one kiosk link with the server's own settings.
boost::asio::awaitable<void> device_session(std::shared_ptr<ServerState> state, net::WsStream ws, RemoteAddr remote);
// The same with other settings, for the routes.
LinkSession device_link(DeviceSettings settings = {});

// One DeviceDown as one text frame; the link's send error otherwise.
boost::asio::awaitable<Status> send_device_down(net::WsStream& ws, const proto::DeviceDown& message);
// Sends `rejected` with the reason; a send error is dropped, the caller ends right after.
boost::asio::awaitable<void> reject_device(net::WsStream& ws, proto::RejectReason reason);

}  // namespace hv::server
