// The server side: the opening-handshake checks in their order, and a link accepted by it
// talking with the client half over a real socket.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/net/client.hpp"
#include "hv/net/server.hpp"
#include "hv/testing/run.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace hv::net;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using hv::async::use_tuple;

// Each case starts from the defaults, a request that passes, and changes some of them. Several
// refused cases have more than one fault, and the answer must name the earlier check, which pins
// the order: method, Connection, Upgrade, key, version. "no key", for instance, also asks for
// version 8 but is answered for the key.
TEST(UpgradeCheckTest, TheFirstFailingCheckAnswers) {
    struct Case {
        const char* name;
        // Beast's form, major times ten plus minor: 11 is HTTP/1.1, 20 is HTTP/2.
        unsigned version = 11;
        http::verb method = http::verb::get;
        std::optional<std::string> connection = "Upgrade";
        std::optional<std::string> upgrade = "websocket";
        bool key = true;
        std::optional<std::string> ws_version = "13";
        // Empty means the request is accepted.
        std::optional<UpgradeRefusal> want{};
    } cases[] = {
        {.name = "good"},
        {.name = "loose but good", .version = 10, .connection = "keep-alive, UPGRADE", .upgrade = "WebSocket"},
        {.name = "HTTP/2",
         .version = 20,
         .method = http::verb::post,
         .key = false,
         .want = UpgradeRefusal{http::status::method_not_allowed, "Request method must be `CONNECT`"}},
        {.name = "POST",
         .method = http::verb::post,
         .connection = std::nullopt,
         .want = UpgradeRefusal{http::status::method_not_allowed, "Request method must be `GET`"}},
        {.name = "no connection",
         .connection = std::nullopt,
         .upgrade = std::nullopt,
         .want = UpgradeRefusal{http::status::bad_request, "Connection header did not include 'upgrade'"}},
        {.name = "upgrade list",
         .upgrade = "websocket, h2c",
         .key = false,
         .want = UpgradeRefusal{http::status::bad_request, "`Upgrade` header did not include 'websocket'"}},
        {.name = "no key",
         .key = false,
         .ws_version = "8",
         .want = UpgradeRefusal{http::status::bad_request, "`Sec-WebSocket-Key` header missing"}},
        {.name = "version 8",
         .ws_version = "8",
         .want = UpgradeRefusal{http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"}},
        {.name = "no version",
         .ws_version = std::nullopt,
         .want = UpgradeRefusal{http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::request<http::empty_body> req{c.method, "/v1/device", c.version};
        // A nullopt leaves the header out altogether, which is not the same as sending it empty.
        if (c.connection) req.set(http::field::connection, *c.connection);
        if (c.upgrade) req.set(http::field::upgrade, *c.upgrade);
        if (c.key) req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        if (c.ws_version) req.set(http::field::sec_websocket_version, *c.ws_version);
        EXPECT_EQ(check_upgrade(req), c.want);
    }
}

// Reads the request on the bare socket, as the server's routes do, then hands the socket to
// the link; echoes until the link ends and reports how it ended.
asio::awaitable<void> serve_one(tcp::acceptor& acceptor, std::optional<error_code>& ended) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    // Stays behind when the socket moves on. Nothing is lost with it, since a client sends no
    // frames before it has the answer to its upgrade.
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    if (auto [rec, n] = co_await http::async_read(socket, buffer, req, use_tuple); rec) co_return;
    // A value here is a refusal. Like the other early returns it leaves `ended` empty, so a link
    // that never opened cannot pass for one that closed.
    if (check_upgrade(req)) co_return;
    WsStream ws(LinkSocket(std::move(socket)));
    std::string key(req[http::field::sec_websocket_key]);
    if (!co_await accept_link(ws, key)) co_return;
    for (;;) {
        // A new buffer for each message, as a read appends and the echo would otherwise repeat
        // earlier text.
        beast::flat_buffer in;
        auto [rec, n] = co_await ws.async_read(in, use_tuple);
        if (rec) {
            // An orderly close ends the read with an error code too, `websocket::error::closed`.
            ended = rec;
            co_return;
        }
        ws.text(true);
        co_await ws.async_write(in.data(), use_tuple);
    }
}

// What the client saw. After a failed connect only `error` is filled, and `closed` keeps its
// default, which reads as success, so `error` has to be checked as well.
struct Talk {
    std::string error;
    std::string echoed;
    error_code closed;
};

// Takes the URL by value so that the coroutine owns it across its waits.
asio::awaitable<Talk> talk(std::string url) {
    auto ws = co_await connect(std::move(url));
    if (!ws) co_return Talk{ws.error().text(), {}, {}};
    ws->text(true);
    // The temporary string lives until the whole co_await expression is done, so the buffer stays
    // valid during the write.
    co_await ws->async_write(asio::buffer(std::string("through both halves")), use_tuple);
    beast::flat_buffer in;
    co_await ws->async_read(in, use_tuple);
    // Sends the close frame and waits for the peer's, which the server's pending read answers.
    auto [ec] = co_await ws->async_close(websocket::close_code::normal, use_tuple);
    co_return Talk{{}, beast::buffers_to_string(in.data()), ec};
}

TEST(ServerLinkTest, TheClientHalfTalksWithAnAcceptedLink) {
    asio::io_context io;
    // Port 0 lets the system pick a free one, which the URL below reads back.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<error_code> ended;
    // The coroutine holds references to `acceptor` and `ended`, so both must outlive it.
    asio::co_spawn(io, serve_one(acceptor, ended), asio::detached);
    auto result =
        hv::testing::run_task(io, talk(fmt::format("ws://127.0.0.1:{}/v1/operator", acceptor.local_endpoint().port())));
    // The client can finish before the server's last read has reported, so the loop runs on until
    // it has. A zero means no handler ran within 20 seconds or no work is left.
    while (!ended)
        if (io.run_one_for(std::chrono::seconds(20)) == 0) throw std::runtime_error("the test's loop stalled");
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.echoed, "through both halves");
    EXPECT_FALSE(result.closed);
    EXPECT_EQ(*ended, websocket::error::closed);
}

}  // namespace
