#pragma once
// A WebSocket server on 127.0.0.1 that a test scripts frame by frame, for what the real server
// never shows a client: an upgrade that never comes, pings between silences, stray answers,
// refusals at a chosen moment. It runs on the test's loop, like the client it faces.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "hv/async/channel.hpp"

namespace hv::testing {

// One upgraded connection. What the client sends is read all the time, so its pings and
// closes are answered and its pongs counted while the script waits.
class ScriptedPeer : public std::enable_shared_from_this<ScriptedPeer> {
public:
    explicit ScriptedPeer(boost::asio::ip::tcp::socket socket);

    // The next text the client sent; none once the client has gone.
    boost::asio::awaitable<std::optional<std::string>> next_text();
    boost::asio::awaitable<void> send_text(std::string text);
    boost::asio::awaitable<void> send_binary(std::string bytes);
    // Bytes straight onto the socket, beneath the WebSocket layer: a frame cut short.
    boost::asio::awaitable<void> send_raw(std::string bytes);
    boost::asio::awaitable<void> send_ping();
    boost::asio::awaitable<void> send_close();

    // Pongs seen: a client's pong shows it has read the ping before it.
    int pongs() const { return pongs_; }
    // Pings seen; read from any thread, for a client whose pings keep a quiet link open.
    int pings() const { return pings_.load(); }
    bool client_gone() const { return gone_; }
    // The status code of the client's close frame, 0 for one without a code; none until a
    // close frame came. Read from any thread.
    std::optional<int> close_code() const {
        const int code = close_code_.load();
        if (code < 0) return std::nullopt;
        return code;
    }

private:
    friend class ScriptedServer;
    boost::asio::awaitable<bool> upgrade();
    static boost::asio::awaitable<void> read_all(std::shared_ptr<ScriptedPeer> self);

    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    async::PushSender<std::string> texts_in_;
    async::PushReceiver<std::string> texts_;
    int pongs_ = 0;
    std::atomic<int> pings_{0};
    std::atomic<int> close_code_{-1};
    bool gone_ = false;
};

// Accepts on a free port of 127.0.0.1. Told not to upgrade, it holds each TCP connection
// without a word.
class ScriptedServer {
public:
    explicit ScriptedServer(boost::asio::io_context& io, bool upgrade = true);

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    std::string url() const;  // ws://127.0.0.1:P
    int accepts() const { return accepts_; }

    // The next connection, upgraded; none when it was not, or when its upgrade failed.
    boost::asio::awaitable<std::shared_ptr<ScriptedPeer>> next();

private:
    boost::asio::ip::tcp::acceptor acceptor_;
    bool upgrade_;
    int accepts_ = 0;
    std::vector<boost::asio::ip::tcp::socket> held_;
};

}  // namespace hv::testing
