#include "hv/net/client.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream_base.hpp>
#include <fmt/format.h>

#include "hv/net/address.hpp"

namespace hv::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Error timeout(std::string step) { return Error(std::string(timeout_text)).context(std::move(step)); }

// The resolver cannot be cancelled once the system's resolver runs, so at the deadline the
// connect walks away from it; the lookup ends in the background and its result is dropped.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
};

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const LinkAddress& a, Clock::time_point deadline) {
    std::string step = fmt::format("서버 이름을 주소로 바꾸지 못했다({})", a.host);
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    lookup->wake.expires_at(deadline);
    auto flags = tcp::resolver::numeric_service;
    if (a.host_is_ip) flags |= tcp::resolver::numeric_host;
    lookup->resolver.async_resolve(a.host, std::to_string(a.port), flags,
                                   [lookup](error_code ec, tcp::resolver::results_type results) {
                                       lookup->done = true;
                                       lookup->ec = ec;
                                       lookup->results = std::move(results);
                                       lookup->wake.cancel();
                                   });
    co_await lookup->wake.async_wait(tuple_awaitable);
    if (!lookup->done) {
        lookup->resolver.cancel();
        co_return fail(timeout(std::move(step)));
    }
    if (lookup->ec) co_return fail(Error(lookup->ec.message()).context(std::move(step)));
    if (lookup->results.empty()) co_return fail(Error("could not resolve to any address").context(std::move(step)));
    co_return std::move(lookup->results);
}

// Closes whatever socket the connect is on once the deadline passes; every pending step then
// ends at once. Shared with the timer's handler, which may run after connect has returned.
struct Watch {
    tcp::socket* socket = nullptr;
    bool fired = false;
};

class Watched {
public:
    Watched(const asio::any_io_executor& ex, Clock::time_point deadline)
        : watch_(std::make_shared<Watch>()), timer_(ex) {
        timer_.expires_at(deadline);
        timer_.async_wait([w = watch_](error_code ec) {
            if (ec) return;
            w->fired = true;
            if (w->socket) w->socket->close(ec);
        });
    }
    ~Watched() {
        watch_->socket = nullptr;
        timer_.cancel();
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    void on(tcp::socket& socket) { watch_->socket = &socket; }
    bool fired() const { return watch_->fired; }

private:
    std::shared_ptr<Watch> watch_;
    asio::steady_timer timer_;
};

std::string endpoint_text(const LinkAddress& a) {
    return a.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", a.host, a.port)
                                                 : fmt::format("{}:{}", a.host, a.port);
}

asio::awaitable<Result<ClientStream>> open(const LinkAddress& a, const tcp::resolver::results_type& endpoints,
                                           const ConnectOptions& options, Watched& watched) {
    tcp::socket socket(co_await asio::this_coro::executor);
    watched.on(socket);
    {
        std::string step = fmt::format("서버에 TCP 로 접속하지 못했다({})", endpoint_text(a));
        // Each address in turn; the error is the last one's.
        auto [ec, ep] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
        if (watched.fired()) co_return fail(timeout(std::move(step)));
        if (ec) co_return fail(Error(ec.message()).context(std::move(step)));
    }

    std::optional<ClientStream> ws;
    if (a.tls) {
        std::string step = fmt::format("TLS 연결을 맺지 못했다({})", a.host);
        crypto::TlsStream tls(std::move(socket), *options.tls);
        watched.on(tls.socket());
        if (auto ok = tls.expect_host(a.host); !ok) co_return fail(std::move(ok.error()).context(std::move(step)));
        auto [ec] = co_await tls.async_handshake(tuple_awaitable);
        if (watched.fired()) co_return fail(timeout(std::move(step)));
        if (ec) {
            std::string why = tls.verify_failure();
            co_return fail(Error(why.empty() ? ec.message() : fmt::format("서버 인증서를 믿을 수 없다: {}", why))
                               .context(std::move(step)));
        }
        ws.emplace(ClientSocket(std::move(tls), options.max_frame));
    } else {
        ws.emplace(ClientSocket(std::move(socket), options.max_frame));
    }
    watched.on(ws->next_layer().next_layer());

    std::string step = fmt::format("WebSocket 연결을 열지 못했다({})", a.target);
    ws->read_message_max(options.max_message);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::connection, "Upgrade"); }));
    websocket::response_type res;
    auto [ec] = co_await ws->async_handshake(res, a.authority, a.target, tuple_awaitable);
    if (watched.fired()) co_return fail(timeout(std::move(step)));
    if (ec == websocket::error::upgrade_declined)
        co_return fail(Error(fmt::format("서버의 답이 101 이 아니다(HTTP {})", res.result_int())).context(std::move(step)));
    if (ec == websocket::error::bad_sec_accept || ec == websocket::error::no_sec_accept)
        co_return fail(Error("서버의 Sec-WebSocket-Accept 가 보낸 키에 맞지 않는다").context(std::move(step)));
    if (ec) co_return fail(Error(ec.message()).context(std::move(step)));
    co_return std::move(*ws);
}

}  // namespace

asio::awaitable<Result<ClientStream>> connect(std::string url, ConnectOptions options) {
    auto address = read_link_address(url);
    if (!address) co_return fail(std::move(address.error()));
    if (address->tls && !options.tls)
        co_return fail(fmt::format("wss:// 서버를 확인할 루트 인증서가 주어지지 않았다: {}", url));

    const auto deadline = Clock::now() + options.timeout;
    auto endpoints = co_await resolve(*address, deadline);
    if (!endpoints) co_return fail(std::move(endpoints.error()));
    Watched watched(co_await asio::this_coro::executor, deadline);
    co_return co_await open(*address, *endpoints, options, watched);
}

bool is_timeout(const Error& e) { return !e.chain().empty() && e.root() == timeout_text; }

}  // namespace hv::net
