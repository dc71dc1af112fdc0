/*
 * Answers the kiosk link's messages with space-padded text of set sizes. serve gives each loop an
 * acceptor, accept_loop turns every accepted socket into a Conn, and run reads messages and picks
 * the reply by their first letter. Server holds what the connections share: the sizes, one fleet
 * answer built up front and two tables of weak pointers, through which a command passes from
 * operator to kiosk and its result comes back. A send from another loop goes through the target's
 * queue, so the write happens on the target's own loop.
 */
#include "bare_peer.hpp"

#include <unistd.h>

#include <charconv>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "hv/async/io_pool.hpp"

namespace hv::bench::bare {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The numbers after the head's letter, in order; missing ones are 0.
struct Head {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

// Starts after the letter and reads up to two decimal numbers: "X 12 7" gives 12 and 7, and
// padding after them is ignored. The text must hold at least one character, because reading begins
// at index 1.
Head read_head(std::string_view text) {
    Head h;
    std::uint64_t* fields[] = {&h.first, &h.second};
    std::size_t at = 1;
    for (auto* field : fields) {
        while (at < text.size() && text[at] == ' ') ++at;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), *field);
        // The end of the text, a non-digit or a number over 64 bits leaves the field at 0 and ends
        // the parse.
        if (ec != std::errc()) break;
        at = static_cast<std::size_t>(end - text.data());
    }
    return h;
}

class Server;

std::string fmt_head(char letter, std::uint64_t a, std::uint64_t b) {
    std::string head(1, letter);
    head += ' ';
    head += std::to_string(a);
    head += ' ';
    head += std::to_string(b);
    return head;
}

// One connection; it is written only from its own loop, through a queue.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(tcp::socket socket, Server& server) : ws_(std::move(socket)), server_(server) {}

    asio::awaitable<void> run();

    // From any thread.
    void send(std::string text) { queue(Out{std::move(text), nullptr}); }
    // A message kept for every connection, as the real server keeps its fleet answer encoded.
    void send(std::shared_ptr<const std::string> kept) { queue(Out{{}, std::move(kept)}); }

private:
    // Holds either its own text or a share of a kept one, which wins when set. The share lets many
    // queues refer to one large answer without copying it.
    struct Out {
        std::string own;
        std::shared_ptr<const std::string> kept;
        const std::string& text() const { return kept ? *kept : own; }
    };

    // Posting to the socket's executor is what makes send callable from other threads: queue_ and
    // writing_ are touched only there and need no lock.
    void queue(Out out) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
            self->queue_.push_back(std::move(out));
            // A running drain will reach the new message itself. A second drain would start an
            // overlapping write, which a Beast stream does not allow.
            if (self->writing_) return;
            self->writing_ = true;
            asio::co_spawn(self->ws_.get_executor(), self->drain(), asio::detached);
        });
    }

    asio::awaitable<void> drain() {
        auto self = shared_from_this();
        while (!queue_.empty()) {
            // The front stays queued during the write because the buffer points into it. Appending
            // to a deque leaves references to its elements valid, so queue may add messages
            // meanwhile.
            auto [ec, n] =
                co_await ws_.async_write(asio::buffer(queue_.front().text()), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                queue_.clear();
                break;
            }
            queue_.pop_front();
        }
        // Nothing suspends between the empty check and this line, so a message can't slip in
        // unseen: it is either drained above or finds writing_ false and starts a new drain.
        writing_ = false;
    }

    websocket::stream<tcp::socket> ws_;
    Server& server_;
    std::uint64_t operator_index_ = 0;  // set by an operator's login
    beast::flat_buffer buffer_;
    std::deque<Out> queue_;
    bool writing_ = false;
};

class Server {
public:
    explicit Server(const Sizes& sizes)
        : sizes_(sizes), snapshot_(std::make_shared<const std::string>(padded("S", sizes.snapshot))) {}
    const Sizes& sizes() const { return sizes_; }
    const std::shared_ptr<const std::string>& snapshot() const { return snapshot_; }

    // Entering index 5 in an empty table makes six slots, five of them empty. A later login with
    // the same index replaces the earlier one. The resize can move the slots, so lookups take the
    // same lock.
    void enter(std::vector<std::weak_ptr<Conn>>& table, std::uint64_t index, const std::shared_ptr<Conn>& conn) {
        std::lock_guard lock(mu_);
        if (table.size() <= index) table.resize(index + 1);
        table[index] = conn;
    }
    // Null when the index is past the table, was not entered, or its connection is gone. The
    // strong pointer returned keeps the connection alive after the lock is released, so callers
    // send without holding mu_.
    std::shared_ptr<Conn> find(std::vector<std::weak_ptr<Conn>>& table, std::uint64_t index) {
        std::lock_guard lock(mu_);
        return index < table.size() ? table[index].lock() : nullptr;
    }

    // Weak, so a table entry does not keep a finished connection alive.
    std::vector<std::weak_ptr<Conn>> kiosks;
    std::vector<std::weak_ptr<Conn>> operators;

private:
    Sizes sizes_;
    std::shared_ptr<const std::string> snapshot_;
    std::mutex mu_;
};

asio::awaitable<void> Conn::run() {
    auto self = shared_from_this();
    ws_.auto_fragment(false);  // as the real server writes its messages
    auto [accepted] = co_await ws_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accepted) co_return;
    const Sizes& sizes = server_.sizes();
    for (;;) {
        // A read appends to the buffer, so the last message has to go first. text points into this
        // buffer and is good only until the next pass.
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (text.empty()) continue;
        switch (text.front()) {
            case 'H':
                server_.enter(server_.kiosks, read_head(text).first, self);
                send(padded("c", sizes.challenge));
                break;
            case 'P':
                send(padded("w", sizes.welcome));
                for (const std::size_t size : sizes.after_welcome) send(padded("t", size));
                break;
            case 'O':
                operator_index_ = read_head(text).first;
                server_.enter(server_.operators, operator_index_, self);
                send(padded("w", sizes.welcome));
                break;
            case 'F': send(server_.snapshot()); break;
            case 'X': {
                // The operator's index travels with the command, where the real relay keeps a
                // waiter, and the kiosk's result carries it back.
                const Head h = read_head(text);
                // When operator 3 sends "X 12 7", kiosk 12 gets "C 3 7"; its "R 3 7" then reaches
                // operator 3 as "A 7 0". With no such kiosk the answer goes out at once, so the
                // operator is not left waiting.
                if (auto kiosk = server_.find(server_.kiosks, h.first))
                    kiosk->send(padded(fmt_head('C', operator_index_, h.second), sizes.command));
                else
                    send(padded(fmt_head('A', h.second, 0), sizes.response));
                break;
            }
            case 'R': {
                const Head h = read_head(text);
                if (auto op = server_.find(server_.operators, h.first))
                    op->send(padded(fmt_head('A', h.second, 0), sizes.response));
                break;
            }
            default: break;  // a report: read and dropped
        }
    }
}

// An accepted socket takes the acceptor's executor, so a connection stays on the loop that
// accepted it. Only cancellation ends the loop.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Server& server) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        // Keeps Nagle's algorithm from holding back small messages, which would show up in the
        // timings.
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Conn>(std::move(socket), server);
        asio::co_spawn(acceptor.get_executor(), conn->run(), asio::detached);
    }
}

}  // namespace

// padded("w", 4) is the letter and three spaces, while padded("A 17 0", 4) keeps all six
// characters, so a small size can't cut off a number.
std::string padded(std::string_view head, std::size_t size) {
    std::string text(head);
    if (text.size() < size) text.resize(size, ' ');
    return text;
}

int serve(std::uint16_t port, int loops, const Sizes& sizes) {
    async::IoPool pool(static_cast<std::size_t>(loops));
    Server server(sizes);
    const tcp::endpoint listen(asio::ip::make_address("127.0.0.1"), port);
    // As the real server: one listening socket, a descriptor of it per loop.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    try {
        // This constructor opens, binds and listens, and throws if the port can't be had.
        acceptors.push_back(std::make_unique<tcp::acceptor>(pool.first(), listen));
        for (std::size_t i = 1; i < pool.size(); ++i) {
            auto more = std::make_unique<tcp::acceptor>(pool.at(i));
            // Each acceptor closes its own descriptor, hence the dup. A waiting connection is
            // handed to just one of them.
            more->assign(listen.protocol(), ::dup(acceptors.front()->native_handle()));
            acceptors.push_back(std::move(more));
        }
    } catch (const std::exception& e) {
        std::cerr << "bare peer: " << e.what() << "\n";
        return 1;
    }
    for (auto& a : acceptors) asio::co_spawn(a->get_executor(), accept_loop(*a, server), asio::detached);
    pool.run();
    return 0;
}

}  // namespace hv::bench::bare
