#include "hv/net/client.hpp"

#include <netinet/in.h>

#include <memory>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/deadline.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/net/address.hpp"

namespace hv::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Where the connect is, for the deadline: the step its error names and the socket that,
// closed, ends whatever the step waits for.
struct Progress {
    std::string step;
    tcp::socket* socket = nullptr;
};

struct Resolved {
    error_code ec;
    tcp::resolver::results_type results;
};

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const LinkAddress& a) {
    // The system's resolver cannot be stopped once it runs, so the connect waits for its answer
    // on a channel it can walk away from at the deadline; a late answer then goes nowhere.
    auto resolver = std::make_shared<tcp::resolver>(co_await asio::this_coro::executor);
    if (a.host_is_ip) {
        // An address literal is read, never looked up: done here, with no resolver thread
        // started to stay for the rest of the program.
        error_code ec;
        auto results = resolver->resolve(a.host, std::to_string(a.port),
                                         tcp::resolver::numeric_service | tcp::resolver::numeric_host, ec);
        if (ec) co_return fail(ec.message());
        if (results.empty()) co_return fail("could not resolve to any address");
        co_return results;
    }
    auto [sender, answer] = async::one_shot<Resolved>();
    const auto flags = tcp::resolver::numeric_service;
    resolver->async_resolve(
        a.host, std::to_string(a.port), flags,
        [resolver, sender = std::move(sender)](error_code ec, tcp::resolver::results_type r) mutable {
            std::move(sender).send(Resolved{ec, std::move(r)});
        });
    auto [ec, got] = co_await answer.async_receive();
    if (!got) co_return fail(ec.message());
    if (got->ec) co_return fail(got->ec.message());
    if (got->results.empty()) co_return fail("could not resolve to any address");
    co_return std::move(got->results);
}

// Each address in turn from `local`; the error is the last one's.
asio::awaitable<error_code> connect_from(tcp::socket& socket, const tcp::resolver::results_type& endpoints,
                                         const asio::ip::address& local) {
    using no_port = asio::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>;
    error_code ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        error_code ignored;
        socket.close(ignored);
        if (socket.open(entry.endpoint().protocol(), ec); ec) continue;
        // The port waits for the connect, which picks one free for this pair of addresses.
        socket.set_option(no_port(true), ignored);
        if (socket.bind(tcp::endpoint(local, 0), ec); ec) continue;
        auto [connect_error] = co_await socket.async_connect(entry.endpoint(), async::use_tuple);
        ec = connect_error;
        // Closed by the deadline: no other address is tried.
        if (!ec || ec == asio::error::operation_aborted) break;
    }
    co_return ec;
}

std::string endpoint_text(const LinkAddress& a) {
    return a.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", a.host, a.port)
                                                 : fmt::format("{}:{}", a.host, a.port);
}

asio::awaitable<Result<ClientStream>> open(LinkAddress a, const ConnectOptions& options, Progress& at) {
    at.step = fmt::format("서버 이름을 주소로 바꾸지 못했다({})", a.host);
    HV_CO_TRY_CTX(endpoints, co_await resolve(a), at.step);

    at.step = fmt::format("서버에 TCP 로 접속하지 못했다({})", endpoint_text(a));
    tcp::socket socket(co_await asio::this_coro::executor);
    at.socket = &socket;
    if (options.local_address) {
        if (auto ec = co_await connect_from(socket, *endpoints, *options.local_address); ec)
            co_return fail(Error(ec.message()).context(at.step));
    } else if (auto [ec, ep] = co_await asio::async_connect(socket, *endpoints, async::use_tuple); ec) {
        // Each address in turn; the error is the last one's.
        co_return fail(Error(ec.message()).context(at.step));
    }

    std::optional<ClientStream> ws;
    if (a.tls) {
        at.step = fmt::format("TLS 연결을 맺지 못했다({})", a.host);
        crypto::TlsStream tls(std::move(socket), *options.tls);
        at.socket = &tls.socket();
        HV_CO_TRY_VOID_CTX(tls.expect_host(a.host), at.step);
        if (auto [ec] = co_await tls.async_handshake(async::use_tuple); ec) {
            std::string why = tls.verify_failure();
            co_return fail(Error(why.empty() ? ec.message() : fmt::format("서버 인증서를 믿을 수 없다: {}", why))
                               .context(at.step));
        }
        ws.emplace(LinkSocket::before_handshake(std::move(tls), options.max_frame));
    } else {
        ws.emplace(LinkSocket::before_handshake(std::move(socket), options.max_frame));
    }
    at.socket = &ws->next_layer().next_layer();

    at.step = fmt::format("WebSocket 연결을 열지 못했다({})", a.target);
    ws->read_message_max(options.max_message);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::connection, "Upgrade"); }));
    websocket::response_type res;
    auto [ec] = co_await ws->async_handshake(res, a.authority, a.target, async::use_tuple);
    if (ec == websocket::error::upgrade_declined)
        co_return fail(Error(fmt::format("서버의 답이 101 이 아니다(HTTP {})", res.result_int())).context(at.step));
    if (ec == websocket::error::bad_sec_accept || ec == websocket::error::no_sec_accept)
        co_return fail(Error("서버의 Sec-WebSocket-Accept 가 보낸 키에 맞지 않는다").context(at.step));
    if (ec) co_return fail(Error(ec.message()).context(at.step));
    at.socket = nullptr;
    co_return std::move(*ws);
}

}  // namespace

asio::awaitable<Result<ClientStream>> connect(std::string url, ConnectOptions options) {
    HV_CO_TRY(address, read_link_address(url));
    if (address->tls && !options.tls)
        co_return fail(fmt::format("wss:// 서버를 확인할 루트 인증서가 주어지지 않았다: {}", url));

    async::SteadyClock& clock = options.clock ? *options.clock : async::SteadyClock::real();
    Progress progress;
    auto opened = co_await async::with_deadline(clock, options.timeout, open(std::move(*address), options, progress),
                                                [&progress] {
                                                    error_code ignored;
                                                    if (progress.socket) progress.socket->close(ignored);
                                                });
    if (!opened) co_return fail(Error(std::string(timeout_text)).context(progress.step));
    co_return std::move(*opened);
}

bool is_timeout(const Error& e) { return !e.chain().empty() && e.root() == timeout_text; }

}  // namespace hv::net
