// The device-authorisation exchange: the body sent, the answer read from its text with
// positions, and what an answer means.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/kiosk/records/auth.hpp"
#include "records_support.hpp"

namespace hv::kiosk {
namespace {

using testing::outcome;

// One row of a reading table: JSON text for the reader and the string outcome() must give for it,
// either "<ok>" or the whole failure text. "<ok>" says only that the text was read; the values are
// checked in the tests further down.
struct Case {
    std::string text;
    std::string expected;
};

TEST(VerifyExchange, RequestBodyIsExact) {
    // The whole body is compared as text, so the key order serial, hostname, appVersion and the
    // absence of spaces are part of what is checked.
    EXPECT_EQ(write_verify_request(VerifyRequest{"12345", "", "0.1.0"}),
              R"({"serial":"12345","hostname":"","appVersion":"0.1.0"})");
    EXPECT_EQ(write_verify_request(VerifyRequest{"a\"b\\c", "호스트\x01\x1f\n", "0.1.0"}),
              "{\"serial\":\"a\\\"b\\\\c\",\"hostname\":\"호스트\\u0001\\u001f\\n\",\"appVersion\":\"0.1.0\"}");
}

TEST(VerifyExchange, ReadingTable) {
    // The nesting rows sit on both sides of the limit. The outer object counts as a level, so 127
    // arrays inside it make 128 levels and pass. One more array fails at its opening bracket,
    // column 5 + 128 = 133, even though "x" is a member the reader otherwise skips.
    const std::vector<Case> cases = {
        {R"({"deviceAuth":false})", "<ok>"},
        {R"({"deviceAuth":null,"requestInfo":null})", "<ok>"},
        {"{}", "<ok>"},
        {" \r\n{}\n ", "<ok>"},
        {"[]", "invalid type: sequence, expected struct VerifyResult at line 1 column 2"},
        {"null", "invalid type: null, expected struct VerifyResult at line 1 column 4"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"deviceAuth":{},"device":1,"device":2})", "duplicate field `device` at line 1 column 39"},
        {R"({"deviceAuth":{},"deviceAuth":{}})", "duplicate field `deviceAuth` at line 1 column 32"},
        {R"({"requestInfo":{"requestId":"q"},"requestInfo":null})",
         "duplicate field `requestInfo` at line 1 column 51"},
        {R"({"requestInfo":5})", "invalid type: integer `5`, expected struct RequestInfo at line 1 column 16"},
        {R"({"requestInfo":[]})", "invalid length 0, expected struct RequestInfo with 2 elements at line 1 column 17"},
        {R"({"requestInfo":["q",1,2]})", "trailing characters at line 1 column 23"},
        {R"({"requestInfo":{"pollIntervalMs":5000}})", "missing field `requestId` at line 1 column 38"},
        {R"({"requestInfo":{"requestId":7}})", "invalid type: integer `7`, expected a string at line 1 column 29"},
        {R"({"requestInfo":{"requestId":null}})", "invalid type: null, expected a string at line 1 column 32"},
        {R"({"requestInfo":{"requestId":"q","requestId":"r"}})", "duplicate field `requestId` at line 1 column 47"},
        {R"({"requestInfo":{"requestId":"q","pollIntervalMs":-1}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 51"},
        {R"({"requestInfo":{"requestId":"q","pollIntervalMs":2500.5}})",
         "invalid type: floating point `2500.5`, expected u64 at line 1 column 55"},
        {R"({"requestInfo":{"requestId":"q","pollIntervalMs":"5000"}})",
         "invalid type: string \"5000\", expected u64 at line 1 column 55"},
        {R"({"requestInfo":{"requestId":"q","pollIntervalMs":1,"pollIntervalMs":2}})",
         "duplicate field `pollIntervalMs` at line 1 column 69"},
        {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", "<ok>"},
        {"{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
         "recursion limit exceeded at line 1 column 133"},
        {R"({"device":1,)", "EOF while parsing an object at line 1 column 12"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(read_verify_result(c.text)), c.expected) << c.text;
}

// An answer becomes a grant at index 0, a pending request at index 1, or a failure when it holds
// neither.
TEST(VerifyExchange, AnswersClassified) {
    const auto classified = [](std::string_view body) {
        auto r = read_verify_result(body);
        // ASSERT_TRUE cannot be used here because it returns void, and this lambda returns a
        // value.
        EXPECT_TRUE(r) << body;
        return classify(std::move(*r));
    };
    // With both parts present the grant wins, and the pending request is not reported.
    auto both = classified(R"({"requestInfo":{"requestId":"q"},"deviceAuth":{"ok":1},"device":{"id":"d"}})");
    ASSERT_TRUE(both);
    ASSERT_EQ(both->index(), 0u);
    EXPECT_EQ(hv::json::encode(std::get<0>(*both).device), R"({"id":"d"})");

    // Presence of deviceAuth is what counts, not its truth: false still grants, while the null in
    // the next check does not.
    auto bare = classified(R"({"deviceAuth":false})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(std::get<0>(*bare), Granted{});

    for (std::string_view none : {R"({"deviceAuth":null,"requestInfo":null})", "{}"})
        EXPECT_EQ(outcome(classified(none)), "iot-api 의 답에 인증 정보도 요청 정보도 없다") << none;

    // The unknown member "other" is skipped. Device and account were not sent, so they stay unset
    // and the grant is still valid.
    auto place = classified(R"({"deviceAuth":{},"other":[1],"place":{"id":"p1","name":"101동 로비"}})");
    ASSERT_TRUE(place);
    const Granted& g = std::get<0>(*place);
    EXPECT_FALSE(g.device);
    EXPECT_FALSE(g.account);
    EXPECT_EQ(hv::json::encode(g.place), R"({"id":"p1","name":"101동 로비"})");

    auto pending = classified(R"({"requestInfo":{"requestId":"q"}})");
    EXPECT_EQ(std::get<1>(*pending), (RequestInfo{"q", {}}));
    auto pending_null = classified(R"({"requestInfo":{"requestId":"q","pollIntervalMs":null,"x":{}}})");
    EXPECT_EQ(std::get<1>(*pending_null), (RequestInfo{"q", {}}));
    // The array form fills fields by position. The interval may be left off the end, but the id
    // may not: the table refuses an empty array.
    auto one = classified(R"({"requestInfo":["q"]})");
    EXPECT_EQ(std::get<1>(*one), (RequestInfo{"q", {}}));
    auto two = classified(R"({"requestInfo":["q",3000]})");
    EXPECT_EQ(std::get<1>(*two), (RequestInfo{"q", 3000}));
    // This is 2^64 - 1, the largest u64. It has to come through digit for digit; a detour through
    // a double would round it to 2^64.
    auto big = classified(R"({"requestInfo":["q",18446744073709551615]})");
    EXPECT_EQ(std::get<1>(*big).poll_interval_ms, 18446744073709551615u);
    // Null members of the grant are not given.
    auto nulls = classified(R"({"deviceAuth":1,"device":null,"place":null,"account":{"a":[]}})");
    EXPECT_FALSE(std::get<0>(*nulls).device);
    EXPECT_EQ(hv::json::encode(std::get<0>(*nulls).account), R"({"a":[]})");
}

// The stored form names device, place and account in that order, with null for an unset one, and
// keeps the member order inside place as it was parsed.
TEST(StoredGrant, WrittenAndReadBack) {
    Granted only_place;
    only_place.place = *hv::json::OwnedValue::parse(R"({"name":"로비","id":"p1","latitude":"37.5"})");
    const std::string text = write_granted(only_place);
    EXPECT_EQ(text, R"({"device":null,"place":{"name":"로비","id":"p1","latitude":"37.5"},"account":null})");
    auto doc = hv::json::parse(text);
    auto back = read_granted(doc->root);
    // There are two layers to check: the outer result says whether reading worked, the inner
    // optional whether a grant was stored at all. A stored null is a success with no grant.
    ASSERT_TRUE(back);
    ASSERT_TRUE(*back);
    EXPECT_EQ(**back, only_place);
    EXPECT_EQ(write_granted(std::nullopt), "null");
    EXPECT_FALSE(*read_granted(hv::json::parse("null")->root));
    // The parsed document is a temporary that is gone after this statement, so the grant read from
    // it must hold its own copy of place for the checks below. The array stops after two elements,
    // which leaves account unset.
    auto arr = read_granted(hv::json::parse(R"([null,{"id":"p"}])")->root);
    ASSERT_TRUE(arr && *arr);
    EXPECT_FALSE((*arr)->device);
    EXPECT_EQ(hv::json::encode((*arr)->place), R"({"id":"p"})");
    // No line or column here, unlike read_verify_result: the value was parsed before this reader
    // saw it.
    EXPECT_EQ(outcome(read_granted(hv::json::parse("5")->root)), "invalid type: integer `5`, expected struct Granted");
}

}  // namespace
}  // namespace hv::kiosk
