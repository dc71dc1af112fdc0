// The remote address rules: the rule itself over a table, then through real links where the
// session reports the address it was handed.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server_fixture.hpp"

namespace hv::server::testing {
namespace {

// The throwing overload of make_address is used, so a mistyped peer in the table raises an
// exception in the test instead of being compared as some other address.
RemoteAddr ip(const char* text) { return asio::ip::make_address(text); }

TEST(RemoteAddrTest, FollowsThePeerModeLoopbackAndHeaderRules) {
    struct Case {
        const char* name;
        PeerMode mode;
        const char* peer;
        // nullopt means the request had no header, while "" is a header with nothing in it. Both
        // must give the peer, but they enter the rule differently.
        std::optional<std::string> forwarded;
        const char* expected;
    } cases[] = {
        {"last of a list", PeerMode::BehindLocalProxy, "127.0.0.1", "203.0.113.7, 198.51.100.2", "198.51.100.2"},
        {"single", PeerMode::BehindLocalProxy, "127.0.0.1", "198.51.100.2", "198.51.100.2"},
        {"trailing comma", PeerMode::BehindLocalProxy, "127.0.0.1", "198.51.100.2,", "127.0.0.1"},
        {"with port", PeerMode::BehindLocalProxy, "127.0.0.1", "198.51.100.2:5000", "127.0.0.1"},
        {"in brackets", PeerMode::BehindLocalProxy, "127.0.0.1", "[2001:db8::1]", "127.0.0.1"},
        {"ipv6 with blanks", PeerMode::BehindLocalProxy, "127.0.0.1", " 2001:db8::1 ", "2001:db8::1"},
        {"tab around", PeerMode::BehindLocalProxy, "127.0.0.1", "10.0.0.9,\t192.0.2.1\t", "192.0.2.1"},
        {"leading zero", PeerMode::BehindLocalProxy, "127.0.0.1", "010.0.0.1", "127.0.0.1"},
        {"not an address", PeerMode::BehindLocalProxy, "127.0.0.1", "unknown", "127.0.0.1"},
        {"empty", PeerMode::BehindLocalProxy, "127.0.0.1", "", "127.0.0.1"},
        {"zone index", PeerMode::BehindLocalProxy, "127.0.0.1", "fe80::1%eth0", "127.0.0.1"},
        {"byte above 0x7e", PeerMode::BehindLocalProxy, "127.0.0.1", "198.51.100.2, \xc3\xa9", "127.0.0.1"},
        {"control byte", PeerMode::BehindLocalProxy, "127.0.0.1", "198.51.100.2\x01", "127.0.0.1"},
        {"no header", PeerMode::BehindLocalProxy, "127.0.0.1", std::nullopt, "127.0.0.1"},
        {"all of 127/8", PeerMode::BehindLocalProxy, "127.45.6.7", "198.51.100.2", "198.51.100.2"},
        {"ipv6 loopback", PeerMode::BehindLocalProxy, "::1", "198.51.100.2", "198.51.100.2"},
        {"mapped loopback is not", PeerMode::BehindLocalProxy, "::ffff:127.0.0.1", "198.51.100.2", "::ffff:127.0.0.1"},
        {"outside peer", PeerMode::BehindLocalProxy, "192.0.2.10", "198.51.100.2", "192.0.2.10"},
        {"direct ignores header", PeerMode::Direct, "127.0.0.1", "198.51.100.2", "127.0.0.1"},
        {"mapped tail", PeerMode::BehindLocalProxy, "127.0.0.1", "::ffff:198.51.100.2", "::ffff:198.51.100.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty for a missing header. Otherwise it views the string held by the row, which
        // outlives the call.
        std::optional<std::string_view> forwarded;
        if (c.forwarded) forwarded = *c.forwarded;
        EXPECT_EQ(remote_addr_text(remote_addr_from(ip(c.peer), c.mode, forwarded)), c.expected);
    }
}

TEST(RemoteAddrTest, ParsesOnlyPlainAddressTexts) {
    struct Case {
        const char* text;
        const char* parsed;  // null: refused
    } cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"256.1.1.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"01.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"+1.2.3.4", nullptr},
        {"1.2.3.", nullptr},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8::1", "2001:db8::1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1::2::3", nullptr},
        {":::", nullptr},
        {":1::", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {"12345::", nullptr},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"::1.2.3.04", nullptr},
        {"1.2.3.4::", nullptr},
        {"fe80::1%1", nullptr},
        {"[::1]", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_ip_address(c.text);
        if (!c.parsed) {
            EXPECT_FALSE(parsed);
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the result. A failure
            // here leaves the whole test, so later rows are not run.
            ASSERT_TRUE(parsed);
            EXPECT_EQ(remote_addr_text(*parsed), c.parsed);
        }
    }
}

TEST(RemoteAddrTest, PeerModeTexts) {
    EXPECT_EQ(peer_mode_text(PeerMode::Direct), "Direct");
    EXPECT_EQ(peer_mode_text(PeerMode::BehindLocalProxy), "BehindLocalProxy");
}

// Sends the remote address it was handed, then ends.
asio::awaitable<void> tell_remote(std::shared_ptr<ServerState>, net::WsStream ws, RemoteAddr remote) {
    // Kept as a local in the coroutine frame because asio::buffer only refers to the bytes; they
    // must stay alive while the write is suspended.
    std::string text = remote_addr_text(remote);
    boost::system::error_code ec;
    // redirect_error puts a failure into ec instead of throwing, so a client that leaves early
    // does not end the coroutine with an exception, and the close is still attempted.
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
}

// The same handler fills both slots, so the device and the operator path can be checked with one
// expectation.
Links tell_remote_links() { return Links{tell_remote, tell_remote}; }

// Opens a new connection for each call, since tell_remote sends one message and closes. The
// headers are a list of pairs, not a map, so one name can be sent on several lines in a chosen
// order.
std::string remote_seen(const TestServer& server, const char* path,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
    WsClient client(server.endpoint(), path, headers);
    return client.read_text();
}

TEST(RemoteLinkTest, BehindProxyTakesTheLastEntryOfTheLastLine) {
    TestServer server(ServerOptions{.peers = PeerMode::BehindLocalProxy, .links = tell_remote_links()});
    for (const char* path : {"/v1/device", "/v1/operator"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(remote_seen(server, path, {{"X-Forwarded-For", "203.0.113.7, 198.51.100.2"}}), "198.51.100.2");
        EXPECT_EQ(remote_seen(server, path, {{"X-Forwarded-For", "198.51.100.9"}, {"X-Forwarded-For", "203.0.113.7"}}),
                  "203.0.113.7");
        EXPECT_EQ(remote_seen(server, path, {{"X-Forwarded-For", "198.51.100.2,"}}), "127.0.0.1");
        EXPECT_EQ(remote_seen(server, path, {{"X-Forwarded-For", "198.51.100.2:5000"}}), "127.0.0.1");
        EXPECT_EQ(remote_seen(server, path, {{"X-Forwarded-For", " 2001:db8::1 "}}), "2001:db8::1");
        EXPECT_EQ(remote_seen(server, path, {{"X-Forwarded-For", "198.51.100.2, \xc3\xa9"}}), "127.0.0.1");
        EXPECT_EQ(remote_seen(server, path, {}), "127.0.0.1");
    }
}

TEST(RemoteLinkTest, DirectIgnoresTheHeader) {
    // Leaves peers unset, so this also pins the default mode: if it became BehindLocalProxy, the
    // answer would be 198.51.100.2.
    TestServer server(ServerOptions{.links = tell_remote_links()});
    EXPECT_EQ(remote_seen(server, "/v1/device", {{"X-Forwarded-For", "198.51.100.2"}}), "127.0.0.1");
}

TEST(RemoteLinkTest, OtherLoopbackPeersCountAsTheProxy) {
    TestServer server(
        ServerOptions{.peers = PeerMode::BehindLocalProxy, .listen = "127.45.6.7", .links = tell_remote_links()});
    // The peer is whatever loopback address the kernel picks, so only the header's entry shows.
    EXPECT_EQ(remote_seen(server, "/v1/device", {{"X-Forwarded-For", "198.51.100.2"}}), "198.51.100.2");
}

TEST(RemoteLinkTest, Ipv6LoopbackCountsAsTheProxy) {
    // Held by pointer so that construction can sit inside the try while the server lives on for
    // the checks after it.
    std::unique_ptr<TestServer> server;
    try {
        server = std::make_unique<TestServer>(
            ServerOptions{.peers = PeerMode::BehindLocalProxy, .listen = "::1", .links = tell_remote_links()});
    } catch (const std::exception& e) {
        // Skipping returns from the test, so the null pointer is never dereferenced below. Any
        // std::exception from the constructor leads here.
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    EXPECT_EQ(remote_seen(*server, "/v1/device", {{"X-Forwarded-For", "198.51.100.2"}}), "198.51.100.2");
    EXPECT_EQ(remote_seen(*server, "/v1/device", {}), "::1");
}

}  // namespace
}  // namespace hv::server::testing
