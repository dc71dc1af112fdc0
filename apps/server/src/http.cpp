#include "hv/server/http.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "hv/async/alarm.hpp"
#include "hv/async/deadline.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/log.hpp"

namespace hv::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr hv::log::Target log("hv_server");

constexpr std::chrono::minutes late_count_every{1};

// The real clock lives as long as the process.
std::shared_ptr<async::SteadyClock> real_timers() {
    return std::shared_ptr<async::SteadyClock>(&async::SteadyClock::real(), [](async::SteadyClock*) {});
}

// Accept errors that concern one connection or a passing shortage, not the listener.
bool passing_accept_error(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block;
}

bool shortage(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// A read of the parser's error category that is not the peer's plain end: the request cannot
// be read.
bool unreadable(const error_code& ec) {
    return ec != http::error::end_of_stream &&
           &ec.category() == &http::make_error_code(http::error::end_of_stream).category();
}

asio::awaitable<void> run_link(net::WsStream ws, UpgradeTo up) {
    // A connection that broke before the hand-over ends here without a word.
    bool accepted = co_await net::accept_link(ws, up.key);
    if (!accepted) co_return;
    // The session holds what it needs; the route's key and closure would otherwise stay in
    // this frame for as long as the link lasts.
    auto session = up.start(std::move(ws));
    up = {};
    co_await std::move(session);
}

}  // namespace

void log_task_failure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log.error("연결 작업이 예외로 끝났다", {{"error", ex.what()}});
    } catch (...) {
        log.error("연결 작업이 예외로 끝났다");
    }
}

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Response plain_response(http::status status, std::string body, unsigned version) {
    Response res{status, version};
    if (!body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

struct HttpServer::Connection {
    Connection(tcp::socket s, std::size_t l, std::uint64_t i, async::SteadyClock& timers)
        : socket(std::move(s)), loop(l), id(i), alarm(timers, socket.get_executor()) {}
    tcp::socket socket;
    tcp::endpoint peer;  // as the accept gave it
    std::size_t loop;    // whose open table holds it
    std::uint64_t id;
    // Touched only on the connection's loop.
    bool idle = false;
    bool stop = false;
    // The time limit of the read under way: a plain timer rather than a task racing the read.
    async::Alarm alarm;
    std::uint64_t limited = 0;  // which read the alarm's limit is for
    bool late = false;          // closed unanswered when a limit passed
};

HttpServer::HttpServer(std::vector<std::unique_ptr<tcp::acceptor>> acceptors, RequestHandler handler,
                       HttpSettings settings)
    : acceptors_(std::move(acceptors)),
      local_(acceptors_.front()->local_endpoint()),
      handler_(std::move(handler)),
      settings_(std::move(settings)) {
    if (!settings_.timers) settings_.timers = real_timers();
    for (std::size_t i = 0; i < acceptors_.size(); ++i) tables_.push_back(std::make_unique<OpenTable>());
    auto [sender, receiver] = async::one_shot<bool>();
    drained_ = std::move(sender);
    drained_wait_ = std::move(receiver);
    auto [stop_sender, stop_receiver] = async::one_shot<bool>();
    stopped_ = std::move(stop_sender);
    stopped_wait_ = std::move(stop_receiver);
}

Result<std::shared_ptr<HttpServer>> HttpServer::bind(async::IoPool& pool, const tcp::endpoint& listen,
                                                     RequestHandler handler, HttpSettings settings) {
    auto refuse = [&](const error_code& ec) {
        return hv::fail(
            hv::Error(ec.message()).context(fmt::format("{} 에서 접속을 받을 수 없다", endpoint_text(listen))));
    };
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    acceptors.push_back(std::make_unique<tcp::acceptor>(pool.first()));
    auto& first = *acceptors.front();
    error_code ec;
    if (first.open(listen.protocol(), ec); ec) return refuse(ec);
    if (first.set_option(asio::socket_base::reuse_address(true), ec); ec) return refuse(ec);
    if (first.bind(listen, ec); ec) return refuse(ec);
    if (first.listen(asio::socket_base::max_listen_connections, ec); ec) return refuse(ec);
    // Every other loop accepts from the same listening socket through a descriptor of its own,
    // so a connection is taken and served by one thread and no loop queues the others' accepts.
    for (std::size_t i = 1; i < pool.size(); ++i) {
        const int fd = ::dup(first.native_handle());
        if (fd < 0) return refuse(error_code(errno, boost::system::system_category()));
        auto more = std::make_unique<tcp::acceptor>(pool.at(i));
        if (more->assign(listen.protocol(), fd, ec); ec) {
            ::close(fd);
            return refuse(ec);
        }
        acceptors.push_back(std::move(more));
    }
    return std::make_shared<HttpServer>(std::move(acceptors), std::move(handler), std::move(settings));
}

// The accept loops' ends: the first failure, once all have ended.
struct HttpServer::Accepting {
    Accepting(std::size_t loops, async::OneShotSender<Status> s) : remaining(loops), sender(std::move(s)) {}
    void ended(Status status) {
        std::lock_guard lock(mu);
        if (!status && outcome) outcome = std::move(status);
        if (--remaining == 0) std::move(sender).send(std::move(outcome));
    }
    std::mutex mu;
    std::size_t remaining;
    Status outcome;
    async::OneShotSender<Status> sender;
};

asio::awaitable<Status> HttpServer::run() {
    // Each acceptor lives on its loop, where shutdown() closes it.
    auto [sender, receiver] = async::one_shot<Status>();
    auto accepting = std::make_shared<Accepting>(acceptors_.size(), std::move(sender));
    for (std::size_t loop = 0; loop < acceptors_.size(); ++loop) {
        auto& acceptor = acceptors_[loop];
        auto ex = acceptor->get_executor();
        asio::co_spawn(ex, accept_loop(shared_from_this(), *acceptor, loop),
                       [accepting](std::exception_ptr e, Status status) {
                           if (e) status = hv::fail("접속을 받는 작업이 예외로 끝났다");
                           accepting->ended(std::move(status));
                       });
    }
    asio::co_spawn(acceptors_.front()->get_executor(), count_late(shared_from_this()), log_task_failure);
    std::optional<Status> accepted = co_await receiver.receive();
    if (accepted && !*accepted) co_return std::move(*accepted);
    co_await drained_wait_.receive();
    co_return Status{};
}

asio::awaitable<Status> HttpServer::accept_loop([[maybe_unused]] std::shared_ptr<HttpServer> self,
                                                tcp::acceptor& acceptor, std::size_t loop) {
    for (;;) {
        // The peer's address comes with the accept: no call of its own per connection.
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(peer, async::use_tuple);
        // Closed by shutdown(), which may come before the first accept.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return Status{};
        if (ec && !passing_accept_error(ec)) {
            // The other loops stop accepting too; the server ends with this failure.
            shutdown();
            co_return hv::fail(ec.message());
        }
        if (ec) {
            if (shortage(ec)) {
                asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
                auto [paused] = co_await pause.async_wait(async::use_tuple);
                (void)paused;
            }
            continue;
        }
        start_serving(std::move(socket), loop, peer);
    }
}

void HttpServer::start_serving(tcp::socket socket, std::size_t loop, const tcp::endpoint& peer) {
    std::shared_ptr<Connection> conn;
    {
        // shutdown() sets stopping_ before it walks this table under the same lock, so a
        // connection is either refused here or found and stopped there.
        auto& table = *tables_[loop];
        std::lock_guard lock(table.mu);
        if (stopping_) return;  // the socket closes here
        conn = std::make_shared<Connection>(std::move(socket), loop, ++table.next_id, *settings_.timers);
        conn->peer = peer;
        table.open.emplace(conn->id, conn);
        open_count_.fetch_add(1);
    }
    auto ex = conn->socket.get_executor();
    asio::co_spawn(ex, serve(std::move(conn)), log_task_failure);
}

void HttpServer::send_drained() {
    std::lock_guard lock(mu_);
    if (drained_sent_) return;
    drained_sent_ = true;
    std::move(drained_).send(true);
}

void HttpServer::shutdown() {
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard lock(mu_);
        if (stopping_.exchange(true)) return;
        std::move(stopped_).send(true);
    }
    for (auto& table : tables_) {
        std::lock_guard lock(table->mu);
        for (auto& [id, weak] : table->open)
            if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    if (open_count_.load() == 0) send_drained();
    for (auto& acceptor : acceptors_) {
        asio::post(acceptor->get_executor(), [self = shared_from_this(), a = acceptor.get()] {
            error_code ec;
            a->close(ec);
        });
    }
    for (auto& c : conns) {
        asio::post(c->socket.get_executor(), [c] {
            c->stop = true;
            error_code ec;
            if (c->idle) c->socket.cancel(ec);
        });
    }
}

asio::awaitable<void> HttpServer::count_late([[maybe_unused]] std::shared_ptr<HttpServer> self) {
    auto& timers = *settings_.timers;
    auto report = [this] {
        if (const std::uint64_t n = late_.exchange(0); n > 0)
            log.info("제때 요청을 다 보내지 않은 연결을 닫았다", {{"connections", n}});
    };
    auto next = timers.now() + late_count_every;
    for (;;) {
        auto stopped = co_await async::with_deadline(timers, next, stopped_wait_.async_receive());
        report();
        if (stopped) co_return;
        next += late_count_every;
    }
}

void HttpServer::finished(const Connection& conn) {
    {
        auto& table = *tables_[conn.loop];
        std::lock_guard lock(table.mu);
        table.open.erase(conn.id);
    }
    // The last one out after the stop, or shutdown() itself when none was left, ends the wait.
    if (open_count_.fetch_sub(1) == 1 && stopping_) send_drained();
}

asio::awaitable<void> HttpServer::serve(std::shared_ptr<Connection> c) {
    struct Finish {
        std::shared_ptr<HttpServer> server;
        std::shared_ptr<Connection> conn;
        ~Finish() { server->finished(*conn); }
    } finish{shared_from_this(), c};

    // An accept that could not say where the connection came from leaves no port and no
    // address family behind.
    std::optional<tcp::endpoint> peer;
    if (c->peer.port() != 0) peer = c->peer;

    async::SteadyClock& timers = *settings_.timers;
    // A late connection is closed unanswered; its read then ends as cancelled. A limit that
    // passes after its read has ended must not end a later one.
    auto limit_to = [this, &c](async::SteadyClock::time_point due) {
        const std::uint64_t read = ++c->limited;
        c->alarm.wait_until(due, [self = shared_from_this(), conn = c, read](bool passed) {
            if (!passed || conn->limited != read || conn->late) return;
            conn->late = true;
            self->late_.fetch_add(1, std::memory_order_relaxed);
            error_code ignored;
            conn->socket.close(ignored);
        });
    };
    auto unlimit = [&c] {
        ++c->limited;
        c->alarm.cancel();
    };
    beast::flat_buffer buffer;
    auto head_due = timers.now() + settings_.read_limit;
    for (;;) {
        if (buffer.size() == 0) {
            // Waiting for the next request without a buffer; shutdown cancels this wait.
            c->idle = true;
            if (c->stop) break;
            limit_to(head_due);
            auto [wait_error] = co_await c->socket.async_wait(tcp::socket::wait_read, async::use_tuple);
            unlimit();
            c->idle = false;
            if (wait_error || c->late) break;
        }
        http::request_parser<DiscardBody> parser;
        limit_to(head_due);
        auto [head_error, head_size] = co_await http::async_read_header(c->socket, buffer, parser, async::use_tuple);
        (void)head_size;
        error_code read_error = head_error;
        if (!read_error && !c->late && !parser.is_done()) {
            limit_to(timers.now() + settings_.read_limit);
            auto [body_error, body_size] = co_await http::async_read(c->socket, buffer, parser, async::use_tuple);
            (void)body_size;
            read_error = body_error;
        }
        unlimit();
        if (c->late) read_error = asio::error::timed_out;
        if (read_error) {
            if (unreadable(read_error)) {
                // A request the parser cannot read gets the layer's bare answer, then the end.
                auto res = plain_response(http::status::bad_request, "", 11);
                res.keep_alive(false);
                auto [write_error, written] = co_await http::async_write(c->socket, res, async::use_tuple);
                (void)write_error;
                (void)written;
            }
            break;
        }
        Request req = parser.release();
        RouteResult result = handler_(req, peer);

        if (auto* up = std::get_if<UpgradeTo>(&result)) {
            // The link runs as a task of its own; shutdown does not wait for it.
            net::WsStream ws(net::LinkSocket(std::move(c->socket)));
            auto ex = ws.get_executor();
            asio::co_spawn(ex, run_link(std::move(ws), std::move(*up)), log_task_failure);
            co_return;
        }

        auto& res = std::get<Response>(result);
        bool keep = req.keep_alive() && !c->stop;
        res.keep_alive(keep);
        if (req.method() == http::verb::head) res.body().clear();  // the length stays announced
        auto [write_error, written] = co_await http::async_write(c->socket, res, async::use_tuple);
        (void)written;
        if (write_error || !keep || c->stop) break;
        if (buffer.size() == 0) buffer.shrink_to_fit();
        head_due = timers.now() + settings_.read_limit;
    }
    error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    c->socket.close(ec);
}

}  // namespace hv::server
