#pragma once
// The client half of both links: one operation that turns a ws:// or wss:// address into an
// open WebSocket (name resolution, TCP, TLS, opening handshake) within one deadline, and the
// stream it returns. Reads answer pings and closes by themselves; `async_ping` and
// `async_close` send them. Every wait reads as
//     auto [ec, n] = co_await ws.async_read(buffer, hv::async::use_tuple);
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "hv/async/clock.hpp"
#include "hv/crypto/tls.hpp"
#include "hv/error.hpp"
#include "hv/net/frame_limit.hpp"
#include "hv/net/link_socket.hpp"

namespace hv::net {

// An open client link. No compression is offered, so none is compiled in.
using ClientStream = boost::beast::websocket::stream<LinkSocket, false>;

struct ConnectOptions {
    // One deadline for name resolution, TCP, TLS and the opening handshake together.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
    async::SteadyClock* clock = nullptr;  // the deadline's clock; the real one when none
    // The roots a wss:// server's chain must lead to; a wss:// address without them is refused.
    std::optional<crypto::TlsContext> tls;
    std::size_t max_message = link_max_message;
    std::size_t max_frame = link_max_frame;
    // The address the connection leaves from; the system's choice when none. Its port is
    // still chosen at the connect, by the whole address pair: one source address holds only
    // as many connections to one server as there are local ports.
    std::optional<boost::asio::ip::address> local_address;
};

// Opens a link to `url` (read by read_link_address, so an address that is refused there never
// reaches the network). Each address the name resolves to is tried in order. The handshake
// sends Host, Connection, Upgrade, Sec-WebSocket-Version 13 and a fresh key and nothing else,
// and needs 101 with the matching accept. The returned stream is on the calling coroutine's
// executor, which like any Asio object's must not run two of its steps at once. Errors name
// the step that failed; the root of a deadline's error is `timeout_text`. Await it from a
// coroutine: co_spawn's completion handler wants a default-made result, which a stream lacks.
boost::asio::awaitable<Result<ClientStream>> connect(std::string url, ConnectOptions options = {});

inline constexpr std::string_view timeout_text = "시간 안에 끝나지 않았다";
bool is_timeout(const Error& e);

}  // namespace hv::net
