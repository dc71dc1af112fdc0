#pragma once
// What the server's tests share: a temporary folder, the real server on a free loopback port
// with a real SQLite file, plain HTTP and WebSocket clients over real sockets, and a runner
// for the hv-server program itself.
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

#include "hv/server/routes.hpp"

namespace hv::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hv-server-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ServerOptions {
    PeerMode peers = PeerMode::Direct;
    std::vector<proto::IotApi> iot_apis{};
    std::string listen = "127.0.0.1";
    std::optional<Links> links{};  // the real sessions when none
    HttpSettings http{};
};

// The server as start-up builds it over the database file `db` (which outlives it, so a
// restart opens the same file), serving on a free port of a loopback address.
class ServedDb {
public:
    ServedDb(const std::filesystem::path& db, ServerOptions options) {
        auto store = open_store(db);
        if (!store) throw std::runtime_error(store.error().text());
        auto state = build_server_state(std::move(*store), options.iot_apis, options.peers);
        if (!state) throw std::runtime_error(state.error().text());
        state_ = *state;
        auto router = options.links ? build_router(state_, *options.links) : build_router(state_);
        tcp::endpoint ep(asio::ip::make_address(options.listen), 0);
        auto server = HttpServer::bind(pool_, ep, std::move(router), options.http);
        if (!server) throw std::runtime_error(server.error().text());
        server_ = *server;
        asio::co_spawn(pool_.first(), server_->run(),
                       [this](std::exception_ptr, Status s) { done_.set_value(std::move(s)); });
        pool_.start();
    }
    ~ServedDb() {
        stop();
        pool_.stop();
        pool_.join();
    }
    ServedDb(const ServedDb&) = delete;
    ServedDb& operator=(const ServedDb&) = delete;

    unsigned short port() const { return server_->local_endpoint().port(); }
    tcp::endpoint endpoint() const { return server_->local_endpoint(); }
    ServerState& state() const { return *state_; }
    HttpServer& http() { return *server_; }

    // Shuts down and waits until serving has ended.
    Status stop() {
        if (!stopped_) {
            server_->shutdown();
            stopped_ = done_.get_future().get();
        }
        return *stopped_;
    }

private:
    async::IoPool pool_{2};  // two loops: links of one test may live on different threads
    std::shared_ptr<ServerState> state_;
    std::shared_ptr<HttpServer> server_;
    std::promise<Status> done_;
    std::optional<Status> stopped_;
};

// A served database in a folder of its own, gone with the server.
struct OwnDir {
    TempDir dir_;
};

class TestServer : private OwnDir, public ServedDb {
public:
    explicit TestServer(ServerOptions options = {})
        : ServedDb(dir_.path() / "data" / "control.db", std::move(options)) {}
};

// One HTTP/1.1 request on a new connection; the connection closes afterwards.
inline http::response<http::string_body> http_request(const tcp::endpoint& to, http::verb method,
                                                      std::string target,
                                                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                                                      bool head = false) {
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
