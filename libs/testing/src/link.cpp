/*
 * Wraps one client WebSocket with two ways to write: a caller can await write, or hand frames to
 * send, which queues them for a single drain coroutine. open has to succeed before read, write or
 * send, which use the stream unchecked. The queue and its flag are touched only on the executor,
 * which must not run handlers in parallel.
 */
#include "hv/testing/link.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "hv/async/use_tuple.hpp"

namespace hv::testing {

namespace asio = boost::asio;

asio::awaitable<Result<void>> Link::open(std::string url, net::ConnectOptions options) {
    HV_CO_TRY(ws, co_await net::connect(std::move(url), std::move(options)));
    // Small frames go at once, as on the launcher's link.
    boost::system::error_code ignored;
    ws->next_layer().next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    ws_.emplace(std::move(*ws));
    co_return Result<void>{};
}

asio::awaitable<Link::Message> Link::read() {
    // async_read appends, so what the last message left would run into this one.
    buffer_.clear();
    auto [ec, n] = co_await ws_->async_read(buffer_, async::use_tuple);
    if (ec) co_return Message{ec, {}, true};
    co_return Message{{}, boost::beast::buffers_to_string(buffer_.data()), ws_->got_text()};
}

asio::awaitable<boost::system::error_code> Link::write(std::string data, bool text) {
    ws_->text(text);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(data), async::use_tuple);
    co_return ec;
}

void Link::send(std::string data, bool text) {
    asio::post(executor_, [self = shared_from_this(), data = std::move(data), text]() mutable {
        self->queue_.emplace_back(std::move(data), text);
        // Beast allows one write at a time, so a second drain must not start; write must not
        // overlap a running drain either.
        if (!self->writing_) {
            self->writing_ = true;
            asio::co_spawn(self->executor_, self->drain(), asio::detached);
        }
    });
}

asio::awaitable<void> Link::drain() {
    auto self = shared_from_this();
    while (!queue_.empty()) {
        // The frame stays at the front during the write because the buffer points into it; frames
        // queued meanwhile are picked up by the loop.
        auto& [data, text] = queue_.front();
        ws_->text(text);
        auto [ec, n] = co_await ws_->async_write(asio::buffer(data), async::use_tuple);
        if (ec) {
            // A link that broke takes nothing more; its reader sees the end.
            queue_.clear();
            break;
        }
        queue_.pop_front();
    }
    writing_ = false;
}

void Link::drop() {
    boost::system::error_code ignored;
    // Closing the TCP socket skips the WebSocket close handshake and makes pending reads and
    // writes fail.
    if (ws_) ws_->next_layer().next_layer().close(ignored);
}

}  // namespace hv::testing
