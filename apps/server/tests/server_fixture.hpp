#pragma once
// What the server's tests share: the real server on a free loopback port with a real SQLite
// file (with the operator link's settings of a test, over a file that can outlive it), and
// plain HTTP and WebSocket clients over real sockets.
#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "hv/server/operator.hpp"
#include "hv/server/routes.hpp"
#include "hv/testing/served_db.hpp"
#include "test_support.hpp"

namespace hv::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using ::hv::testing::ServedDb;
using ::hv::testing::ServerOptions;
using ::hv::testing::TestServer;

struct LinkServerOptions {
    std::filesystem::path db;  // kept after the server stops
    std::vector<proto::IotApi> iot_apis{};
    OperatorSettings settings{};
    std::optional<LinkSession> device{};  // the default kiosk link when none
    std::size_t loops = 2;
};

// The server over `db`, with the operator link's settings given.
class LinkServer : public ServedDb {
public:
    explicit LinkServer(LinkServerOptions options)
        : ServedDb(
              options.db,
              ServerOptions{PeerMode::Direct, options.iot_apis, "127.0.0.1", links_of(options), {}, options.loops}) {}

private:
    static Links links_of(const LinkServerOptions& options) {
        Links links = default_links();
        links.operators = operator_session(options.settings);
        if (options.device) links.device = *options.device;
        return links;
    }
};

// One HTTP/1.1 request on a new connection; the connection closes afterwards.
inline http::response<http::string_body> http_request(
    const tcp::endpoint& to, http::verb method, std::string target,
    const std::vector<std::pair<std::string, std::string>>& headers = {}, bool head = false) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(to);
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.insert(k, v);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    http::read(socket, buffer, parser);
    return parser.release();
}

// Waits until the server ends the connection; what it sent before. The wait's limit only
// guards against a hang.
inline std::string until_closed(tcp::socket& socket) {
    std::string got;
    for (;;) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 20'000) <= 0) throw std::runtime_error("the server kept the connection open");
        char buf[4096];
        boost::system::error_code ec;
        std::size_t n = socket.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) return got;
    }
}

// The headers of a correct opening handshake.
inline std::vector<std::pair<std::string, std::string>> upgrade_headers() {
    return {{"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {"Sec-WebSocket-Version", "13"}};
}

// A WebSocket client connected to `target`.
struct WsClient {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    websocket::response_type response;

    WsClient(const tcp::endpoint& to, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        ws.next_layer().connect(to);
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [k, v] : headers) req.insert(k, v);
        }));
        ws.handshake(response, "127.0.0.1", target);
    }

    std::string read_text() {
        beast::flat_buffer b;
        ws.read(b);
        return beast::buffers_to_string(b.data());
    }
};

}  // namespace hv::server::testing
