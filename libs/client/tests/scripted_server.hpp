#pragma once
// A WebSocket server on 127.0.0.1 that a test scripts frame by frame, for what a real server
// never shows: an upgrade that never comes, pings between silences, stray answers, refusals at
// chosen moments. And a TLS front that terminates TLS with a test certificate and passes the
// bytes on to a plain server, as the reverse proxy before a real server does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/crypto/tls.hpp"

namespace hv::testing {

namespace scripted_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using async::use_tuple;
}  // namespace scripted_detail

// Runs the loop until `done()` holds; the limit only guards against a hang.
template <class Pred>
void run_until(boost::asio::io_context& io, Pred&& done) {
    io.restart();
    while (!done())
        if (io.run_one_for(std::chrono::seconds(20)) == 0) throw std::runtime_error("the test's loop stalled");
}

// A task started on the loop, its value kept once it ends.
template <class T>
class Started {
public:
    Started(boost::asio::io_context& io, boost::asio::awaitable<T> task) : out_(std::make_shared<Out>()) {
        boost::asio::co_spawn(io, wrap(std::move(task), out_), boost::asio::detached);
    }
    bool done() const { return out_->value.has_value() || out_->failure; }
    T& value() {
        if (out_->failure) std::rethrow_exception(out_->failure);
        return *out_->value;
    }

private:
    struct Out {
        std::optional<T> value;
        std::exception_ptr failure;
    };
    static boost::asio::awaitable<void> wrap(boost::asio::awaitable<T> task, std::shared_ptr<Out> out) {
        try {
            out->value.emplace(co_await std::move(task));
        } catch (...) {
            out->failure = std::current_exception();
        }
    }
    std::shared_ptr<Out> out_;
};

// One upgraded connection of the scripted server. Everything the client sends is read all the
// time, so pings and closes are answered and pongs counted while the script waits.
class ScriptedPeer : public std::enable_shared_from_this<ScriptedPeer> {
public:
    explicit ScriptedPeer(scripted_detail::tcp::socket socket) : ws_(std::move(socket)) {
        auto [sender, receiver] = async::push_channel<std::string>();
        texts_in_ = std::move(sender);
        texts_ = std::move(receiver);
    }

    // The next text the client sent; none once the client has gone.
    boost::asio::awaitable<std::optional<std::string>> next_text() {
        auto [ec, text] = co_await texts_.async_receive();
        co_return ec ? std::nullopt : std::move(text);
    }
    boost::asio::awaitable<void> send_text(std::string text) {
        ws_.text(true);
        co_await ws_.async_write(boost::asio::buffer(text), scripted_detail::use_tuple);
    }
    boost::asio::awaitable<void> send_binary(std::string bytes) {
        ws_.binary(true);
        co_await ws_.async_write(boost::asio::buffer(bytes), scripted_detail::use_tuple);
    }
    boost::asio::awaitable<void> send_ping() {
        co_await ws_.async_ping({}, scripted_detail::use_tuple);
    }
    boost::asio::awaitable<void> send_close() {
        co_await ws_.async_close(scripted_detail::websocket::close_code::normal, scripted_detail::use_tuple);
    }
    int pongs() const { return pongs_; }
    bool client_gone() const { return gone_; }

private:
    friend class ScriptedServer;
    boost::asio::awaitable<bool> upgrade() {
        auto self = shared_from_this();
        ws_.control_callback([this](scripted_detail::websocket::frame_type kind, boost::beast::string_view) {
            if (kind == scripted_detail::websocket::frame_type::pong) ++pongs_;
        });
        auto [ec] = co_await ws_.async_accept(scripted_detail::use_tuple);
        if (ec) co_return false;
        boost::asio::co_spawn(ws_.get_executor(), read_all(self), boost::asio::detached);
        co_return true;
    }
    static boost::asio::awaitable<void> read_all(std::shared_ptr<ScriptedPeer> self) {
        for (;;) {
            scripted_detail::beast::flat_buffer buffer;
            auto [ec, n] = co_await self->ws_.async_read(buffer, scripted_detail::use_tuple);
            if (ec) break;
            self->texts_in_.push(scripted_detail::beast::buffers_to_string(buffer.data()));
        }
        self->gone_ = true;
        self->texts_in_ = {};
    }

    scripted_detail::websocket::stream<scripted_detail::tcp::socket> ws_;
    async::PushSender<std::string> texts_in_;
    async::PushReceiver<std::string> texts_;
    int pongs_ = 0;
    bool gone_ = false;
};

// Accepts on a free port of 127.0.0.1. Told not to upgrade, it holds each TCP connection
// without a word.
class ScriptedServer {
public:
    explicit ScriptedServer(boost::asio::io_context& io, bool upgrade = true)
        : acceptor_(io, scripted_detail::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          upgrade_(upgrade) {}

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
    scripted_detail::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    int accepts() const { return accepts_; }

    // The next connection, upgraded; none when it was not, or when the upgrade failed.
    boost::asio::awaitable<std::shared_ptr<ScriptedPeer>> next() {
        auto [ec, socket] = co_await acceptor_.async_accept(scripted_detail::use_tuple);
        if (ec) co_return nullptr;
        ++accepts_;
        if (!upgrade_) {
            held_.push_back(std::move(socket));
            co_return nullptr;
        }
        auto peer = std::make_shared<ScriptedPeer>(std::move(socket));
        if (!co_await peer->upgrade()) co_return nullptr;
        co_return peer;
    }

private:
    scripted_detail::tcp::acceptor acceptor_;
    bool upgrade_;
    int accepts_ = 0;
    std::vector<scripted_detail::tcp::socket> held_;
};

// Terminates TLS on a free port of 127.0.0.1 and passes the bytes of each connection on to
// `backend` over plain TCP, both ways.
class TlsFront {
public:
    TlsFront(boost::asio::io_context& io, scripted_detail::tcp::endpoint backend, crypto::TlsContext tls)
        : acceptor_(io, scripted_detail::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        boost::asio::co_spawn(io, serve(acceptor_, backend, std::move(tls)), boost::asio::detached);
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    using Tls = std::shared_ptr<crypto::TlsStream>;
    using Plain = std::shared_ptr<scripted_detail::tcp::socket>;

    static boost::asio::awaitable<void> serve(scripted_detail::tcp::acceptor& acceptor,
                                              scripted_detail::tcp::endpoint backend, crypto::TlsContext tls) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(scripted_detail::use_tuple);
            if (ec) co_return;
            boost::asio::co_spawn(acceptor.get_executor(), relay(std::move(socket), backend, tls),
                                  boost::asio::detached);
        }
    }
    static boost::asio::awaitable<void> relay(scripted_detail::tcp::socket socket,
                                              scripted_detail::tcp::endpoint backend, crypto::TlsContext tls) {
        auto front = std::make_shared<crypto::TlsStream>(std::move(socket), tls);
        if (auto [ec] = co_await front->async_handshake(scripted_detail::use_tuple); ec) co_return;
        auto back = std::make_shared<scripted_detail::tcp::socket>(front->socket().get_executor());
        if (auto [ec] = co_await back->async_connect(backend, scripted_detail::use_tuple); ec) co_return;
        boost::asio::co_spawn(back->get_executor(), front_to_back(front, back), boost::asio::detached);
        co_await back_to_front(front, back);
    }
    static void end(const Tls& front, const Plain& back) {
        boost::system::error_code ignored;
        front->socket().close(ignored);
        back->close(ignored);
    }
    static boost::asio::awaitable<void> front_to_back(Tls front, Plain back) {
        char buf[16 * 1024];
        for (;;) {
            auto [ec, n] = co_await front->async_read_some(boost::asio::buffer(buf), scripted_detail::use_tuple);
            if (ec) break;
            auto [wec, w] = co_await boost::asio::async_write(*back, boost::asio::buffer(buf, n), scripted_detail::use_tuple);
            if (wec) break;
        }
        end(front, back);
    }
    static boost::asio::awaitable<void> back_to_front(Tls front, Plain back) {
        char buf[16 * 1024];
        for (;;) {
            auto [ec, n] = co_await back->async_read_some(boost::asio::buffer(buf), scripted_detail::use_tuple);
            if (ec) break;
            // TLS writes what it can of one buffer at a time.
            std::size_t sent = 0;
            while (sent < n) {
                auto [wec, w] = co_await front->async_write_some(boost::asio::buffer(buf + sent, n - sent),
                                                                 scripted_detail::use_tuple);
                if (wec) {
                    end(front, back);
                    co_return;
                }
                sent += w;
            }
        }
        end(front, back);
    }

    scripted_detail::tcp::acceptor acceptor_;
};

}  // namespace hv::testing
