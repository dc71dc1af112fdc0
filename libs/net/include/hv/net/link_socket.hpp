#pragma once
// The one socket both ends of a link stand on: TCP, or TLS over TCP, with the frame limit on what
// arrives, and a server's own gathered write of a text frame.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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
#include <boost/beast/websocket/teardown.hpp>

#include "hv/crypto/tls.hpp"
#include "hv/error.hpp"
#include "hv/net/frame_limit.hpp"

namespace hv::net {

// A final text frame as a server writes it (unmasked, its length in the shortest form), its
// payload in pieces that stay where they lie until the frame has gone out, and how much of it
// has. Not movable: what it sends points into it.
class TextFrame {
public:
    // The pieces are not copied: they must outlive the sending.
    explicit TextFrame(std::span<const std::string_view> pieces);
    // One text, held by the frame.
    explicit TextFrame(std::string text);
    TextFrame(const TextFrame&) = delete;
    TextFrame& operator=(const TextFrame&) = delete;

    bool sent() const { return at_ == parts_.size(); }

private:
    friend class LinkSocket;
    friend class OffLoopWriter;
    void add_head(std::size_t payload_size);
    std::span<::iovec> rest() { return std::span(parts_).subspan(at_); }
    // Past the parts `n` more bytes cover whole, and into the one they cover in part.
    void advance(std::size_t n);

    std::array<std::uint8_t, 10> head_{};
    std::string text_;
    std::vector<::iovec> parts_;  // the header, then each non-empty piece
    std::size_t at_ = 0;          // the first part not yet sent whole
};

// Lets another thread start a frame on a server's link while the link's own task waits and
// nothing else writes on it, so the frame does not wait for the link's loop to wake. Each write
// is one call that never blocks; what the socket does not take then, the task sends with
// `LinkSocket::async_write_text`. Shut by the socket before it closes, so no write reaches a
// descriptor the system has given out again.
class OffLoopWriter {
public:
    // As much of `frame` as the socket takes at once; false when the link is broken or shut.
    bool write_now(TextFrame& frame);
    // No write starts after this.
    void shut();

private:
    friend class LinkSocket;
    explicit OffLoopWriter(int fd) : fd_(fd) {}
    std::mutex mu_;
    int fd_;
};

// The TCP socket of a link (beneath TLS when the link asked for it), with the frame limit on its
// incoming side.
class LinkSocket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using next_layer_type = socket_type;

    // A socket whose opening handshake is over (a server's, whose HTTP layer read the request):
    // frames come from the first byte.
    explicit LinkSocket(socket_type socket, std::uint64_t max_frame = link_max_frame)
        : transport_(std::move(socket)), limit_(max_frame), head_matched_(4) {}
    // A socket the opening handshake is still to run on (a client's): its HTTP head comes
    // through here before the frames.
    static LinkSocket before_handshake(socket_type socket, std::uint64_t max_frame) {
        return LinkSocket(Transport(std::move(socket)), max_frame);
    }
    static LinkSocket before_handshake(crypto::TlsStream tls, std::uint64_t max_frame) {
        return LinkSocket(Transport(std::move(tls)), max_frame);
    }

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
                const bool more = std::exchange(more_follows_, false);
                if (auto* t = tls())
                    t->async_write_some(gather(b), std::move(handler));
                else
                    std::get<socket_type>(transport_).async_send(b, more ? MSG_MORE : 0, std::move(handler));
            },
            token, buffers);
    }

    // The next write over TCP is followed at once by another: the system holds its bytes back
    // and sends both in one segment, so the peer reads them at one wake-up. Held bytes that are
    // never followed still go out, after the system's short delay.
    void more_follows() { more_follows_ = true; }

    // `frame` past what of it has gone out, header and pieces handed to the system together in
    // as few calls as it takes them. A server's frame, over TCP; nothing else may write on the
    // link meanwhile, the WebSocket layer included (it writes only to answer a ping or a close
    // during a read). `frame` is used up; taken by reference (g++ 12 rule:
    // hv/async/named_arguments.hpp).
    boost::asio::awaitable<Status> async_write_text(TextFrame& frame);

    // The writer another thread may use on this link until the socket closes; one per socket.
    std::shared_ptr<OffLoopWriter> off_loop_writer();
    // Called as the socket is about to close: no write from another thread starts after this.
    void closing() { writer_.shut(); }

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
    using Transport = std::variant<socket_type, crypto::TlsStream>;
    LinkSocket(Transport transport, std::uint64_t max_frame) : transport_(std::move(transport)), limit_(max_frame) {}

    // The off-loop writer, shut before the socket it writes on closes: as the socket is
    // destroyed (declared after the transport, so it goes first) or replaced.
    struct WriterSlot {
        std::shared_ptr<OffLoopWriter> writer;
        WriterSlot() = default;
        WriterSlot(WriterSlot&&) noexcept = default;
        WriterSlot& operator=(WriterSlot&& other) noexcept {
            if (this != &other) {
                shut();
                writer = std::move(other.writer);
            }
            return *this;
        }
        ~WriterSlot() { shut(); }
        void shut() {
            if (writer) writer->shut();
        }
    };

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

    // Before the handshake its HTTP head comes through here as well; frames begin after its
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

    Transport transport_;
    FrameLimit limit_;
    std::function<void()> frame_begun_;
    int head_matched_ = 0;               // how much of the head's closing "\r\n\r\n" has been seen
    std::vector<unsigned char> gather_;  // one write at a time, so one buffer serves them all
    bool more_follows_ = false;
    WriterSlot writer_;
};

// Closing a link closes its socket as the WebSocket layer would close a plain one; over TLS the
// close notice goes first. A blocking close, which no link makes, sends no close notice.
void teardown(boost::beast::role_type role, LinkSocket& socket, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, LinkSocket& socket, Handler&& handler) {
    socket.closing();
    if (socket.tls())
        socket.async_close_tls(std::forward<Handler>(handler));
    else
        boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace hv::net
