#include "hv/net/link_socket.hpp"

#include <cassert>
#include <cerrno>
#include <climits>

#include <boost/beast/websocket/teardown.hpp>

#include "hv/async/use_tuple.hpp"

namespace hv::net {
namespace {

// One `sendmsg` of `parts` that never blocks: the bytes the socket took, 0 when it had no room.
Result<std::size_t> send_now(int fd, std::span<::iovec> parts) {
    ::msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = std::min<std::size_t>(parts.size(), IOV_MAX);
    for (;;) {
        const ::ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return 0;
        return fail(boost::system::error_code(error, boost::system::system_category()).message());
    }
}

}  // namespace

TextFrame::TextFrame(std::span<const std::string_view> pieces) {
    std::size_t size = 0;
    for (const auto piece : pieces) size += piece.size();
    parts_.reserve(pieces.size() + 1);
    add_head(size);
    for (const auto piece : pieces)
        if (!piece.empty()) parts_.push_back({const_cast<char*>(piece.data()), piece.size()});
}

TextFrame::TextFrame(std::string text) : text_(std::move(text)) {
    parts_.reserve(2);
    add_head(text_.size());
    if (!text_.empty()) parts_.push_back({text_.data(), text_.size()});
}

void TextFrame::add_head(std::size_t size) {
    head_[0] = 0x81;  // the final frame, text
    std::size_t head_size = 2;
    if (size < 126) {
        head_[1] = static_cast<std::uint8_t>(size);
    } else if (size <= 0xffff) {
        head_[1] = 126;
        head_[2] = static_cast<std::uint8_t>(size >> 8);
        head_[3] = static_cast<std::uint8_t>(size);
        head_size = 4;
    } else {
        head_[1] = 127;
        for (int i = 0; i < 8; ++i) head_[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
        head_size = 10;
    }
    parts_.push_back({head_.data(), head_size});
}

void TextFrame::advance(std::size_t n) {
    while (n > 0) {
        ::iovec& part = parts_[at_];
        if (n < part.iov_len) {
            part.iov_base = static_cast<char*>(part.iov_base) + n;
            part.iov_len -= n;
            return;
        }
        n -= part.iov_len;
        ++at_;
    }
}

bool OffLoopWriter::write_now(TextFrame& frame) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return false;
    auto took = send_now(fd_, frame.rest());
    if (!took) return false;
    frame.advance(*took);
    return true;
}

void OffLoopWriter::shut() {
    std::lock_guard lock(mu_);
    fd_ = -1;
}

// Asio's own write hands the system at most 64 KiB and 64 buffers a call and waits a turn on
// the loop between calls: a fleet answer of 2 MiB went out in some forty turns. The WebSocket
// layer's write walks a long buffer sequence again on every partial write, which cost more than
// copying the pieces would. Here the system takes what it can each call and the loop is asked
// only when the socket is full.
boost::asio::awaitable<Status> LinkSocket::async_write_text(TextFrame& frame) {
    assert(!tls());
    socket_type& socket = next_layer();
    while (!frame.sent()) {
        HV_CO_TRY(took, send_now(socket.native_handle(), frame.rest()));
        if (*took == 0) {
            auto [waited] = co_await socket.async_wait(socket_type::wait_write, async::use_tuple);
            if (waited) co_return fail(waited.message());
        }
        frame.advance(*took);
    }
    co_return Status{};
}

std::shared_ptr<OffLoopWriter> LinkSocket::off_loop_writer() {
    if (!writer_.writer) writer_.writer.reset(new OffLoopWriter(next_layer().native_handle()));
    return writer_.writer;
}

void teardown(boost::beast::role_type role, LinkSocket& socket, boost::system::error_code& ec) {
    socket.closing();
    boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

}  // namespace hv::net
