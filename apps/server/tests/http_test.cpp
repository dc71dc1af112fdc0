// The routes, the opening-handshake refusals, the link settings and the graceful shutdown,
// all against the real server over real sockets.
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server_fixture.hpp"

namespace hv::server::testing {
namespace {

using boost::system::error_code;

// What a test link saw: the error that ended its reads.
struct Probe {
    // Shared between the server side, where a link's coroutine calls end, and the test thread,
    // which blocks in wait_end. The mutex guards ended, and the optional tells "not ended yet"
    // from any error value.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<error_code> ended;

    void end(error_code ec) {
        std::lock_guard lock(mu);
        ended = ec;
        cv.notify_all();
    }
    // The predicate makes the order of the two calls irrelevant: an end that came first is
    // returned at once. There is no time limit, so a link that never ends blocks the test here.
    error_code wait_end() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return ended.has_value(); });
        return *ended;
    }
};

// Echoes short texts, answers long ones with their size and "remote" with the remote address.
asio::awaitable<void> echo_link(std::shared_ptr<Probe> probe, std::shared_ptr<ServerState>, net::WsStream ws,
                                RemoteAddr remote) {
    for (;;) {
        beast::flat_buffer buffer;
        error_code ec;
        // redirect_error puts a failed read into ec instead of throwing, so the coroutine reaches
        // probe->end with the exact error the tests compare. A normal close arrives here too, as
        // websocket::error::closed.
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            probe->end(ec);
            co_return;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        // A text of exactly 64 characters is still echoed; 65 come back as "size:65". This keeps
        // the 64 MiB test from sending its whole message back.
        std::string reply = text == "remote"   ? remote_addr_text(remote)
                            : text.size() > 64 ? fmt::format("size:{}", text.size())
                                               : text;
        ws.text(true);
        // The write's error is not examined. The loop goes on to the next read, and that read's
        // result decides when the link ends and what the probe is told.
        co_await ws.async_write(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    }
}

Links echo_links(const std::shared_ptr<Probe>& probe) {
    // The lambda holds its own reference to the probe, so the probe lives as long as the server
    // can start links. Links from one call share that probe, and a later end overwrites an earlier
    // one.
    auto link = [probe](std::shared_ptr<ServerState> st, net::WsStream ws, RemoteAddr r) {
        return echo_link(probe, std::move(st), std::move(ws), r);
    };
    return Links{link, link};
}

class HttpTest : public ::testing::Test {
protected:
    // Must stay above server: members are initialised in declaration order, and server's
    // initialiser passes probe to echo_links.
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    TestServer server{ServerOptions{.links = echo_links(probe)}};
};

TEST_F(HttpTest, HealthzAnswersOkAsPlainText) {
    auto res = http_request(server.endpoint(), http::verb::get, "/healthz");
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), "ok");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(HttpTest, RoutesAnswerWithTheLayersStandardStatuses) {
    // A known path with a wrong method gives 405, and an unknown path gives 404 whatever the
    // method. The query is left out of the match, while a trailing slash makes another path.
    struct Case {
        http::verb method;
        std::string target;
        http::status status;
    } cases[] = {
        {http::verb::get, "/", http::status::not_found},
        {http::verb::get, "/healthz/", http::status::not_found},
        {http::verb::get, "/v1/devices", http::status::not_found},
        {http::verb::post, "/nowhere", http::status::not_found},
        {http::verb::get, "/healthz?probe=1", http::status::ok},
        {http::verb::post, "/healthz", http::status::method_not_allowed},
        {http::verb::put, "/v1/device", http::status::method_not_allowed},
        {http::verb::delete_, "/v1/operator", http::status::method_not_allowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = http_request(server.endpoint(), c.method, c.target);
        EXPECT_EQ(res.result(), c.status);
        if (c.status != http::status::ok) {
            EXPECT_EQ(res.body(), "");
        }
    }
}

TEST_F(HttpTest, HeadOnHealthzAnswersWithoutBody) {
    // The answer to HEAD names the length that GET would have, 2 for "ok", but sends no body
    // bytes. A reader that went by Content-Length would wait for bytes that never come.
    auto res = http_request(server.endpoint(), http::verb::head, "/healthz", {}, true);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res[http::field::content_length], "2");
    EXPECT_EQ(res.body(), "");
}

TEST_F(HttpTest, EachUpgradeRefusalAnswersItsText) {
    struct Case {
        const char* name;
        std::string header;
        std::optional<std::string> value;  // none: header left out
        http::status status;
        std::string body;
    } cases[] = {
        {"no connection", "Connection", std::nullopt, http::status::bad_request,
         "Connection header did not include 'upgrade'"},
        {"connection keep-alive", "Connection", "keep-alive", http::status::bad_request,
         "Connection header did not include 'upgrade'"},
        {"no upgrade", "Upgrade", std::nullopt, http::status::bad_request,
         "`Upgrade` header did not include 'websocket'"},
        {"upgrade list", "Upgrade", "websocket, h2c", http::status::bad_request,
         "`Upgrade` header did not include 'websocket'"},
        {"no key", "Sec-WebSocket-Key", std::nullopt, http::status::bad_request, "`Sec-WebSocket-Key` header missing"},
        {"version 8", "Sec-WebSocket-Version", "8", http::status::bad_request,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"no version", "Sec-WebSocket-Version", std::nullopt, http::status::bad_request,
         "`Sec-WebSocket-Version` header did not include '13'"},
    };
    for (const char* path : {"/v1/device", "/v1/operator"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", path, c.name));
            auto headers = upgrade_headers();
            // The good header is removed first, so that a case's value replaces it and does not
            // stand beside it. The name is compared exactly, so a case must spell it as
            // upgrade_headers does; otherwise the good one would stay and the request would not
            // test the refusal.
            std::erase_if(headers, [&](const auto& h) { return h.first == c.header; });
            if (c.value) headers.emplace_back(c.header, *c.value);
            auto res = http_request(server.endpoint(), http::verb::get, path, headers);
            EXPECT_EQ(res.result(), c.status);
            EXPECT_EQ(res.body(), c.body);
            EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
        }
    }
}

TEST_F(HttpTest, HeadOnALinkIsRefusedWithoutBody) {
    auto res = http_request(server.endpoint(), http::verb::head, "/v1/device", upgrade_headers(), true);
    EXPECT_EQ(res.result(), http::status::method_not_allowed);
    // Computed from the refusal text, 28 characters, because HEAD hides the text itself and its
    // length is the only trace of it.
    EXPECT_EQ(res[http::field::content_length],
              std::to_string(std::string_view("Request method must be `GET`").size()));
    EXPECT_EQ(res.body(), "");
}

TEST_F(HttpTest, LooseButValidHeadersUpgrade) {
    // "keep-alive, Upgrade" carries the word, and the Upgrade value's case does not count.
    WsClient client(server.endpoint(), "/v1/device", {{"Connection", "keep-alive"}, {"Upgrade", "WebSocket"}});
    // The temporary string lives until the end of the full expression, which is long enough
    // because this write is synchronous. An asynchronous write would need a buffer that outlives
    // the call.
    client.ws.write(asio::buffer(std::string("hi")));
    EXPECT_EQ(client.read_text(), "hi");
}

TEST_F(HttpTest, GoodUpgradeAnswersWithoutSubprotocol) {
    for (const char* path : {"/v1/device", "/v1/operator"}) {
        SCOPED_TRACE(path);
        // The client offers a subprotocol and the server picks none. In the WebSocket handshake
        // that is shown by leaving the header out of the answer.
        WsClient client(server.endpoint(), path, {{"Sec-WebSocket-Protocol", "chat"}});
        EXPECT_EQ(client.response.result(), http::status::switching_protocols);
        EXPECT_EQ(client.response.count(http::field::sec_websocket_protocol), 0u);
        EXPECT_EQ(client.response[http::field::sec_websocket_accept].empty(), false);
        client.ws.write(asio::buffer(std::string("hello")));
        EXPECT_EQ(client.read_text(), "hello");
    }
}

TEST_F(HttpTest, AcceptValueFollowsTheClientsKey) {
    // The accept value is derived from the client's key, so the fixed value below holds only while
    // upgrade_headers sends the key that belongs to it.
    auto res = http_request(server.endpoint(), http::verb::get, "/v1/device", upgrade_headers(), true);
    EXPECT_EQ(res.result(), http::status::switching_protocols);
    // RFC 6455 section 1.3's own example.
    EXPECT_EQ(res[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(res[http::field::upgrade], "websocket");
}

TEST_F(HttpTest, PingsAndClosesAreAnsweredByTheLink) {
    WsClient client(server.endpoint(), "/v1/operator");
    // A plain bool is enough: Beast calls the control callback from within the client's own read,
    // on this thread.
    bool pong = false;
    client.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong && payload == "are you there") pong = true;
    });
    client.ws.ping("are you there");
    // The text is sent after the ping, so the server's read handles the ping first and its pong
    // precedes the echo. Once read_text returns, the pong has been seen and needs no wait of its
    // own.
    client.ws.write(asio::buffer(std::string("after ping")));
    EXPECT_EQ(client.read_text(), "after ping");
    EXPECT_TRUE(pong);

    client.ws.close(websocket::close_code::normal);
    EXPECT_EQ(probe->wait_end(), websocket::error::closed);
}

TEST_F(HttpTest, MessageOfExactly64MiBInFramesOf16MiBIsAccepted) {
    WsClient client(server.endpoint(), "/v1/device");
    // With automatic fragmentation on, Beast would split each write into smaller frames, and
    // frames of the full permitted size would never reach the server.
    client.ws.auto_fragment(false);
    std::string frame(net::link_max_frame, 'x');
    // Three unfinished frames and the final one make 4 × 16 MiB = 64 MiB, or 67108864 bytes,
    // exactly the message limit.
    for (int i = 0; i < 3; ++i) client.ws.write_some(false, asio::buffer(frame));
    client.ws.write_some(true, asio::buffer(frame));
    EXPECT_EQ(client.read_text(), fmt::format("size:{}", net::link_max_message));
}

TEST_F(HttpTest, MessageOneByteOver64MiBFailsTheRead) {
    WsClient client(server.endpoint(), "/v1/device");
    client.ws.auto_fragment(false);
    std::string frame(net::link_max_frame, 'x');
    // Four frames fill the limit without finishing the message, so the single byte that follows is
    // what exceeds it. Each frame is within the frame limit, so only the message limit can be hit.
    for (int i = 0; i < 4; ++i) client.ws.write_some(false, asio::buffer(frame));
    error_code ec;
    client.ws.write_some(true, asio::buffer(std::string("x")), ec);
    // The server closes the link and waits for this side's end of the stream.
    client.ws.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    EXPECT_EQ(probe->wait_end(), websocket::error::message_too_big);
}

TEST_F(HttpTest, FrameOneByteOver16MiBFailsTheRead) {
    WsClient client(server.endpoint(), "/v1/device");
    client.ws.auto_fragment(false);
    std::string frame(net::link_max_frame + 1, 'x');
    error_code ec;
    // The error is taken, not thrown, because the server can refuse the frame and close while the
    // payload is still being written. The test judges only what the server's read reported.
    client.ws.write_some(true, asio::buffer(frame), ec);
    // An oversized frame ends the read with Asio's message_size, an oversized message with Beast's
    // message_too_big, so the two tests tell the limits apart.
    EXPECT_EQ(probe->wait_end(), asio::error::message_size);
}

TEST_F(HttpTest, UnmaskedClientFrameIsAProtocolError) {
    // A raw socket is needed because Beast's client masks its frames as the protocol demands and
    // so cannot send this one.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(server.endpoint());
    std::string req =
        "GET /v1/device HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(socket, asio::buffer(req));
    asio::streambuf head;
    // read_until may take in more than the response head. Bytes of the close frame can already be
    // in head, which is why the text after the blank line is kept below.
    asio::read_until(socket, head, "\r\n\r\n");
    // 0x81 is a final text frame. 0x02 is a length of 2 with the mask bit clear; a masked frame
    // would have 0x82 here, followed by a four-byte mask.
    const unsigned char unmasked[] = {0x81, 0x02, 'h', 'i'};
    asio::write(socket, asio::buffer(unmasked));
    // Closes only the sending side, so the server sees the end of the stream while its close frame
    // can still be read here.
    socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(probe->wait_end(), websocket::condition::protocol_violation);
    // What is left is the server's close frame with status 1002.
    std::string rest = std::string(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    rest = rest.substr(rest.find("\r\n\r\n") + 4);
    error_code ec;
    char buf[64];
    for (std::size_t n; (n = socket.read_some(asio::buffer(buf), ec)) > 0 && !ec;) rest.append(buf, n);
    // A close frame with a status takes at least four bytes: opcode, length and the two status
    // bytes.
    ASSERT_GE(rest.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(rest[0]), 0x88);
    // The status is big-endian: 0x03 and 0xEA give 3 × 256 + 234 = 1002. The casts keep 0xEA from
    // being sign-extended where char is signed.
    EXPECT_EQ((static_cast<unsigned char>(rest[2]) << 8) | static_cast<unsigned char>(rest[3]), 1002);
}

TEST_F(HttpTest, ShutdownClosesIdleConnectionsAndLeavesLinksAlone) {
    asio::io_context io;
    tcp::socket idle(io);
    idle.connect(server.endpoint());
    // Version 11 means HTTP/1.1, where a connection stays open by default. After the answer it is
    // idle between two requests, the state that shutdown must end.
    http::request<http::empty_body> req{http::verb::get, "/healthz", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(idle, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(idle, buffer, res);
    ASSERT_TRUE(res.keep_alive());

    WsClient link(server.endpoint(), "/v1/device");

    EXPECT_TRUE(server.stop());

    error_code ec;
    char byte;
    // An eof shows an orderly close; a reset would give a different error.
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);

    link.ws.write(asio::buffer(std::string("still here")));
    EXPECT_EQ(link.read_text(), "still here");

    tcp::socket late(io);
    late.connect(server.endpoint(), ec);
    EXPECT_TRUE(ec);
}

// ---- read limits ----

class HttpReadLimitTest : public ::testing::Test {
protected:
    // A new connection, once the server waits for its head.
    tcp::socket connect() {
        const auto due = timers->now() + limit;
        // Counted before connecting, so the wait below asks for one more sleep with this due time.
        // Without that wait a test could advance the clock before the server began its own, and
        // the limit would run from a later moment. A second connection at the same clock time
        // waits for a count of 2.
        const auto before = timers->sleepers_begun(due);
        tcp::socket socket(io);
        socket.connect(server.endpoint());
        timers->wait_for_sleepers(due, before + 1);
        return socket;
    }
    static void send(tcp::socket& socket, std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
    // The buffer is shared by the sockets of a test, so a response must be read whole with nothing
    // behind it; leftover bytes would be taken as the start of the next socket's answer.
    http::response<http::string_body> answer(tcp::socket& socket) {
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        return res;
    }
    std::string late_line(std::uint64_t n) const {
        return hv::log::format_event(hv::log::Level::info, "hv_server", "제때 요청을 다 보내지 않은 연결을 닫았다",
                                     {{"connections", n}});
    }

    // Declared before server, as are timers and limit, so the capture is in place when the server
    // starts and is destroyed only after it.
    LogCapture log;
    std::shared_ptr<ManualSteadyClock> timers = std::make_shared<ManualSteadyClock>();
    const std::chrono::seconds limit{http_read_limit_s};
    TestServer server{ServerOptions{.http = HttpSettings{.timers = timers}}};
    asio::io_context io;
    beast::flat_buffer buffer;
};

constexpr std::string_view healthz_request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(HttpReadLimitTest, AHeadThatArrivesWithinTheLimitIsAnswered) {
    auto idle = connect();
    auto half = connect();
    // The first 20 characters end inside the version, at "GET /healthz HTTP/1.", so the head is
    // plainly incomplete.
    send(half, healthz_request.substr(0, 20));
    timers->wait_for_sleepers(ManualSteadyClock::start + limit, 3);  // the half head is being read
    // One millisecond short of the limit. The clock then stands still, so both requests can be
    // finished without racing against it.
    timers->advance(limit - std::chrono::milliseconds(1));
    send(idle, healthz_request);
    EXPECT_EQ(answer(idle).body(), "ok");
    send(half, healthz_request.substr(20));
    EXPECT_EQ(answer(half).body(), "ok");
}

TEST_F(HttpReadLimitTest, IdleAndHalfSentConnectionsAreClosedUnansweredAtTheLimit) {
    auto idle = connect();
    auto half_head = connect();
    send(half_head, healthz_request.substr(0, 20));
    auto half_body = connect();
    // Announces 10 body bytes and sends 3, so the head is complete and the server is left waiting
    // for the body.
    send(half_body, "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
    // One wait for the idle one; for the others also the head's read, and the body's.
    timers->wait_for_sleepers(ManualSteadyClock::start + limit, 6);
    timers->advance(limit);
    // An empty string means that the connection closed without a single byte of answer, not even
    // an error status.
    for (auto* socket : {&idle, &half_head, &half_body}) EXPECT_EQ(until_closed(*socket), "");
}

TEST_F(HttpReadLimitTest, ABodyHasTheLimitFromItsHeadAndTheNextHeadFromTheAnswer) {
    const auto t0 = ManualSteadyClock::start;
    auto completed = connect();
    auto stalled = connect();
    timers->advance(std::chrono::seconds(6));
    const std::string head = "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nab";
    send(completed, head);
    send(stalled, head);
    // The heads went out at second 6, so with a limit of 10 seconds both bodies are due at 16,
    // although the connections themselves were due at 10.
    timers->wait_for_sleepers(t0 + std::chrono::seconds(16), 2);

    // Past the connections' own limit, the bodies still have time.
    timers->advance(std::chrono::seconds(6));
    send(completed, "cd");
    EXPECT_EQ(answer(completed).result(), http::status::method_not_allowed);
    timers->wait_for_sleepers(t0 + std::chrono::seconds(22), 1);  // the next head, counted from the answer
    // The clock goes from 12 to 16, when the stalled body is due. The completed connection has
    // until 22 and stays open.
    timers->advance(std::chrono::seconds(4));
    EXPECT_EQ(until_closed(stalled), "");

    // Second 21, one before the next head is due. The answer given here moves the following limit
    // to 31, which the last advance reaches exactly.
    timers->advance(std::chrono::seconds(5));
    send(completed, healthz_request);
    EXPECT_EQ(answer(completed).body(), "ok");
    timers->wait_for_sleepers(t0 + std::chrono::seconds(31), 1);
    timers->advance(std::chrono::seconds(10));
    EXPECT_EQ(until_closed(completed), "");
}

TEST_F(HttpReadLimitTest, ClosedConnectionsAreCountedInOneLineAMinute) {
    // The server's minute timer must be asleep before the clock moves, or its first minute would
    // be counted from a later time.
    timers->wait_for_sleeper(ManualSteadyClock::start + std::chrono::minutes(1));
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connect());
    timers->advance(limit);
    for (auto& socket : idle) EXPECT_EQ(until_closed(socket), "");
    EXPECT_FALSE(log.contains("제때 요청을"));

    // 60 − 10 = 50 seconds more bring the clock to the full minute, and only then is the line for
    // the three closed connections written.
    timers->advance(std::chrono::minutes(1) - limit);
    log.wait_for("제때 요청을");
    EXPECT_EQ(log.matching("제때 요청을"), std::vector{late_line(3)});

    // A minute without any says nothing; the count of the last one comes at shutdown.
    timers->wait_for_sleeper(ManualSteadyClock::start + std::chrono::minutes(2));
    timers->advance(std::chrono::minutes(1));
    // The next sleep shows that the second minute has been dealt with, so a line for it would
    // already be due before the new connection is made.
    timers->wait_for_sleeper(ManualSteadyClock::start + std::chrono::minutes(3));
    auto one_more = connect();
    timers->advance(limit);
    EXPECT_EQ(until_closed(one_more), "");
    EXPECT_TRUE(server.stop());
    log.wait_for("제때 요청을", 2);
    // The last line says 1, not 4: the count starts again after each line.
    EXPECT_EQ(log.matching("제때 요청을"), (std::vector{late_line(3), late_line(1)}));
}

TEST_F(HttpReadLimitTest, AnUpgradedLinkIsNoLongerHeldToTheLimit) {
    TestServer echo{
        ServerOptions{.links = echo_links(std::make_shared<Probe>()), .http = HttpSettings{.timers = timers}}};
    WsClient client(echo.endpoint(), "/v1/device");
    // Three times the limit passes on the clock that this server shares with the fixture's. Had
    // the opening request's limit stayed in force after the upgrade, the echo below would fail.
    timers->advance(limit * 3);
    client.ws.write(asio::buffer(std::string("still here")));
    EXPECT_EQ(client.read_text(), "still here");
}

TEST(HttpDefaultLinksTest, BothLinksUpgradeToTheirSessions) {
    // Default options, so no echo links are installed. The test therefore checks the handshake
    // alone and sends no messages.
    TestServer server;
    for (const char* path : {"/v1/device", "/v1/operator"}) {
        SCOPED_TRACE(path);
        WsClient client(server.endpoint(), path, {{"Sec-WebSocket-Protocol", "chat"}});
        EXPECT_EQ(client.response.result(), http::status::switching_protocols);
        EXPECT_EQ(client.response.count(http::field::sec_websocket_protocol), 0u);
    }
}

}  // namespace
}  // namespace hv::server::testing
