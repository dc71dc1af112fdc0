#pragma once
// The server side of both links: the opening-handshake checks with their exact refusals,
// and the link stream itself. The stream keeps the link limits: messages up to 64 MiB,
// frames up to 16 MiB, unmasked client frames refused, no subprotocol. Pings and closes are
// answered by the stream during reads.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "hv/net/frame_limit.hpp"
#include "hv/net/link_socket.hpp"

namespace hv::net {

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
