#pragma once
// The HTTP side of the server: one listener, one task per connection, the router's answers,
// and the hand-over of upgraded connections to link tasks of their own. Shutting down stops
// accepting, lets each open HTTP connection finish its request (idle keep-alive connections
// close) and waits for them; links already handed over are not waited for.
//
// An idle connection holds no read buffer, only its socket, so thousands of idle kiosks stay
// cheap. Every loop of the pool accepts, and a connection stays on the loop that took it,
// which also keeps its steps in order without a strand.
//
// A request head must arrive within the read limit of the connection or of the previous
// answer, a body within the limit of its head: otherwise idle and half-sent connections
// would hold the descriptors every kiosk and operator needs. Such connections are closed
// unanswered and counted in one line a minute, never one per connection.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/clock.hpp"
#include "hv/async/io_pool.hpp"
#include "hv/error.hpp"
#include "hv/net/server.hpp"

namespace hv::server {

// A connection or link task that ends by an exception is a program fault: it ends alone and
// is logged here (nothing for a task that ended normally).
void log_task_failure(std::exception_ptr e);

// A request body is read and thrown away: no route takes one.
struct DiscardBody {
    struct value_type {};
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBuffers>
        std::size_t put(const ConstBuffers& buffers, boost::system::error_code& ec) {
            ec = {};
            return boost::asio::buffer_size(buffers);
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
    };
};

using Request = boost::beast::http::request<DiscardBody>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Runs a link on the upgraded connection, once the handshake is answered.
using LinkStart = std::function<boost::asio::awaitable<void>(net::WsStream)>;

// What the router makes of a request: an answer, or the upgrade to a link.
struct UpgradeTo {
    std::string key;  // Sec-WebSocket-Key
    LinkStart start;
};
using RouteResult = std::variant<Response, UpgradeTo>;

// The peer is none when the connection's peer address could not be read.
using RequestHandler =
    std::function<RouteResult(const Request&, const std::optional<boost::asio::ip::tcp::endpoint>& peer)>;

inline constexpr std::int64_t http_read_limit_s = 10;

// What tests shorten or steer; the defaults are the server's own.
struct HttpSettings {
    std::chrono::milliseconds read_limit{http_read_limit_s * 1000};
    // The read limits and the minute of the count of connections closed for them; the real
    // steady clock when none.
    std::shared_ptr<async::SteadyClock> timers;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    // Fails with "<listen> 에서 접속을 받을 수 없다" and the system's error.
    static Result<std::shared_ptr<HttpServer>> bind(async::IoPool& pool, const boost::asio::ip::tcp::endpoint& listen,
                                                    RequestHandler handler, HttpSettings settings = {});

    boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

    // Serves until shutdown() has run and the open HTTP connections have ended.
    boost::asio::awaitable<Status> run();

    // From any thread, any number of times.
    void shutdown();

    HttpServer(std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors, RequestHandler handler,
               HttpSettings settings);

private:
    struct Connection;
    struct Accepting;

    // Holds `self` so the server outlives its loop.
    boost::asio::awaitable<Status> accept_loop(std::shared_ptr<HttpServer> self,
                                               boost::asio::ip::tcp::acceptor& acceptor, std::size_t loop);
    // On the socket's loop, which is acceptor `loop`'s.
    void start_serving(boost::asio::ip::tcp::socket socket, std::size_t loop,
                       const boost::asio::ip::tcp::endpoint& peer);
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> conn);
    void finished(const Connection& conn);
    // Once stopping and the last open connection has ended.
    void send_drained();
    // Logs the count of connections closed for the read limits once a minute, and once more
    // at shutdown.
    boost::asio::awaitable<void> count_late(std::shared_ptr<HttpServer> self);

    // One per loop, all on one listening socket; the first is the one bound.
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    boost::asio::ip::tcp::endpoint local_;
    RequestHandler handler_;
    HttpSettings settings_;
    std::atomic<std::uint64_t> late_{0};  // closed for the read limits since the last count

    // The open connections, one table per loop: a connect or an end locks only its own
    // loop's table, which no other loop touches but a shutdown.
    struct OpenTable {
        std::mutex mu;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, std::weak_ptr<Connection>> open;
    };
    std::vector<std::unique_ptr<OpenTable>> tables_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> open_count_{0};

    std::mutex mu_;  // the one-shot ends below
    bool drained_sent_ = false;
    async::OneShotSender<bool> drained_;
    async::OneShotReceiver<bool> drained_wait_;
    async::OneShotSender<bool> stopped_;
    async::OneShotReceiver<bool> stopped_wait_;
};

// "127.0.0.1:8787", "[::1]:8787".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

// Plain answers of the HTTP layer.
Response plain_response(boost::beast::http::status status, std::string body, unsigned version);

}  // namespace hv::server
