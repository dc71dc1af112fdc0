// Reading a link's address, and the rule that plain ws:// stays on this PC.
#include <gtest/gtest.h>

#include <string>

#include "hv/net/address.hpp"

namespace {

using hv::net::LinkAddress;
using hv::net::read_link_address;

TEST(LinkAddressTest, ReadsSchemeHostPortAndTarget) {
    struct Case {
        std::string url;
        LinkAddress want;
    } cases[] = {
        {"ws://127.0.0.1:8787/v1/device", {false, "127.0.0.1", true, 8787, "127.0.0.1:8787", "/v1/device"}},
        {"ws://localhost/v1/operator?probe=1&x",
         {false, "localhost", false, 80, "localhost", "/v1/operator?probe=1&x"}},
        {"WS://LocalHost:9", {false, "LocalHost", false, 9, "LocalHost:9", "/"}},
        {"ws://127.255.0.9", {false, "127.255.0.9", true, 80, "127.255.0.9", "/"}},
        {"ws://[::1]:8080/a/b/", {false, "::1", true, 8080, "[::1]:8080", "/a/b/"}},
        {"ws://localhost:/x", {false, "localhost", false, 80, "localhost", "/x"}},
        {"wss://fleet.example.com/base/v1/device",
         {true, "fleet.example.com", false, 443, "fleet.example.com", "/base/v1/device"}},
        {"WSS://192.0.2.10:8443/x?y#part", {true, "192.0.2.10", true, 8443, "192.0.2.10:8443", "/x?y"}},
        {"wss://[2001:db8::1]", {true, "2001:db8::1", true, 443, "[2001:db8::1]", "/"}},
        {"wss://user:secret@fleet.example.com:1/", {true, "fleet.example.com", false, 1, "fleet.example.com:1", "/"}},
        {"wss://fleet%2Dprimary.example.com/",
         {true, "fleet-primary.example.com", false, 443, "fleet-primary.example.com", "/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto a = read_link_address(c.url);
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(*a, c.want);
    }
}

TEST(LinkAddressTest, RefusalsQuoteTheAddress) {
    const std::string plain =
        "ws:// 는 이 PC 안의 서버(localhost, 127.0.0.0/8, [::1])에만 쓸 수 있다. 다른 서버에는 wss:// 로 접속한다: ";
    struct Case {
        std::string url;
        std::string error;
    } cases[] = {
        {"http://127.0.0.1:8787/v1/device", "서버 주소는 ws:// 나 wss:// 여야 한다: http://127.0.0.1:8787/v1/device"},
        {"https://fleet.example.com/", "서버 주소는 ws:// 나 wss:// 여야 한다: https://fleet.example.com/"},
        {"wsx://localhost/", "서버 주소는 ws:// 나 wss:// 여야 한다: wsx://localhost/"},
        {"ws:///v1/device", "서버 주소에 호스트가 없다: ws:///v1/device"},
        {"ws:/v1/device", "서버 주소에 호스트가 없다: ws:/v1/device"},
        {"wss:fleet.example.com", "서버 주소에 호스트가 없다: wss:fleet.example.com"},
        {"wss://[v1.fe]/", "서버 주소의 호스트는 DNS 이름이나 IP 주소여야 한다: wss://[v1.fe]/"},
        {"wss://bad%20host/", "서버 주소의 호스트는 DNS 이름이나 IP 주소여야 한다: wss://bad%20host/"},
        {"wss://kiosk.example.com:0/", "서버 주소의 포트를 쓸 수 없다: wss://kiosk.example.com:0/"},
        {"wss://kiosk.example.com:65536/", "서버 주소의 포트를 쓸 수 없다: wss://kiosk.example.com:65536/"},
        {"wss://kiosk.example.com:99999999999999999999/",
         "서버 주소의 포트를 쓸 수 없다: wss://kiosk.example.com:99999999999999999999/"},
        {"ws://192.0.2.10/v1/device", plain + "ws://192.0.2.10/v1/device"},
        {"ws://10.0.0.1:8787", plain + "ws://10.0.0.1:8787"},
        {"ws://[::ffff:127.0.0.1]:8787/", plain + "ws://[::ffff:127.0.0.1]:8787/"},
        {"ws://[::2]/", plain + "ws://[::2]/"},
        {"ws://localhost.example.com/", plain + "ws://localhost.example.com/"},
        {"ws://fleet.example.com/v1/device", plain + "ws://fleet.example.com/v1/device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto a = read_link_address(c.url);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().text(), c.error);
    }
}

TEST(LinkAddressTest, TextThatIsNoAbsoluteAddressIsUnreadable) {
    for (std::string url : {"", "/v1/operator", "127.0.0.1:8787", " ws://127.0.0.1/", "ws://127.0.0.1/a b",
                            "ws://127.0.0.1.example.com/", "wss://127.0.0.1x/", "wss://1.2.3.4.5/", "wss://[::1]x/"}) {
        SCOPED_TRACE(url);
        auto a = read_link_address(url);
        ASSERT_FALSE(a);
        EXPECT_TRUE(a.error().text().starts_with("서버 주소로 읽을 수 없다(" + url + "): ")) << a.error().text();
    }
}

}  // namespace
