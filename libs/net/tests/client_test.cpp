// The client transport against real peers on 127.0.0.1: plain and TLS links with a test root
// made at run time, the certificate checks, the opening handshake as it goes over the wire,
// the deadline, and the size limits.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/crypto/test_pki.hpp"
#include "hv/net/address.hpp"
#include "hv/net/client.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/run.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace crypto = hv::crypto;
using namespace hv::net;
using boost::system::error_code;
using hv::Result;
using tcp = asio::ip::tcp;
using hv::async::use_tuple;
using hv::testing::run_task;

// co_spawn hands its result over default-made first, which a stream cannot be.
asio::awaitable<std::optional<Result<ClientStream>>> connected(std::string url, ConnectOptions options) {
    co_return co_await connect(std::move(url), std::move(options));
}

Result<ClientStream> dial(asio::io_context& io, const std::string& url, ConnectOptions options = {}) {
    return std::move(*run_task(io, connected(url, std::move(options))));
}

struct Read {
    error_code ec;
    std::string text;
};
asio::awaitable<Read> read_one(ClientStream& ws) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    co_return Read{ec, beast::buffers_to_string(buffer.data())};
}
asio::awaitable<error_code> send_text(ClientStream& ws, std::string text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    co_return ec;
}
asio::awaitable<error_code> send_ping(ClientStream& ws, std::string payload) {
    auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.c_str()), use_tuple);
    co_return ec;
}
asio::awaitable<error_code> send_close(ClientStream& ws) {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    co_return ec;
}

// ---- a WebSocket peer, plain or TLS ----

// What a peer's sessions saw.
struct Seen {
    std::vector<std::string> pongs;
    std::vector<error_code> ends;  // the error that ended each session's reads
    int tls_refused = 0;           // handshakes the client broke off
};

// Answers "frame N" with one frame of N bytes, "message N" with a message of N bytes in small
// frames, "ping P" with a ping and then "pinged", "close" with a close; echoes the rest.
class WsPeer {
public:
    explicit WsPeer(asio::io_context& io, std::optional<crypto::TlsContext> tls = std::nullopt)
        : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          tls_(std::move(tls)),
          seen_(std::make_shared<Seen>()) {
        asio::co_spawn(io, serve(acceptor_, tls_, seen_), asio::detached);
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    const Seen& seen() const { return *seen_; }

private:
    static asio::awaitable<void> serve(tcp::acceptor& acceptor, std::optional<crypto::TlsContext> tls,
                                       std::shared_ptr<Seen> seen) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), session(std::move(socket), tls, seen), asio::detached);
        }
    }

    static asio::awaitable<void> session(tcp::socket socket, std::optional<crypto::TlsContext> tls,
                                         std::shared_ptr<Seen> seen) {
        std::optional<ClientStream> ws;
        if (tls) {
            crypto::TlsStream stream(std::move(socket), *tls);
            auto [ec] = co_await stream.async_handshake(use_tuple);
            if (ec) {
                ++seen->tls_refused;
                co_return;
            }
            ws.emplace(LinkSocket::before_handshake(std::move(stream), link_max_frame));
        } else {
            ws.emplace(LinkSocket::before_handshake(std::move(socket), link_max_frame));
        }
        ws->control_callback([seen](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) seen->pongs.emplace_back(payload);
        });
        if (auto [ec] = co_await ws->async_accept(use_tuple); ec) co_return;
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
            if (ec) {
                seen->ends.push_back(ec);
                co_return;
            }
            std::string text = beast::buffers_to_string(buffer.data());
            ws->text(true);
            error_code wec;
            if (text.starts_with("frame ")) {
                std::string payload(std::stoul(text.substr(6)), 'f');
                ws->auto_fragment(false);
                std::tie(wec, n) = co_await ws->async_write_some(true, asio::buffer(payload), use_tuple);
            } else if (text.starts_with("message ")) {
                std::string payload(std::stoul(text.substr(8)), 'm');
                ws->auto_fragment(true);
                ws->write_buffer_bytes(256);
                std::tie(wec, n) = co_await ws->async_write(asio::buffer(payload), use_tuple);
            } else if (text.starts_with("ping ")) {
                std::tie(wec) = co_await ws->async_ping(websocket::ping_data(text.substr(5).c_str()), use_tuple);
                if (!wec) std::tie(wec, n) = co_await ws->async_write(asio::buffer(std::string("pinged")), use_tuple);
            } else if (text == "close") {
                std::tie(wec) = co_await ws->async_close(websocket::close_code::going_away, use_tuple);
            } else {
                std::tie(wec, n) = co_await ws->async_write(asio::buffer(text), use_tuple);
            }
            if (wec) {
                seen->ends.push_back(wec);
                co_return;
            }
        }
    }

    tcp::acceptor acceptor_;
    std::optional<crypto::TlsContext> tls_;
    std::shared_ptr<Seen> seen_;
};

// ---- a peer that speaks raw bytes ----

// Reads each request head, answers with `answer` (nothing when empty) and holds the
// connection until the client lets go.
class RawPeer {
public:
    RawPeer(asio::io_context& io, std::string answer)
        : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          state_(std::make_shared<State>(std::move(answer))) {
        asio::co_spawn(io, serve(acceptor_, state_), asio::detached);
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    const std::vector<std::string>& requests() const { return state_->requests; }
    std::size_t bytes_in() const { return state_->bytes_in; }
    int closed_by_client() const { return state_->closed; }

private:
    struct State {
        explicit State(std::string a) : answer(std::move(a)) {}
        std::string answer;
        std::vector<std::string> requests;
        std::size_t bytes_in = 0;
        int closed = 0;
    };
    static asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<State> state) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), session(std::move(socket), state), asio::detached);
        }
    }
    static asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<State> state) {
        std::string in;
        if (!state->answer.empty()) {
            auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", use_tuple);
            if (ec) co_return;
            state->requests.push_back(in.substr(0, n));
            co_await asio::async_write(socket, asio::buffer(state->answer), use_tuple);
        }
        char byte[256];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(byte), use_tuple);
            if (ec) {
                ++state->closed;
                co_return;
            }
            state->bytes_in += n;
        }
    }

    tcp::acceptor acceptor_;
    std::shared_ptr<State> state_;
};

struct Pki {
    crypto::testing::TestCa ca{"hv test root"};
    crypto::testing::TestCa other{"another root"};
    crypto::TlsContext trust = *crypto::TlsContext::client(ca.cert_pem());
    crypto::TlsContext server(const crypto::testing::CertRequest& r) const {
        return crypto::testing::server_context(ca.issue(r));
    }
    crypto::testing::CertRequest good() const { return {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}; }
};

// ---- plain and TLS links ----

class LinkTest : public ::testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
    std::string url(const WsPeer& peer, std::string_view host = "127.0.0.1",
                    std::string_view path = "/v1/device") const {
        return fmt::format("{}://{}:{}{}", tls() ? "wss" : "ws", host, peer.port(), path);
    }
    ConnectOptions options() const {
        ConnectOptions o;
        if (tls()) o.tls = pki.trust;
        return o;
    }
    std::optional<crypto::TlsContext> server() const {
        if (!tls()) return std::nullopt;
        return pki.server(pki.good());
    }

    Pki pki;
    asio::io_context io;
};

TEST_P(LinkTest, CarriesMessagesToAnAddressOrANameOfThisPc) {
    WsPeer peer(io, server());
    // localhost may resolve to ::1 first, where nothing listens; the next address serves.
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto ws = dial(io, url(peer, host), options());
        ASSERT_TRUE(ws) << ws.error().text();
        EXPECT_EQ(ws->next_layer().tls() != nullptr, tls());
        ASSERT_FALSE(run_task(io, send_text(*ws, "hello")));
        auto r = run_task(io, read_one(*ws));
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(r.text, "hello");
        std::string big(100'000, 'b');  // more than one TLS record
        auto sent = run_task(io, send_text(*ws, big));
        ASSERT_FALSE(sent) << sent.message();
        EXPECT_EQ(run_task(io, read_one(*ws)).text, big);
    }
}

TEST_P(LinkTest, PingsAreAnsweredDuringReadsAndPongsSeen) {
    WsPeer peer(io, server());
    auto ws = dial(io, url(peer), options());
    ASSERT_TRUE(ws) << ws.error().text();
    std::vector<std::string> pongs;
    ws->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    ASSERT_FALSE(run_task(io, send_ping(*ws, "from client")));
    ASSERT_FALSE(run_task(io, send_text(*ws, "ping from server")));
    EXPECT_EQ(run_task(io, read_one(*ws)).text, "pinged");
    EXPECT_EQ(pongs, std::vector<std::string>{"from client"});
    EXPECT_EQ(peer.seen().pongs, std::vector<std::string>{"from server"});
}

TEST_P(LinkTest, CloseFromEitherSideEndsTheOthersReads) {
    WsPeer peer(io, server());
    {
        auto ws = dial(io, url(peer), options());
        ASSERT_TRUE(ws) << ws.error().text();
        EXPECT_FALSE(run_task(io, send_close(*ws)));
        while (peer.seen().ends.empty()) io.run_one();
        EXPECT_EQ(peer.seen().ends.back(), websocket::error::closed);
    }
    {
        auto ws = dial(io, url(peer), options());
        ASSERT_TRUE(ws) << ws.error().text();
        ASSERT_FALSE(run_task(io, send_text(*ws, "close")));
        auto r = run_task(io, read_one(*ws));
        EXPECT_EQ(r.ec, websocket::error::closed);
        EXPECT_EQ(ws->reason().code, websocket::close_code::going_away);
    }
}

TEST_P(LinkTest, FrameAndMessageLimitsEndTheRead) {
    WsPeer peer(io, server());
    auto o = options();
    o.max_frame = 1000;
    o.max_message = 5000;
    auto ws = dial(io, url(peer), o);
    ASSERT_TRUE(ws) << ws.error().text();
    ASSERT_FALSE(run_task(io, send_text(*ws, "frame 1000")));
    EXPECT_EQ(run_task(io, read_one(*ws)).text.size(), 1000u);
    ASSERT_FALSE(run_task(io, send_text(*ws, "message 5000")));
    EXPECT_EQ(run_task(io, read_one(*ws)).text.size(), 5000u);
    ASSERT_FALSE(run_task(io, send_text(*ws, "message 5001")));
    EXPECT_EQ(run_task(io, read_one(*ws)).ec, websocket::error::message_too_big);

    auto fresh = dial(io, url(peer), o);
    ASSERT_TRUE(fresh) << fresh.error().text();
    ASSERT_FALSE(run_task(io, send_text(*fresh, "frame 1001")));
    auto r = run_task(io, read_one(*fresh));
    EXPECT_EQ(r.ec, asio::error::message_size) << r.ec.message() << " " << r.text.size();
}

TEST_P(LinkTest, ASilentListenerRunsIntoTheDeadline) {
    RawPeer silent(io, "");
    hv::testing::ManualSteadyClock clock;
    auto o = options();
    o.clock = &clock;
    std::optional<Result<ClientStream>> got;
    asio::co_spawn(io, connected(fmt::format("{}://127.0.0.1:{}/v1/device", tls() ? "wss" : "ws", silent.port()), o),
                   [&](std::exception_ptr, std::optional<Result<ClientStream>> r) { got.emplace(std::move(*r)); });
    // Until the listener holds what the client sent first (its hello or its request) and the
    // deadline waits.
    auto step = [&] {
        if (io.run_one_for(std::chrono::seconds(20)) == 0) throw std::runtime_error("the test's loop stalled");
    };
    while (silent.bytes_in() == 0 || clock.waiting() == 0) step();

    clock.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
    io.poll();
    EXPECT_FALSE(got.has_value());
    clock.advance(std::chrono::milliseconds(1));
    while (!got) step();
    ASSERT_FALSE(*got);
    EXPECT_TRUE(is_timeout(got->error())) << got->error().text();
    EXPECT_EQ(got->error().text(), tls() ? "TLS 연결을 맺지 못했다(127.0.0.1): 시간 안에 끝나지 않았다"
                                         : "WebSocket 연결을 열지 못했다(/v1/device): 시간 안에 끝나지 않았다");
    // The abandoned connection is closed, not left behind.
    while (silent.closed_by_client() == 0) step();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, LinkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// ---- certificates ----

TEST(TlsCheckTest, OnlyAChainToTheGivenRootForThisHostAndForServersNowIsTrusted) {
    Pki pki;
    struct Case {
        const char* name;
        crypto::TlsContext server;
        std::string host;
        std::string why;  // empty: accepted
    } cases[] = {
        {"the test root", pki.server(pki.good()), "127.0.0.1", ""},
        {"the test root by name", pki.server(pki.good()), "localhost", ""},
        {"another root", crypto::testing::server_context(pki.other.issue(pki.good())), "127.0.0.1",
         "unable to get local issuer certificate"},
        {"another name", pki.server({.dns_names = {"kiosk.test"}}), "localhost", "hostname mismatch"},
        {"another address", pki.server({.ip_addresses = {"127.0.0.2"}}), "127.0.0.1", "IP address mismatch"},
        {"a name for an address", pki.server({.dns_names = {"127.0.0.1"}}), "127.0.0.1", "IP address mismatch"},
        {"expired",
         pki.server({.ip_addresses = {"127.0.0.1"},
                     .not_before = std::chrono::hours(-48),
                     .not_after = std::chrono::hours(-24)}),
         "127.0.0.1", "certificate has expired"},
        {"not yet valid",
         pki.server({.ip_addresses = {"127.0.0.1"},
                     .not_before = std::chrono::hours(24),
                     .not_after = std::chrono::hours(48)}),
         "127.0.0.1", "certificate is not yet valid"},
        {"meant for clients", pki.server({.ip_addresses = {"127.0.0.1"}, .for_servers = false}), "127.0.0.1",
         "unsuitable certificate purpose"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        WsPeer peer(io, c.server);
        ConnectOptions o;
        o.tls = pki.trust;
        auto ws = dial(io, fmt::format("wss://{}:{}/v1/device", c.host, peer.port()), o);
        if (c.why.empty()) {
            EXPECT_TRUE(ws) << ws.error().text();
            continue;
        }
        ASSERT_FALSE(ws);
        EXPECT_EQ(ws.error().text(),
                  fmt::format("TLS 연결을 맺지 못했다({}): 서버 인증서를 믿을 수 없다: {}", c.host, c.why));
        while (peer.seen().tls_refused == 0) io.run_one();
    }
}

// ---- refusals before the network ----

TEST(RefusalTest, RefusedAddressesEndWithinOnePollWithoutTheNetwork) {
    Pki pki;
    const std::string plain =
        "ws:// 는 이 PC 안의 서버(localhost, 127.0.0.0/8, [::1])에만 쓸 수 있다. 다른 서버에는 wss:// 로 접속한다: ";
    struct Case {
        std::string url;
        bool with_roots;
        std::string error;
    } cases[] = {
        {"ws://192.0.2.10/v1/device", false, plain + "ws://192.0.2.10/v1/device"},
        {"ws://192.0.2.10/v1/device", true, plain + "ws://192.0.2.10/v1/device"},
        {"ws://[::ffff:127.0.0.1]:8787/v1/device", false, plain + "ws://[::ffff:127.0.0.1]:8787/v1/device"},
        {"http://127.0.0.1:8787/v1/device", false,
         "서버 주소는 ws:// 나 wss:// 여야 한다: http://127.0.0.1:8787/v1/device"},
        {"ws:///v1/device", false, "서버 주소에 호스트가 없다: ws:///v1/device"},
        {"wss://192.0.2.10/v1/device", false,
         "wss:// 서버를 확인할 루트 인증서가 주어지지 않았다: wss://192.0.2.10/v1/device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        asio::io_context io;
        ConnectOptions o;
        o.timeout = std::chrono::hours(1);
        if (c.with_roots) o.tls = pki.trust;
        std::optional<Result<ClientStream>> got;
        asio::co_spawn(io, connected(c.url, o),
                       [&](std::exception_ptr, std::optional<Result<ClientStream>> r) { got.emplace(std::move(*r)); });
        // Name resolution and connecting would both leave the operation waiting here.
        io.poll();
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().text(), c.error);
    }
}

TEST(RefusalTest, AClosedPortGivesTheConnectError) {
    asio::io_context io;
    unsigned short port;
    {
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    auto ws = dial(io, fmt::format("ws://127.0.0.1:{}/", port));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().chain().front(), fmt::format("서버에 TCP 로 접속하지 못했다(127.0.0.1:{})", port));
    EXPECT_EQ(ws.error().root(), error_code(asio::error::connection_refused).message());
}

TEST(LocalAddressTest, TheConnectionLeavesFromTheGivenAddressWithAPortOfItsOwn) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<tcp::endpoint> peers;
    // Takes each connection's peer and closes it, which ends the client's opening handshake.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
                if (ec) co_return;
                peers.push_back(socket.remote_endpoint());
            }
        },
        asio::detached);
    const std::string url = fmt::format("ws://127.0.0.1:{}/", acceptor.local_endpoint().port());
    for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4"}) {
        ConnectOptions o;
        o.local_address = asio::ip::make_address(from);
        EXPECT_FALSE(dial(io, url, std::move(o)));
    }
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].address().to_string(), "127.0.0.3");
    EXPECT_EQ(peers[1].address().to_string(), "127.0.0.3");
    EXPECT_EQ(peers[2].address().to_string(), "127.0.0.4");
    EXPECT_NE(peers[0].port(), peers[1].port());
}

// ---- the opening handshake on the wire ----

std::map<std::string, std::string> header_fields(const std::string& head, std::string* request_line) {
    std::map<std::string, std::string> fields;
    std::size_t at = head.find("\r\n");
    *request_line = head.substr(0, at);
    for (at += 2; at < head.size();) {
        std::size_t end = head.find("\r\n", at);
        if (end == at || end == std::string::npos) break;
        std::string line = head.substr(at, end - at);
        std::size_t colon = line.find(':');
        fields[line.substr(0, colon)] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = end + 2;
    }
    return fields;
}

TEST(HandshakeTest, RequestCarriesTheRequiredHeadersOnlyWithAFreshKey) {
    asio::io_context io;
    RawPeer peer(io, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    for (int i = 0; i < 2; ++i) {
        auto ws = dial(io, fmt::format("ws://127.0.0.1:{}/base/v1/device?probe=1", peer.port()));
        ASSERT_FALSE(ws);
        EXPECT_EQ(ws.error().text(),
                  "WebSocket 연결을 열지 못했다(/base/v1/device?probe=1): 서버의 답이 101 이 아니다(HTTP 404)");
    }
    ASSERT_EQ(peer.requests().size(), 2u);
    std::set<std::string> keys;
    for (const auto& head : peer.requests()) {
        std::string line;
        auto fields = header_fields(head, &line);
        EXPECT_EQ(line, "GET /base/v1/device?probe=1 HTTP/1.1");
        std::set<std::string> names;
        for (const auto& [name, value] : fields) names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Key",
                                                "Sec-WebSocket-Version"}));
        EXPECT_EQ(fields["Host"], fmt::format("127.0.0.1:{}", peer.port()));
        EXPECT_EQ(fields["Connection"], "Upgrade");
        EXPECT_EQ(fields["Upgrade"], "websocket");
        EXPECT_EQ(fields["Sec-WebSocket-Version"], "13");
        const std::string& key = fields["Sec-WebSocket-Key"];
        std::string raw(beast::detail::base64::decoded_size(key.size()), '\0');
        auto [written, read] = beast::detail::base64::decode(raw.data(), key.data(), key.size());
        EXPECT_EQ(key.size(), 24u);
        EXPECT_EQ(written, 16u);
        EXPECT_GE(read, 22u);
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 2u);
}

TEST(HandshakeTest, AnswersOtherThanTheUpgradeAreRefused) {
    struct Case {
        const char* name;
        std::string answer;
        std::string error;
    } cases[] = {
        {"200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "서버의 답이 101 이 아니다(HTTP 200)"},
        {"redirect", "HTTP/1.1 301 Moved Permanently\r\nLocation: ws://127.0.0.1/\r\nContent-Length: 0\r\n\r\n",
         "서버의 답이 101 이 아니다(HTTP 301)"},
        {"wrong accept",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         "서버의 Sec-WebSocket-Accept 가 보낸 키에 맞지 않는다"},
        {"no accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         "서버의 Sec-WebSocket-Accept 가 보낸 키에 맞지 않는다"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        RawPeer peer(io, c.answer);
        auto ws = dial(io, fmt::format("ws://localhost:{}/v1/operator", peer.port()));
        ASSERT_FALSE(ws);
        EXPECT_EQ(ws.error().text(), "WebSocket 연결을 열지 못했다(/v1/operator): " + c.error);
        EXPECT_FALSE(is_timeout(ws.error()));
    }
}

}  // namespace
