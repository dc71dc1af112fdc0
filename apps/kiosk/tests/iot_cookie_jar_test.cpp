// The IoT login's cookie jar: RFC 6265's own examples for matching, replacement, Secure and
// expiry; public suffixes refused; the stored text exactly and through a round trip; the jar as
// the HTTP client's cookie hook against the HTTP stub.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hv/http/client.hpp"
#include "hv/kiosk/iot/cookie_jar.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/http_stub.hpp"
#include "iot_support.hpp"

namespace hv::kiosk::iot {
namespace {

// 2026-01-01T00:00:00Z
constexpr std::int64_t start_ms = 1'767'225'600'000;

// The clock stands before the jar because the jar is built on it, and moving the clock later
// changes which of the jar's cookies count as expired.
struct Jar : ::testing::Test {
    hv::testing::ManualClock clock{start_ms};
    CookieJar jar{clock};
    // With no cookie to send there is no header value at all, as opposed to an empty one. The
    // substitute text keeps the two apart in comparisons.
    std::string header(std::string_view url) { return jar.cookie_header(url).value_or("(none)"); }
};

// RFC 6265 section 3.1: the server's Set-Cookie values and the Cookie header that follows.
TEST_F(Jar, TheIntroductionsExamplesSendWhatTheRfcShows) {
    ASSERT_TRUE(jar.store("http://example.com/", "SID=31d4d96e407aad42"));
    EXPECT_EQ(header("http://example.com/"), "SID=31d4d96e407aad42");
    EXPECT_EQ(header("http://www.example.com/"), "(none)");  // host-only

    CookieJar second(clock);
    ASSERT_TRUE(second.store("https://example.com/", "SID=31d4d96e407aad42; Path=/; Secure; HttpOnly"));
    ASSERT_TRUE(second.store("https://example.com/", "lang=en-US; Path=/; Domain=example.com"));
    // Both cookies have the path "/", so the older one comes first.
    EXPECT_EQ(second.cookie_header("https://example.com/").value_or(""), "SID=31d4d96e407aad42; lang=en-US");
    EXPECT_EQ(second.cookie_header("http://www.example.com/").value_or(""), "lang=en-US");  // Secure stays home

    // Deleting a cookie by an Expires date in the past, the RFC's way.
    ASSERT_TRUE(second.store("https://example.com/", "lang=; Expires=Sun, 06 Nov 1994 08:49:37 GMT"));
    // The deleting cookie has no Domain attribute while the stored lang had one. It still replaces
    // that cookie, since name, domain example.com and path "/" agree; otherwise the old lang would
    // still be sent.
    EXPECT_EQ(second.cookie_header("https://example.com/").value_or(""), "SID=31d4d96e407aad42");
    EXPECT_EQ(second.cookies().size(), 2u);  // the expired one is kept, never sent
}

TEST_F(Jar, DomainAttributesFollowDomainMatchingAndPublicSuffixesAreRefused) {
    struct Case {
        std::string_view from;
        std::string_view set_cookie;
        bool stored;
        std::string_view sent_to;  // an address that gets it, when stored
        std::string_view not_to;   // one that does not
    };
    // The leading dot and the letter case of a Domain do not matter. A match needs a dot at the
    // boundary, so badexample.com is not under example.com. The IP case also shows that the port
    // plays no part: a cookie set on port 8080 goes to the default port.
    const Case cases[] = {
        {"http://www.example.com/", "a=1; Domain=example.com", true, "http://example.com/", "http://example.org/"},
        {"http://www.example.com/", "a=1; Domain=.Example.COM", true, "http://x.y.example.com/",
         "http://badexample.com/"},
        {"http://www.example.com/", "a=1; Domain=www.example.com", true, "http://a.www.example.com/",
         "http://example.com/"},
        {"http://example.com/", "a=1; Domain=bar.example.com", false, "", ""},
        {"http://example.com/", "a=1; Domain=example.org", false, "", ""},
        {"http://www.example.com/", "a=1; Domain=com", false, "", ""},
        {"http://www.example.co.uk/", "a=1; Domain=co.uk", false, "", ""},
        {"http://www.example.co.kr/", "a=1; Domain=co.kr", false, "", ""},
        // A public suffix that is the host itself makes a host-only cookie.
        {"http://co.uk/", "a=1; Domain=co.uk", true, "http://co.uk/", "http://x.co.uk/"},
        // An empty Domain is no Domain.
        {"http://example.com/", "a=1; Domain=", true, "http://example.com/", "http://www.example.com/"},
        // An IP address is matched only as itself.
        {"http://127.0.0.1:8080/", "a=1; Domain=127.0.0.1", true, "http://127.0.0.1/", "http://1.127.0.0.1/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + std::string(c.set_cookie));
        // A new jar for each case, so a cookie from an earlier row cannot satisfy or spoil a later
        // one.
        CookieJar j(clock);
        EXPECT_EQ(j.store(c.from, c.set_cookie), c.stored);
        if (!c.stored) {
            EXPECT_TRUE(j.cookies().empty());
            continue;
        }
        EXPECT_EQ(j.cookie_header(c.sent_to).value_or(""), "a=1");
        EXPECT_FALSE(j.cookie_header(c.not_to));
    }
}

TEST_F(Jar, PathsDefaultToTheAddressesFolderAndMatchOnSlashes) {
    struct Case {
        std::string_view from;
        std::string_view set_cookie;
        std::string_view path;
        // Tells a path named by the server from a derived one even where both are "/"; the saved
        // text keeps this as the second element of "path".
        bool from_attribute;
    };
    // The default is the address's path up to, but not including, its last slash: /a/b/c gives
    // /a/b, and /a gives "/" because nothing would be left. The query is cut off first, so the
    // slash in ?x=/y does not count.
    const Case defaults[] = {
        {"http://example.com", "a=1", "/", false},
        {"http://example.com/a", "a=1", "/", false},
        {"http://example.com/a/b/c?x=/y", "a=1", "/a/b", false},
        {"http://example.com/a/b/", "a=1", "/a/b", false},
        {"http://example.com/a/b", "a=1; Path=docs", "/a", false},  // not starting with "/": the default
        {"http://example.com/a/b", "a=1; Path=/docs", "/docs", true},
        {"http://example.com/a/b", "a=1; Path=/docs; Path=/x", "/x", true},  // the last one counts
    };
    for (const Case& c : defaults) {
        SCOPED_TRACE(std::string(c.from) + " " + std::string(c.set_cookie));
        CookieJar j(clock);
        ASSERT_TRUE(j.store(c.from, c.set_cookie));
        EXPECT_EQ(j.cookies().at(0).path, c.path);
        EXPECT_EQ(j.cookies().at(0).path_from_attribute, c.from_attribute);
    }
    ASSERT_TRUE(jar.store("http://example.com/", "a=1; Path=/docs"));
    for (std::string_view yes : {"/docs", "/docs/", "/docs/Web/", "/docs/Web/HTTP"})
        EXPECT_EQ(header(fmt::format("http://example.com{}", yes)), "a=1") << yes;
    // /docsets begins with /docs, but the next character is no slash, so it is a different folder.
    // Case counts too, which rules out /Docs.
    for (std::string_view no : {"/", "/docsets", "/fr/docs", "/Docs"})
        EXPECT_EQ(header(fmt::format("http://example.com{}", no)), "(none)") << no;
}

TEST_F(Jar, LongerPathsComeFirstThenOlderCookiesAndAReplacementKeepsItsPlace) {
    ASSERT_TRUE(jar.store("http://example.com/", "a=1; Path=/"));
    ASSERT_TRUE(jar.store("http://example.com/", "b=2; Path=/api"));
    ASSERT_TRUE(jar.store("http://example.com/", "c=3; Path=/"));
    ASSERT_TRUE(jar.store("http://example.com/", "a=1; Path=/api"));  // another path: another cookie
    // The two cookies for /api have the longer path and come first, b before a by age; then a and
    // c for "/", again by age.
    EXPECT_EQ(header("http://example.com/api/graphql"), "b=2; a=1; a=1; c=3");
    ASSERT_TRUE(jar.store("http://example.com/", "b=22; Path=/api; Max-Age=100"));
    // The new b still precedes the younger a on the same path, so a replacement takes over the age
    // of the cookie it replaces.
    EXPECT_EQ(header("http://example.com/api/graphql"), "b=22; a=1; a=1; c=3");
    ASSERT_EQ(jar.cookies().size(), 4u);
    EXPECT_EQ(jar.cookies()[1].value, "22");  // in the replaced cookie's place
    // The expiry is kept in whole seconds while the clock runs in milliseconds: 1767225600 + 100 =
    // 1767225700.
    EXPECT_EQ(jar.cookies()[1].expiry, start_ms / 1000 + 100);
}

TEST_F(Jar, ExpiryFollowsTheClockWithMaxAgeBeforeExpires) {
    // The Expires date lies years before the fixture's clock, so m is sent at all only because
    // Max-Age takes precedence.
    ASSERT_TRUE(jar.store("http://example.com/", "m=1; Max-Age=60; Expires=Wed, 09 Jun 2021 10:18:14 GMT"));
    ASSERT_TRUE(jar.store("http://example.com/", "e=2; Expires=Thu, 01 Jan 2026 00:02:00 GMT"));
    ASSERT_TRUE(jar.store("http://example.com/", "s=3"));
    ASSERT_TRUE(jar.store("http://example.com/", "z=4; Max-Age=0"));
    ASSERT_TRUE(jar.store("http://example.com/", "n=5; Max-Age=-5"));
    ASSERT_TRUE(jar.store("http://example.com/", "bad=6; Max-Age=1e3"));  // no number: not persistent
    // z and n are missing from the start, since a Max-Age of zero or below expires a cookie at
    // once.
    EXPECT_EQ(header("http://example.com/"), "m=1; e=2; s=3; bad=6");
    clock.advance(59'999);
    EXPECT_EQ(header("http://example.com/"), "m=1; e=2; s=3; bad=6");
    // The clock now stands exactly 60,000 ms after the start. A cookie is gone at its expiry time
    // itself, not just after it: at 59,999 ms m was still sent.
    clock.advance(1);
    EXPECT_EQ(header("http://example.com/"), "e=2; s=3; bad=6");
    // That makes 120,000 ms in all, the 00:02:00 named in e's Expires.
    clock.advance(60'000);
    EXPECT_EQ(header("http://example.com/"), "s=3; bad=6");
    // Leaving expired cookies out of the header does not remove them: all six stored here are
    // still in the jar.
    EXPECT_EQ(jar.cookies().size(), 6u);
}

TEST_F(Jar, AMalformedSetCookieIsIgnored) {
    // The name and value are taken from the part before the first semicolon, so "; a=1" fails:
    // that part is empty and a=1 would be an attribute.
    for (std::string_view bad : {"", "novalue", "=abc", "  =abc; Path=/", "; a=1"})
        EXPECT_FALSE(jar.store("http://example.com/", bad)) << bad;
    EXPECT_FALSE(jar.store("ftp://example.com/", "a=1"));
    EXPECT_FALSE(jar.store("not an address", "a=1"));
    EXPECT_TRUE(jar.cookies().empty());
    // Spaces around names and values are trimmed but those inside are kept, attribute names match
    // in any case, and the unknown x=y is passed over without refusing the cookie.
    ASSERT_TRUE(jar.store("http://example.com/", " a b = c d ; secure ; HTTPONLY ; samesite=Lax ; x=y"));
    const Cookie c = jar.cookies().at(0);
    EXPECT_EQ(c.name, "a b");
    EXPECT_EQ(c.value, "c d");
    EXPECT_TRUE(c.secure);
    EXPECT_TRUE(c.http_only);
    EXPECT_EQ(c.same_site, "Lax");
}

TEST(CookieDate, TheFormsServersSendAreRead) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> at;
    };
    // Two-digit years split between 69 and 70 or later: 94 is read as 1994 but 69 as 2069. Refused
    // are a missing time, a day the month does not have, the year 1600 and the hour 24. The epoch
    // gives 0, a valid time that must stay distinct from no value.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Wed, 09 Jun 2021 10:18:14 GMT", 1623233894},
        {"09 jun 2021 10:18:14", 1623233894},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Tue, 01 Jan 2069 00:00:00 GMT", 3124224000},
        {"01 Jan 69 00:00:00", 3124224000},
        {"Nov 6 1994", std::nullopt},
        {"Sun, 31 Feb 2021 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_cookie_date(c.text), c.at) << c.text;
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_F(Jar, TheStoredTextIsExactAndSessionAndExpiredCookiesAreIn) {
    EXPECT_EQ(save_cookie_jar(jar), "[]\n");
    ASSERT_TRUE(jar.store("http://127.0.0.1:8123/api/device-auth/verify", "sid=abc; Path=/; HttpOnly"));
    // There is no Path, so the stored path is the folder /api, marked false. Max-Age=0 is saved as
    // the epoch, which loads again as an expired time.
    ASSERT_TRUE(jar.store("https://iot.example.com/api/graphql",
                          "t=1; Domain=example.com; Secure; SameSite=Strict; Partitioned; Max-Age=0"));
    // The attributes in raw_cookie follow a fixed order and not the received one: "Path=/;
    // HttpOnly" comes out as "HttpOnly; Path=/". The host is stored without its port.
    EXPECT_EQ(save_cookie_jar(jar), R"([
  {
    "raw_cookie": "sid=abc; HttpOnly; Path=/",
    "path": [
      "/",
      true
    ],
    "domain": {
      "HostOnly": "127.0.0.1"
    },
    "expires": "SessionEnd"
  },
  {
    "raw_cookie": "t=1; SameSite=Strict; Partitioned; Secure; Domain=example.com; Max-Age=0",
    "path": [
      "/api",
      false
    ],
    "domain": {
      "Suffix": "example.com"
    },
    "expires": {
      "AtUtc": "1970-01-01T00:00:00Z"
    }
  }
]
)");
}

TEST_F(Jar, SaveLoadSaveGivesTheSameTextAndTheSameCookies) {
    ASSERT_TRUE(jar.store("http://127.0.0.1:8123/api/device-auth/verify", "sid=abc; Path=/; HttpOnly"));
    ASSERT_TRUE(jar.store("https://www.example.com/a/b", "p=1; Max-Age=3600; Expires=Wed, 09 Jun 2021 10:18:14 GMT"));
    ASSERT_TRUE(jar.store("https://www.example.com/", "q=2; Domain=example.com; Path=/x; Secure"));
    ASSERT_TRUE(jar.store("https://www.example.com/", "old=3; Expires=Sun, 06 Nov 1994 08:49:37 GMT"));
    ASSERT_TRUE(jar.store("https://www.example.com/", "u=\xed\x95\x9c; SameSite=None; Partitioned"));
    const std::string text = save_cookie_jar(jar);
    auto loaded = load_cookie_jar(text, clock);
    // Compares the cookies themselves and not just what would be sent, so the expired old and the
    // flags must survive as well.
    EXPECT_EQ(loaded->cookies(), jar.cookies());
    EXPECT_EQ(save_cookie_jar(*loaded), text);
    EXPECT_EQ(loaded->cookie_header("https://x.example.com/x/y"), jar.cookie_header("https://x.example.com/x/y"));
    // p has the default path /a and therefore precedes u on "/". q is left out because its path is
    // /x, and old because it has expired.
    EXPECT_EQ(loaded->cookie_header("https://www.example.com/a/"), "p=1; u=\xed\x95\x9c");

    // The two forms a stored text may hold that no Set-Cookie makes: kept, never sent.
    const std::string odd = R"([{"raw_cookie":"n=1","path":["/",false],"domain":"NotPresent","expires":"SessionEnd"},
        {"raw_cookie":"e=2","path":["/",false],"domain":"Empty","expires":{"AtUtc":"2030-05-06T07:08:09Z"}}])";
    auto odd_jar = load_cookie_jar(odd, clock);
    ASSERT_EQ(odd_jar->cookies().size(), 2u);
    EXPECT_FALSE(odd_jar->cookie_header("http://example.com/"));
    EXPECT_EQ(load_cookie_jar(save_cookie_jar(*odd_jar), clock)->cookies(), odd_jar->cookies());
    EXPECT_NE(save_cookie_jar(*odd_jar).find(R"("AtUtc": "2030-05-06T07:08:09Z")"), std::string::npos);
}

TEST_F(Jar, ATextThatIsNoJarGivesAnEmptyOne) {
    // The later texts each break one thing: a missing expires, a raw cookie without "=", a 30
    // February, and characters after the closing bracket. The loader still returns a usable jar,
    // an empty one, so callers need no null check for these.
    for (
        std::string_view bad : {
            "",
            "{}",
            "[{}]",
            R"([{"raw_cookie":"a=1","path":["/",false],"domain":"NotPresent"}])",
            R"([{"raw_cookie":"noequals","path":["/",false],"domain":"NotPresent","expires":"SessionEnd"}])",
            R"([{"raw_cookie":"a=1","path":["/",false],"domain":"NotPresent","expires":{"AtUtc":"2030-02-30T00:00:00Z"}}])",
            R"([{"raw_cookie":"a=1","path":["/",false],"domain":"NotPresent","expires":"SessionEnd"}] x)",
        })
        EXPECT_TRUE(load_cookie_jar(bad, clock)->cookies().empty()) << bad;
    // A later cookie of the same name, domain and path replaces an earlier one.
    auto twice = load_cookie_jar(R"([
        {"raw_cookie":"a=1","path":["/",false],"domain":{"HostOnly":"h"},"expires":"SessionEnd"},
        {"raw_cookie":"a=2","path":["/",false],"domain":{"HostOnly":"h"},"expires":"SessionEnd"}])",
                                 clock);
    ASSERT_EQ(twice->cookies().size(), 1u);
    EXPECT_EQ(twice->cookies()[0].value, "2");
}

TEST(CookieHook, TheClientSendsTheJarsCookiesAndStoresEverySetCookie) {
    hv::testing::HttpStub stub;
    hv::testing::HttpStub::Answer a;
    // The second cookie's path does not cover the address requested below, so it must be stored
    // yet stay out of the next request.
    a.headers = {{"Set-Cookie", "sid=abc; Path=/; HttpOnly"}, {"Set-Cookie", "other=1; Path=/elsewhere"}};
    stub.script("/api/device-auth/verify", a);
    testing::Loop loop;  // outlives the client's kept connection
    // Shared between the test and the client's settings, so the test can look into the same jar
    // that the client fills.
    auto jar = std::make_shared<CookieJar>();
    http::ClientSettings settings;
    settings.policy = http::ConnectPolicy::strict_but_loopback();
    settings.cookies = jar;
    auto client = *http::Client::build(settings);
    // Two rounds are needed: the first goes out with an empty jar and brings the cookies, the
    // second shows that they are sent back.
    for (int i = 0; i < 2; ++i) {
        http::Request r;
        r.method = http::Method::Post;
        r.url = stub.url("/api/device-auth/verify");
        auto got = loop.run(client->fetch(r));
        ASSERT_TRUE(got) << got.error().text();
    }
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].count("Cookie"), 0u);
    EXPECT_EQ(requests[1].header("Cookie"), "sid=abc");
    // Still two after two equal answers: the second answer's cookies replaced the first's instead
    // of adding to them.
    EXPECT_EQ(jar->cookies().size(), 2u);
}

}  // namespace
}  // namespace hv::kiosk::iot
