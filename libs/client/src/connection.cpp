#include "hv/client/connection.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/client/errors.hpp"
#include "hv/client/session.hpp"
#include "hv/crypto/tls.hpp"
#include "hv/net/address.hpp"
#include "hv/net/roots.hpp"
#include "hv/wipe.hpp"

namespace hv::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Duration = std::chrono::steady_clock::duration;

using hv::wipe;

void wipe_moved_from(proto::Credential& credential) {
    if (auto* p = std::get_if<proto::CredentialPassword>(&credential)) wipe(p->password);
}

void wipe(std::optional<proto::Credential>& credential) {
    if (!credential) return;
    if (auto* p = std::get_if<proto::CredentialPassword>(&*credential)) wipe(p->password);
}

// The built-in roots are read once per process; a test's extra CA makes a context of its own.
Result<crypto::TlsContext> trust(const ClientOptions& options) {
    static const Result<crypto::TlsContext> builtin = crypto::TlsContext::client(net::builtin_roots_pem());
    if (options.extra_roots_pem.empty()) return builtin;
    std::string roots(net::builtin_roots_pem());
    roots += "\n";
    roots += options.extra_roots_pem;
    return crypto::TlsContext::client(roots);
}

// Who last heard from the server, for the silence watch.
struct Silence {
    async::SteadyClock& clock;
    Duration limit;
    async::SteadyClock::time_point last;
};

// Ends once `limit` has passed without a frame, and then closes the socket: a WebSocket read
// cancelled between two of its steps may not end, a closed socket ends it for sure.
asio::awaitable<void> watch_silence(Silence& s, net::ClientStream& ws) {
    for (;;) {
        co_await s.clock.sleep_until(s.last + s.limit);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        if (s.clock.now() >= s.last + s.limit) break;
    }
    error_code ignored;
    ws.next_layer().next_layer().close(ignored);
}

asio::awaitable<error_code> read_message(net::ClientStream& ws, beast::flat_buffer& buffer) {
    auto [ec, n] = co_await ws.async_read(buffer, async::use_tuple);
    co_return ec;
}

// The next message's outcome, or none when the server kept silent for `limit`. Every frame
// that arrives, pings and pongs among them, restarts the limit.
asio::awaitable<std::optional<error_code>> read_within(OperatorConnection& c, beast::flat_buffer& buffer,
                                                       Duration limit) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    Silence silence{c.clock(), limit, c.clock().now()};
    c.ws().control_callback(
        [&silence](websocket::frame_type, beast::string_view) { silence.last = silence.clock.now(); });
    auto ex = co_await asio::this_coro::executor;
    auto [order, read_error, ec, watch_error] =
        co_await make_parallel_group(asio::co_spawn(ex, read_message(c.ws(), buffer), asio::deferred),
                                     asio::co_spawn(ex, watch_silence(silence, c.ws()), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    c.ws().control_callback();
    if (order[0] != 0) co_return std::nullopt;  // the read lost, to silence or a cancellation
    if (read_error) std::rethrow_exception(read_error);
    co_return ec;
}

bool ended_by_server(const error_code& ec) { return ec == websocket::error::closed || ec == asio::error::eof; }

}  // namespace

asio::awaitable<Result<Connected>> connect(std::string server, std::string client, proto::Credential given,
                                           ClientOptions options) {
    std::optional<proto::Credential> credential(std::move(given));
    wipe_moved_from(given);
    // Whichever way this ends, no copy of a password stays in its frame.
    struct WipeOnExit {
        std::optional<proto::Credential>& credential;
        ~WipeOnExit() { wipe(credential); }
    } wipe_on_exit{credential};
    const bool password = std::holds_alternative<proto::CredentialPassword>(*credential);
    const std::string address = ticket_key(server) + std::string(operator_path);

    net::ConnectOptions how;
    how.timeout = options.waits.connect;
    how.clock = options.clock;
    // Reading the roots costs more than a whole ws:// command, so only wss:// reads them; an
    // address that does not read is refused by the connect below.
    if (auto read = net::read_link_address(address); read && read->tls) {
        auto roots = trust(options);
        if (!roots) co_return fail("서버에 접속하지 못했습니다: " + address + " (" + roots.error().text() + ")");
        how.tls = std::move(*roots);
    }
    auto ws = co_await net::connect(address, std::move(how));
    if (!ws && ws.error().find_kind<net::PlainOffLoopback>())
        co_return fail("암호화되지 않은 ws:// 주소는 이 PC 안의 서버에만 씁니다. 다른 서버에는 wss:// 로 접속하세요: " +
                       std::string(server));
    if (!ws) {
        if (net::is_timeout(ws.error())) co_return fail("서버가 응답하지 않습니다: " + address);
        co_return fail("서버에 접속하지 못했습니다: " + address + " (" + ws.error().text() + ")");
    }
    OperatorConnection c(std::move(*ws), address, std::move(options));

    proto::OperatorUp hello =
        proto::OperatorUpHello{proto::ProtoVersion{proto::proto_major, 0}, std::move(client), std::move(credential)};
    wipe(credential);
    auto sent = co_await send_up(c, hello);
    wipe(std::get<proto::OperatorUpHello>(hello).credential);
    if (!sent) co_return fail(std::move(sent.error()));

    HV_CO_TRY(first, co_await receive_down(c, c.waits().reply));
    if (auto* welcome = std::get_if<proto::OperatorDownWelcome>(&*first))
        co_return Connected{std::move(c), std::move(welcome->session)};
    if (auto* rejected = std::get_if<proto::OperatorDownRejected>(&*first))
        co_return fail(rejection_error(rejected->reason, password));
    co_return fail("서버가 예상과 다른 답을 보냈습니다: " + proto::diagnostic_text(*first));
}

asio::awaitable<Result<OperatorConnection>> connect_with_ticket(std::string server, std::string client,
                                                                std::filesystem::path store, ClientOptions options) {
    auto token = load_ticket(store, server, options.wall ? *options.wall : Clock::system());
    if (!token) co_return fail(login_required());
    proto::Credential ticket = proto::CredentialSession{*token};
    auto c = co_await connect(server, std::move(client), std::move(ticket), std::move(options));
    if (!c) {
        // Only the ticket that was refused goes; a login meanwhile may have stored a new one.
        if (is_login_required(c.error())) (void)remove_refused_ticket(store, server, *token);
        co_return fail(std::move(c.error()));
    }
    co_return std::move(c->connection);
}

asio::awaitable<Result<OperatorConnection>> login_with_password(std::string server, std::string client,
                                                                std::string password, std::filesystem::path store,
                                                                ClientOptions options) {
    proto::CredentialPassword credential{std::move(password)};
    wipe(password);
    HV_CO_TRY(c, co_await connect(server, std::move(client), std::move(credential), std::move(options)));
    if (!c->session)
        co_return fail("서버가 로그인 표를 주지 않았습니다. 서버가 운영 도구보다 오래된 버전일 수 있습니다.");
    HV_CO_TRY_VOID(save_ticket(store, server, *c->session));
    co_return std::move(c->connection);
}

asio::awaitable<Status> send_up(OperatorConnection& c, const proto::OperatorUp& message) {
    std::string text = proto::encode_operator_up(message);
    c.ws().text(true);
    auto [ec, n] = co_await c.ws().async_write(asio::buffer(text), async::use_tuple);
    // A hello carries the password: no copy of what was sent stays behind.
    wipe(text);
    if (ec) co_return fail(Error(ec.message()).context("서버로 보내지 못했습니다"));
    co_return Status{};
}

asio::awaitable<Result<proto::OperatorDown>> receive_down(OperatorConnection& c, Duration wait) {
    for (;;) {
        beast::flat_buffer buffer;
        auto read = co_await read_within(c, buffer, wait);
        if (!read) co_return fail("서버가 응답하지 않습니다");
        if (ended_by_server(*read)) co_return fail("서버가 연결을 끊었습니다");
        if (*read) co_return fail(Error(read->message()).context("연결 오류"));
        if (!c.ws().got_text()) continue;
        std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        HV_CO_TRY_CTX(down, proto::decode_operator_down(text), "서버의 응답을 해석하지 못했습니다");
        co_return std::move(*down);
    }
}

}  // namespace hv::client
