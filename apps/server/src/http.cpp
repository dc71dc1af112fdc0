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

// A task that ends by an exception is a program fault; it ends alone and is logged.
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
    co_await up.start(std::move(ws));
}

}  // namespace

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
    explicit Connection(tcp::socket s, std::uint64_t i) : socket(std::move(s)), id(i) {}
    tcp::socket socket;
    std::uint64_t id;
    // Touched only on the connection's loop.
    bool idle = false;
    bool stop = false;
};

HttpServer::HttpServer(std::vector<std::unique_ptr<tcp::acceptor>> acceptors, RequestHandler handler,
                       HttpSettings settings)
    : acceptors_(std::move(acceptors)),
      local_(acceptors_.front()->local_endpoint()),
      handler_(std::move(handler)),
      settings_(std::move(settings)) {
    if (!settings_.timers) settings_.timers = real_timers();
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
    for (auto& acceptor : acceptors_) {
        auto ex = acceptor->get_executor();
        asio::co_spawn(ex, accept_loop(shared_from_this(), *acceptor),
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
                                                tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(async::use_tuple);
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
        start_serving(std::move(socket));
    }
}

void HttpServer::start_serving(tcp::socket socket) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;  // the socket closes here
        conn = std::make_shared<Connection>(std::move(socket), ++next_id_);
        open_.emplace(conn->id, conn);
    }
    auto ex = conn->socket.get_executor();
    asio::co_spawn(ex, serve(std::move(conn)), log_task_failure);
}

void HttpServer::shutdown() {
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        for (auto& [id, weak] : open_)
            if (auto c = weak.lock()) conns.push_back(std::move(c));
        if (open_.empty()) std::move(drained_).send(true);
        std::move(stopped_).send(true);
    }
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

void HttpServer::finished(std::uint64_t id) {
    std::lock_guard lock(mu_);
    open_.erase(id);
    if (stopping_ && open_.empty()) std::move(drained_).send(true);
}

asio::awaitable<void> HttpServer::serve(std::shared_ptr<Connection> c) {
    struct Finish {
        std::shared_ptr<HttpServer> server;
        std::uint64_t id;
        ~Finish() { server->finished(id); }
    } finish{shared_from_this(), c->id};

    std::optional<tcp::endpoint> peer;
    {
        error_code ec;
        auto ep = c->socket.remote_endpoint(ec);
        if (!ec) peer = ep;
    }

    async::SteadyClock& timers = *settings_.timers;
    // A late connection is closed unanswered; its read then ends as cancelled.
    auto close_late = [this, &c] {
        late_.fetch_add(1, std::memory_order_relaxed);
        error_code ignored;
        c->socket.close(ignored);
    };
    beast::flat_buffer buffer;
    auto head_due = timers.now() + settings_.read_limit;
    for (;;) {
        if (buffer.size() == 0) {
            // Waiting for the next request without a buffer; shutdown cancels this wait.
            c->idle = true;
            if (c->stop) break;
            auto waited = co_await async::with_deadline(
                timers, head_due, c->socket.async_wait(tcp::socket::wait_read, async::use_tuple), close_late);
            c->idle = false;
            if (!waited || std::get<0>(*waited)) break;
        }
        http::request_parser<DiscardBody> parser;
        auto head = co_await async::with_deadline(
            timers, head_due, http::async_read_header(c->socket, buffer, parser, async::use_tuple), close_late);
        error_code read_error = head ? std::get<0>(*head) : error_code(asio::error::timed_out);
        if (!read_error && !parser.is_done()) {
            auto body = co_await async::with_deadline(timers, timers.now() + settings_.read_limit,
                                                      http::async_read(c->socket, buffer, parser, async::use_tuple),
                                                      close_late);
            read_error = body ? std::get<0>(*body) : error_code(asio::error::timed_out);
        }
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
