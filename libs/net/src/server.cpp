#include "hv/net/server.hpp"

#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream_base.hpp>

namespace hv::net {
namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

bool contains_lowered(std::string_view text, std::string_view needle) {
    std::string lowered(text);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered.find(needle) != std::string::npos;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

namespace ws_detail {

std::optional<UpgradeRefusal> check_upgrade_fields(unsigned version, bool is_get,
                                                   std::optional<std::string_view> connection,
                                                   std::optional<std::string_view> upgrade, bool has_key,
                                                   std::optional<std::string_view> ws_version) {
    if (version > 11) return UpgradeRefusal{http::status::method_not_allowed, "Request method must be `CONNECT`"};
    if (!is_get) return UpgradeRefusal{http::status::method_not_allowed, "Request method must be `GET`"};
    if (!connection || !contains_lowered(*connection, "upgrade"))
        return UpgradeRefusal{http::status::bad_request, "Connection header did not include 'upgrade'"};
    if (!upgrade || !equals_ignoring_ascii_case(*upgrade, "websocket"))
        return UpgradeRefusal{http::status::bad_request, "`Upgrade` header did not include 'websocket'"};
    if (!has_key) return UpgradeRefusal{http::status::bad_request, "`Sec-WebSocket-Key` header missing"};
    if (!ws_version || *ws_version != "13")
        return UpgradeRefusal{http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"};
    return std::nullopt;
}

}  // namespace ws_detail

boost::asio::awaitable<bool> accept_link(WsStream& ws, std::string_view key) {
    ws.read_message_max(link_max_message);
    // A message goes out as one frame: split into the layer's 4 KB frames, a fleet answer of
    // megabytes took a write per frame here and a read per frame at the operator's end.
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        // The layer would otherwise name itself and its version here.
        res.set(http::field::server, "hv-server");
    }));
    // The checks above are the ones that count. The layer's own accept is stricter in places
    // (HTTP/1.1 only, a Host header, token lists), so it gets a request reduced to what it
    // needs to compute the answer.
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "hv-server");
    req.set(http::field::connection, "upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
    boost::system::error_code ec;
    co_await ws.async_accept(req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !ec;
}

}  // namespace hv::net
