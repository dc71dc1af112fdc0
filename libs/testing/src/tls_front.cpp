/*
 * Puts TLS in front of a plain TCP backend: it listens on a loopback port, completes a TLS
 * handshake with each client, opens a backend connection for that client and copies bytes both
 * ways. Each accepted connection gets a relay coroutine of its own, which runs one direction
 * itself and spawns the other. The two directions share both streams through shared pointers, so
 * the streams live until the later one ends.
 */
#include "hv/testing/tls_front.hpp"

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "hv/async/use_tuple.hpp"

namespace hv::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using async::use_tuple;
using Front = std::shared_ptr<crypto::TlsStream>;
using Back = std::shared_ptr<tcp::socket>;

// Closing both sockets makes the read still pending in the other direction fail, so that loop ends
// too.
void end(const Front& front, const Back& back) {
    boost::system::error_code ignored;
    front->socket().close(ignored);
    back->close(ignored);
}

asio::awaitable<void> front_to_back(Front front, Back back) {
    char buf[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await front->async_read_some(asio::buffer(buf), use_tuple);
        if (ec) break;
        auto [wec, w] = co_await asio::async_write(*back, asio::buffer(buf, n), use_tuple);
        if (wec) break;
    }
    end(front, back);
}

asio::awaitable<void> back_to_front(Front front, Back back) {
    char buf[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await back->async_read_some(asio::buffer(buf), use_tuple);
        if (ec) break;
        // TLS takes what it can of one buffer at a time.
        for (std::size_t sent = 0; sent < n;) {
            auto [wec, w] = co_await front->async_write_some(asio::buffer(buf + sent, n - sent), use_tuple);
            if (wec) {
                end(front, back);
                co_return;
            }
            sent += w;
        }
    }
    end(front, back);
}

asio::awaitable<void> relay(tcp::socket socket, tcp::endpoint backend, crypto::TlsContext tls) {
    auto front = std::make_shared<crypto::TlsStream>(std::move(socket), tls);
    if (auto [ec] = co_await front->async_handshake(use_tuple); ec) co_return;
    auto back = std::make_shared<tcp::socket>(front->socket().get_executor());
    // The backend is tried after the handshake, so a client whose backend refuses sees a finished
    // handshake and then a closed connection.
    if (auto [ec] = co_await back->async_connect(backend, use_tuple); ec) co_return;
    asio::co_spawn(back->get_executor(), front_to_back(front, back), asio::detached);
    co_await back_to_front(front, back);
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, tcp::endpoint backend, crypto::TlsContext tls) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), relay(std::move(socket), backend, tls), asio::detached);
    }
}

}  // namespace

// Port 0 lets the system pick a free port, so several fronts can run at once.
TlsFront::TlsFront(asio::io_context& io, tcp::endpoint backend, crypto::TlsContext tls)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(acceptor_, backend, std::move(tls)), asio::detached);
}

}  // namespace hv::testing
