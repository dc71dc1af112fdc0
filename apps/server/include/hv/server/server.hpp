#pragma once
// The server whole: its state, the last-seen writer beside the links, and what a stopping
// server says of the kiosks still online.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "hv/server/server_state.hpp"

namespace hv::server {

// The last-seen writer: flushes every `every` until the run time stops.
boost::asio::awaitable<void> write_last_seen(std::shared_ptr<ServerState> state, std::chrono::milliseconds every);

// A stopping server's word on the kiosks still online: offline as of `at`, and `at` noted as
// their last-seen time. Their links, ending later, leave both as they are.
void take_fleet_offline(ServerState& state, std::int64_t at);

}  // namespace hv::server
