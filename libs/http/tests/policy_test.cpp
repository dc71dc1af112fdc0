// The connect policy's address rule, and where a key-bearing base may use plain http.
#include "hv/http/policy.hpp"

#include <gtest/gtest.h>

namespace hv::http {
namespace {

struct AddressCase {
    const char* address;
    const char* strict;     // the refusal, or "" for allowed
    bool loopback_allowed;  // allowed by the tests' policy
};

TEST(ConnectPolicy, TheStrictOneRefusesThisMachineAndItsLan) {
    const AddressCase cases[] = {
        {"127.0.0.1", "loopback", true},
        {"127.255.0.9", "loopback", true},
        {"::1", "loopback", true},
        {"0.0.0.0", "this host", false},
        {"0.1.2.3", "this host", false},
        {"::", "this host", false},
        {"10.0.0.1", "private", false},
        {"10.255.255.255", "private", false},
        {"172.16.0.1", "private", false},
        {"172.31.255.254", "private", false},
        {"192.168.0.10", "private", false},
        {"fec0::1", "private", false},
        {"169.254.169.254", "link-local", false},
        {"fe80::1", "link-local", false},
        {"febf::1", "link-local", false},
        {"fc00::1", "unique-local", false},
        {"fd12:3456::1", "unique-local", false},
        {"::ffff:10.0.0.1", "private", false},
        {"::ffff:127.0.0.1", "loopback", true},
        {"::ffff:8.8.8.8", "", true},
        {"172.15.255.255", "", true},
        {"172.32.0.0", "", true},
        {"192.169.0.1", "", true},
        {"169.253.0.1", "", true},
        {"11.0.0.1", "", true},
        {"8.8.8.8", "", true},
        {"203.0.113.7", "", true},
        {"fe00::1", "", true},
        {"fbff::1", "", true},
        {"2001:4860:4860::8888", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto address = boost::asio::ip::make_address(c.address);
        const auto why = ConnectPolicy::strict().refusal(address);
        // An allowed address has no reason, which value_or turns into the empty text used in the
        // table.
        EXPECT_EQ(std::string(why.value_or("")), c.strict);
        EXPECT_EQ(ConnectPolicy::strict_but_loopback().allows(address), c.loopback_allowed);
        EXPECT_TRUE(ConnectPolicy::any_address().allows(address));
    }
}

TEST(KeyBearingBase, PlainHttpGoesOnlyToThisMachine) {
    struct Case {
        const char* base;
        bool ok;
    };
    const Case cases[] = {
        {"https://dapi.kakao.com", true}, {"HTTPS://api.example", true},        {"http://127.0.0.1:8080", true},
        {"http://127.1.2.3", true},       {"http://localhost:9000", true},      {"http://LocalHost", true},
        {"http://[::1]:81", true},        {"http://[::ffff:127.0.0.1]", false}, {"http://localhost.example.com", false},
        {"http://10.0.0.1", false},       {"http://dapi.kakao.com", false},     {"ftp://127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto got = check_key_bearing_base(c.base);
        EXPECT_EQ(got.has_value(), c.ok);
    }
    auto plain = check_key_bearing_base("http://dapi.kakao.com");
    ASSERT_FALSE(plain);
    // find_kind gives null when the error carries no such kind, so this shows that callers can
    // recognize the refusal without comparing its text.
    EXPECT_NE(plain.error().find_kind<PlainKeyOffLoopback>(), nullptr);
    EXPECT_EQ(plain.error().text(),
              "키를 보내는 주소는 https:// 여야 한다. http:// 는 이 PC 안(localhost, 127.0.0.0/8, [::1])에만 쓸 수 "
              "있다: http://dapi.kakao.com");
}

}  // namespace
}  // namespace hv::http
