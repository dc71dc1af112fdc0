/*
 * Plays the server end of a WebSocket link under a test's control. ScriptedServer::next accepts
 * one connection and returns the upgraded peer, whose background reader moves incoming messages
 * into a channel for next_text. The send methods write what the test dictates, and a failed write
 * is not reported by them. Pings, pongs and the close code are recorded as the reader meets them.
 */
#include "hv/testing/scripted_server.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "hv/async/use_tuple.hpp"

namespace hv::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using async::use_tuple;

}  // namespace

ScriptedPeer::ScriptedPeer(tcp::socket socket) : ws_(std::move(socket)) {
    auto [sender, receiver] = async::push_channel<std::string>();
    texts_in_ = std::move(sender);
    texts_ = std::move(receiver);
}

asio::awaitable<std::optional<std::string>> ScriptedPeer::next_text() {
    auto [ec, text] = co_await texts_.async_receive();
    if (ec) co_return std::nullopt;
    co_return std::move(text);
}

asio::awaitable<void> ScriptedPeer::send_text(std::string text) {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), use_tuple);
}

asio::awaitable<void> ScriptedPeer::send_binary(std::string bytes) {
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(bytes), use_tuple);
}

asio::awaitable<void> ScriptedPeer::send_raw(std::string bytes) {
    // This writes to the TCP socket beneath the WebSocket layer, so no frame header is added: the
    // bytes have to bring their own, or be broken on purpose.
    co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes), use_tuple);
}

asio::awaitable<void> ScriptedPeer::send_ping() { co_await ws_.async_ping({}, use_tuple); }

asio::awaitable<void> ScriptedPeer::send_close() { co_await ws_.async_close(websocket::close_code::normal, use_tuple); }

asio::awaitable<bool> ScriptedPeer::upgrade() {
    auto self = shared_from_this();
    // Beast calls this from within a read, so control frames are counted only while read_all is
    // reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs_;
        if (kind == websocket::frame_type::ping) ++pings_;
    });
    auto [ec] = co_await ws_.async_accept(use_tuple);
    if (ec) co_return false;
    // The reader holds a shared pointer, so the peer lives until its link ends even if the test
    // lets go of it.
    asio::co_spawn(ws_.get_executor(), read_all(self), asio::detached);
    co_return true;
}

asio::awaitable<void> ScriptedPeer::read_all(std::shared_ptr<ScriptedPeer> self) {
    for (;;) {
        // A new buffer for each message keeps one text from running into the next.
        beast::flat_buffer buffer;
        auto [ec, n] = co_await self->ws_.async_read(buffer, use_tuple);
        // Only a close frame brings a code; a connection that is simply cut leaves close_code_ as
        // it was.
        if (ec == boost::beast::websocket::error::closed) self->close_code_ = static_cast<int>(self->ws_.reason().code);
        if (ec) break;
        self->texts_in_.push(beast::buffers_to_string(buffer.data()));
    }
    // gone_ is set before the sender is dropped, so a test that sees the texts end finds it
    // already true.
    self->gone_ = true;
    self->texts_in_ = {};
}

ScriptedServer::ScriptedServer(asio::io_context& io, bool upgrade)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), upgrade_(upgrade) {}

std::string ScriptedServer::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

asio::awaitable<std::shared_ptr<ScriptedPeer>> ScriptedServer::next() {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return nullptr;
    ++accepts_;
    if (!upgrade_) {
        // Destroying the socket would close the connection; held, it leaves the client waiting for
        // a handshake answer. The null result thus also stands for a connection that was accepted
        // and counted.
        held_.push_back(std::move(socket));
        co_return nullptr;
    }
    auto peer = std::make_shared<ScriptedPeer>(std::move(socket));
    if (!co_await peer->upgrade()) co_return nullptr;
    co_return peer;
}

}  // namespace hv::testing
