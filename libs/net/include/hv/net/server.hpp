#pragma once
// The server side of both links: the opening-handshake checks with their exact refusals,
// and the link stream itself. The stream keeps the link limits: messages up to 64 MiB,
// frames up to 16 MiB, unmasked client frames refused, no subprotocol. Pings and closes are
// answered by the stream during reads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/socket.h>

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "hv/net/frame_limit.hpp"

namespace hv::net {

// The TCP socket of a link with the frame limit on its incoming side.
class LinkSocket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;

    explicit LinkSocket(socket_type socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    socket_type& next_layer() noexcept { return socket_; }
    const socket_type& next_layer() const noexcept { return socket_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    socket_.async_read_some(buffers, std::move(self));
                    return;
                }
                if (!ec && !scan(buffers, n)) {
                    ec = boost::asio::error::message_size;
                    n = 0;
                }
                self.complete(ec, n);
            },
            token, socket_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        const bool more = std::exchange(more_follows_, false);
        return socket_.async_send(buffers, more ? MSG_MORE : 0, std::forward<Token>(token));
    }

    // The next write is followed at once by another: the system holds its bytes back and
    // sends both in one segment, so the peer reads them at one wake-up. Held bytes that are
    // never followed still go out, after the system's short delay.
    void more_follows() { more_follows_ = true; }

private:
    template <class MutableBuffers>
    bool scan(const MutableBuffers& buffers, std::size_t n) {
        return feed_read_bytes(buffers, n,
                               [this](const std::uint8_t* data, std::size_t len) { return limit_.feed(data, len); });
    }

    socket_type socket_;
    FrameLimit limit_{link_max_frame};
    bool more_follows_ = false;
};

// Closing a link closes its socket as the WebSocket layer would close a plain one.
void teardown(boost::beast::role_type role, LinkSocket& socket, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, LinkSocket& socket, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// An upgraded link in the server role, as the link sessions receive it.
using WsStream = boost::beast::websocket::stream<LinkSocket>;

// Why an opening handshake is refused: the status and the plain-text body of the answer.
struct UpgradeRefusal {
    boost::beast::http::status status;
    std::string_view body;
    bool operator==(const UpgradeRefusal&) const = default;
};

// The handshake checks in their order; the first failure wins.
template <class Body, class Fields>
std::optional<UpgradeRefusal> check_upgrade(const boost::beast::http::request<Body, Fields>& req);

// Answers the handshake (101 with the accept value, no subprotocol) with the link settings
// in place. False when the connection broke on the way.
boost::asio::awaitable<bool> accept_link(WsStream& ws, std::string_view key);

// ---- implementation of check_upgrade ----

namespace ws_detail {
std::optional<UpgradeRefusal> check_upgrade_fields(unsigned version, bool is_get,
                                                   std::optional<std::string_view> connection,
                                                   std::optional<std::string_view> upgrade, bool has_key,
                                                   std::optional<std::string_view> ws_version);
}

template <class Body, class Fields>
std::optional<UpgradeRefusal> check_upgrade(const boost::beast::http::request<Body, Fields>& req) {
    namespace http = boost::beast::http;
    auto first = [&](http::field f) -> std::optional<std::string_view> {
        auto it = req.find(f);
        if (it == req.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    };
    return ws_detail::check_upgrade_fields(
        req.version(), req.method() == http::verb::get, first(http::field::connection), first(http::field::upgrade),
        req.find(http::field::sec_websocket_key) != req.end(), first(http::field::sec_websocket_version));
}

}  // namespace hv::net
