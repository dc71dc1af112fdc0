// The contents of the "ai-keys" and "iot-session" files and the cookie jar text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/json/diagnostic.hpp"
#include "hv/kiosk/records/stored.hpp"
#include "records_support.hpp"

namespace hv::kiosk {
namespace {

using testing::outcome;

struct Case {
    std::string text;
    std::string expected;
};

TEST(StoredKeys, ReadingTable) {
    const std::vector<Case> cases = {
        {"{}", "<ok>"},
        {"[]", "<ok>"},
        {R"({"anthropic":null,"openai":"","x":[1,{}]})", "<ok>"},
        {R"(["a",null,"c","d"])", "<ok>"},
        {R"(["a",null,"c","d","e"])", "trailing characters at line 1 column 19"},
        {R"({"anthropic":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
        {R"({"openai":"a","openai":"b"})", "duplicate field `openai` at line 1 column 26"},
        {"5", "invalid type: integer `5`, expected struct Keys at line 1 column 1"},
        {R"("key")", "invalid type: string \"key\", expected struct Keys at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
         "recursion limit exceeded at line 1 column 133"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_keys(c.text)), c.expected) << c.text;
}

TEST(StoredKeys, WrittenReadAndShownWithoutSecrets) {
    EXPECT_EQ(write_keys(Keys{}), R"({"anthropic":null,"openai":null,"kakao_rest":null,"kakao_js":null})");
    EXPECT_EQ(*read_keys(write_keys(Keys{})), Keys{});
    EXPECT_EQ(*read_keys("{}"), Keys{});
    EXPECT_EQ(*read_keys("[]"), Keys{});
    const Keys some{"sk-ant-secret", "", {}, "js-1"};
    EXPECT_EQ(*read_keys(write_keys(some)), some);
    EXPECT_EQ(read_keys(R"({"openai":""})")->openai, "");
    const Keys rest_only{{}, {}, "rest-key-1234", {}};
    const std::string shown = keys_log_text(rest_only);
    EXPECT_EQ(shown, "Keys { anthropic: None, openai: None, kakao_rest: ***, kakao_js: None }");
    EXPECT_EQ(hv::json::diagnostic_text(some), "Keys { anthropic: ***, openai: ***, kakao_rest: None, kakao_js: *** }");
    EXPECT_EQ(shown.find("rest-key"), std::string::npos);
}

TEST(StoredSession, ReadingTable) {
    const std::vector<Case> cases = {
        {R"({"api":"https://iot.example"})", "<ok>"},
        {R"({"cookies":"[]"})", "missing field `api` at line 1 column 16"},
        {R"(["https://iot.example"])", "invalid type: sequence, expected struct OnDisk at line 1 column 23"},
        {"null", "invalid type: null, expected struct OnDisk at line 1 column 4"},
        {R"({"api":null})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"api":"a","cookies":null})", "invalid type: null, expected a string at line 1 column 25"},
        {R"({"api":"a","api":"b"})", "duplicate field `api` at line 1 column 20"},
        {R"({"api":"a","granted":5})", "invalid type: integer `5`, expected struct Granted at line 1 column 22"},
        {R"({"api":"a","granted":[1,2,3,4]})", "trailing characters at line 1 column 29"},
        {R"({"api":"a","granted":{"place":1,"place":2}})", "duplicate field `place` at line 1 column 41"},
        {R"({"api":"a","others":[]})", "invalid type: sequence, expected a map at line 1 column 22"},
        {R"({"api":"a","others":null})", "invalid type: null, expected a map at line 1 column 24"},
        {R"({"api":"a","others":{"b":5}})", "invalid type: integer `5`, expected struct Saved at line 1 column 26"},
        {R"({"api":"a","others":{"b":["",null,1]}})", "trailing characters at line 1 column 35"},
        {R"({"api":"a","others":{"b":{"cookies":1}}})",
         "invalid type: integer `1`, expected a string at line 1 column 37"},
        {R"({"api":"a"} x)", "trailing characters at line 1 column 13"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_on_disk(c.text)), c.expected) << c.text;
}

TEST(StoredSession, WrittenAndReadBack) {
    auto bare = read_on_disk(R"({"x":1,"api":"https://iot.example"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->cookies, "");
    EXPECT_FALSE(bare->granted);
    EXPECT_TRUE(bare->others.empty());
    EXPECT_EQ(write_on_disk(*bare), R"({"api":"https://iot.example","cookies":"","granted":null})");

    auto twice = read_on_disk(R"({"api":"a","others":{"b":{"cookies":"1"},"b":{"cookies":"2"}}})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->others.at("b").cookies, "2");

    OnDisk full;
    full.api = "https://new.example";
    full.cookies = "[\n  {}\n]\n";
    Granted g;
    g.place = *hv::json::OwnedValue::parse(R"({"id":"p1"})");
    full.granted = g;
    full.others["https://z.example"] = Saved{"[]\n", std::nullopt};
    full.others["https://a.example"] = Saved{"", g};
    const std::string text = write_on_disk(full);
    EXPECT_EQ(text,
              R"({"api":"https://new.example","cookies":"[\n  {}\n]\n","granted":{"device":null,"place":{"id":"p1"},)"
              R"("account":null},"others":{"https://a.example":{"cookies":"","granted":{"device":null,)"
              R"("place":{"id":"p1"},"account":null}},"https://z.example":{"cookies":"[]\n","granted":null}}})");
    auto back = read_on_disk(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
    EXPECT_EQ(back->current(), (Saved{full.cookies, g}));

    // Written in order of the address, whatever order they were read in.
    auto unordered = read_on_disk(R"({"api":"a","others":{"z":{},"m":[],"b":{"granted":null}}})");
    ASSERT_TRUE(unordered);
    EXPECT_EQ(write_on_disk(*unordered),
              R"({"api":"a","cookies":"","granted":null,"others":{"b":{"cookies":"","granted":null},)"
              R"("m":{"cookies":"","granted":null},"z":{"cookies":"","granted":null}}})");
    EXPECT_EQ(write_saved(Saved{}), R"({"cookies":"","granted":null})");
    EXPECT_EQ(write_saved_map({}), "{}");
    EXPECT_EQ(*read_saved(hv::json::parse("[]")->root), Saved{});
    EXPECT_EQ(read_saved_map(hv::json::parse(R"({"a":{}})")->root)->size(), 1u);
}

TEST(CookieJarText, IndentedWithOneLineFeed) {
    EXPECT_EQ(write_stored_cookies({}), "[]\n");
    EXPECT_TRUE(read_stored_cookies("[]\n")->empty());
    const std::vector<StoredCookie> jar = {
        {"sid=abc; Path=/; HttpOnly",
         {"/", true},
         cookie::HostOnly{"iot.example"},
         cookie::AtUtc{"2026-11-09T08:00:00Z"}},
        {"t=1", {"/api", false}, cookie::Suffix{"example"}, cookie::SessionEnd{}},
        {"u=2", {"/", false}, cookie::NotPresent{}, cookie::SessionEnd{}},
        {"v=3", {"/", false}, cookie::Empty{}, cookie::SessionEnd{}},
    };
    const std::string text = write_stored_cookies(jar);
    EXPECT_EQ(text, R"([
  {
    "raw_cookie": "sid=abc; Path=/; HttpOnly",
    "path": [
      "/",
      true
    ],
    "domain": {
      "HostOnly": "iot.example"
    },
    "expires": {
      "AtUtc": "2026-11-09T08:00:00Z"
    }
  },
  {
    "raw_cookie": "t=1",
    "path": [
      "/api",
      false
    ],
    "domain": {
      "Suffix": "example"
    },
    "expires": "SessionEnd"
  },
  {
    "raw_cookie": "u=2",
    "path": [
      "/",
      false
    ],
    "domain": "NotPresent",
    "expires": "SessionEnd"
  },
  {
    "raw_cookie": "v=3",
    "path": [
      "/",
      false
    ],
    "domain": "Empty",
    "expires": "SessionEnd"
  }
]
)");
    auto back = read_stored_cookies(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, jar);
    const std::vector<Case> cases = {
        {R"([{"path":["/",true],"domain":"Empty","expires":"SessionEnd"}])",
         "missing field `raw_cookie` at line 1 column 60"},
        {R"([{"raw_cookie":"a","path":"/","domain":"Empty","expires":"SessionEnd"}])",
         "invalid type: string \"/\", expected a tuple of size 2 at line 1 column 29"},
        {R"([{"raw_cookie":"a","path":["/"],"domain":"Empty","expires":"SessionEnd"}])",
         "invalid length 1, expected a tuple of size 2 at line 1 column 31"},
        {R"([{"raw_cookie":"a","path":["/",true,1],"domain":"Empty","expires":"SessionEnd"}])",
         "trailing characters at line 1 column 37"},
        {R"([{"raw_cookie":"a","path":["/",true],"domain":"Host","expires":"SessionEnd"}])",
         "unknown variant `Host`, expected one of `HostOnly`, `Suffix`, `NotPresent`, `Empty` at line 1 column 52"},
        {R"([{"raw_cookie":"a","path":["/",true],"domain":"Empty","expires":{"AtUtc":5}}])",
         "invalid type: integer `5`, expected a string at line 1 column 74"},
        {R"({})", "invalid type: map, expected a sequence at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_stored_cookies(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace hv::kiosk
