#pragma once
// The client half of both links: one operation that turns a ws:// or wss:// address into an
// open WebSocket (name resolution, TCP, TLS, opening handshake) within one deadline, and the
// stream it returns. Reads answer pings and closes by themselves; `async_ping` and
// `async_close` send them. Every wait reads as
//     auto [ec, n] = co_await ws.async_read(buffer, hv::async::use_tuple);
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "hv/async/clock.hpp"
#include "hv/crypto/tls.hpp"
#include "hv/error.hpp"
#include "hv/net/frame_limit.hpp"

namespace hv::net {

// What a client link runs on: TCP, or TLS over TCP, with the frame limit on what arrives.
class ClientSocket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;

    ClientSocket(socket_type socket, std::uint64_t max_frame) : transport_(std::move(socket)), limit_(max_frame) {}
    ClientSocket(crypto::TlsStream tls, std::uint64_t max_frame) : transport_(std::move(tls)), limit_(max_frame) {}

    executor_type get_executor() noexcept { return next_layer().get_executor(); }
    // The TCP socket, beneath TLS when there is TLS: closing it ends every pending operation.
    socket_type& next_layer() noexcept {
        if (auto* tls = std::get_if<crypto::TlsStream>(&transport_)) return tls->socket();
        return std::get<socket_type>(transport_);
    }
    crypto::TlsStream* tls() noexcept { return std::get_if<crypto::TlsStream>(&transport_); }
    // The incoming frames as their headers and lengths tell them.
    const FrameLimit& frames() const noexcept { return limit_; }
    // Called on the reading executor each time the first byte of a frame arrives.
    void on_frame_begun(std::function<void()> begun) { frame_begun_ = std::move(begun); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    if (auto* t = tls())
                        t->async_read_some(first_piece(buffers), std::move(self));
                    else
                        std::get<socket_type>(transport_).async_read_some(buffers, std::move(self));
                    return;
                }
                if (!ec && !scan(buffers, n)) {
                    ec = boost::asio::error::message_size;
                    n = 0;
                }
                self.complete(ec, n);
            },
            token, next_layer());
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                if (auto* t = tls())
                    t->async_write_some(gather(b), std::move(handler));
                else
                    std::get<socket_type>(transport_).async_write_some(b, std::move(handler));
            },
            token, buffers);
    }

    // Ends TLS with its close notice, then closes the socket.
    template <class Token>
    auto async_close_tls(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            [this, started = false](auto& self, boost::system::error_code ec = {}) mutable {
                if (!started) {
                    started = true;
                    tls()->async_shutdown(std::move(self));
                    return;
                }
                // However TLS ended, the link ends here; the error that ended it is the one
                // its user should see, not the close notice's fate.
                next_layer().close(ec);
                self.complete({});
            },
            token, next_layer());
    }

private:
    template <class Buffers>
    static auto first_piece(const Buffers& buffers) {
        using piece = std::conditional_t<boost::asio::is_mutable_buffer_sequence<Buffers>::value,
                                         boost::asio::mutable_buffer, boost::asio::const_buffer>;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            piece b(*it);
            if (b.size() > 0) return b;
        }
        return piece();
    }

    // TLS writes one buffer at a time, so a frame header would travel in a record of its own:
    // small pieces are copied into one, up to a record's size.
    template <class ConstBuffers>
    boost::asio::const_buffer gather(const ConstBuffers& buffers) {
        constexpr std::size_t record = 16 * 1024;
        boost::asio::const_buffer first = first_piece(buffers);
        std::size_t total = std::min(boost::asio::buffer_size(buffers), record);
        if (first.size() >= total) return first;
        gather_.resize(total);
        boost::asio::buffer_copy(boost::asio::buffer(gather_), buffers);
        return boost::asio::buffer(gather_);
    }

    template <class MutableBuffers>
    bool scan(const MutableBuffers& buffers, std::size_t n) {
        return feed_read_bytes(buffers, n,
                               [this](const std::uint8_t* data, std::size_t len) { return feed(data, len); });
    }

    // The opening handshake's HTTP head comes through here as well; frames begin after its
    // blank line, possibly within the same read.
    bool feed(const std::uint8_t* data, std::size_t n) {
        constexpr char blank_line[] = "\r\n\r\n";
        for (; head_matched_ < 4 && n > 0; ++data, --n)
            head_matched_ = *data == blank_line[head_matched_] ? head_matched_ + 1 : *data == '\r' ? 1 : 0;
        if (n == 0) return true;
        const std::uint64_t before = limit_.frames_begun();
        const bool ok = limit_.feed(data, n);
        if (ok && limit_.frames_begun() != before && frame_begun_) frame_begun_();
        return ok;
    }

    std::variant<socket_type, crypto::TlsStream> transport_;
    FrameLimit limit_;
    std::function<void()> frame_begun_;
    int head_matched_ = 0;               // how much of the head's closing "\r\n\r\n" has been seen
    std::vector<unsigned char> gather_;  // one write at a time, so one buffer serves them all
};

template <class Handler>
void async_teardown(boost::beast::role_type role, ClientSocket& socket, Handler&& handler) {
    if (socket.tls())
        socket.async_close_tls(std::forward<Handler>(handler));
    else
        boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// An open client link. No compression is offered, so none is compiled in.
using ClientStream = boost::beast::websocket::stream<ClientSocket, false>;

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
