/*
 * Pins the JSON wire form of the operator protocol: which texts decode into which variant
 * alternative, the exact wording of refusals, and the exact text the encoder writes. Messages
 * going up are read with decode_operator_up; messages going down are written with
 * encode_operator_down and read with hv::json::decode. Small helpers paste JSON pieces into a
 * frame, so that a table row holds just the part under test. The tests share constants and helpers
 * but no changing state, so their order does not matter. Error texts, columns and variant
 * positions are compared literally, so rewording a message or reordering alternatives fails here.
 */
#include "hv/proto/operator.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "samples.hpp"

namespace hv::proto {
namespace {

using namespace samples;

// Spells the 32 byte values 0x00 to 0x1F in order, two upper-case digits per byte, 64 digits in
// total. Since the byte at position n holds the value n, a swapped or skipped byte would show in a
// comparison. It is paired with kTokenHex to show that digit case makes no difference.
const std::string kTokenUpper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

// Marks success in the error column of the tables below. It shares that column with real error
// messages, so it must stay a string that no decoder could report.
const char* const kOk = "<ok>";

// Folds a decode result into one string, so that a table can check success and failure with a
// single EXPECT_EQ. The decoded value is dropped here; tests that also look at the value call the
// decoder themselves.
std::string up_error(const std::string& text) {
    auto r = decode_operator_up(text);
    return r ? kOk : r.error().text();
}

// For texts that must decode. EXPECT_TRUE is used because the ASSERT macros return without a
// value, which a function with a result cannot do. The streamed part runs only when the check
// fails, so error() is not read from a successful result. After a failure the caller gets Unknown,
// and a later std::get for another alternative throws instead of reading a wrong value.
OperatorUp up(const std::string& text) {
    auto r = decode_operator_up(text);
    EXPECT_TRUE(r) << text << ": " << r.error().text();
    return r ? std::move(*r) : OperatorUp(hv::json::Unknown{});
}

// An OperatorUp request message around one request object.
std::string request_frame(const std::string& request) {
    // The request is pasted in as raw JSON, so it must be one complete value with its own quotes
    // or braces. The id is a fixed valid 1, which leaves the request as the part that decides
    // whether the frame decodes.
    return R"({"kind":"request","id":1,"request":)" + request + "}";
}

// Unwraps the request by value, because the message it sits in is local. A text that decodes to
// another kind of message is recorded as a failure and yields Unknown, so the comparison in the
// calling test fails too instead of stopping the run.
OperatorRequest request_of(const std::string& request) {
    auto msg = up(request_frame(request));
    if (const auto* r = std::get_if<OperatorUpRequest>(&msg)) return r->request;
    ADD_FAILURE() << "not a request: " << request;
    return hv::json::Unknown{};
}

std::string down_error(const std::string& text) {
    // Decodes as an operator tool would, with the limit of 127 nesting levels given explicitly. It
    // is the same limit that NestingLimitIs127Levels pins for decode_operator_up.
    auto r = hv::json::decode<OperatorDown>(text, {.max_depth = 127});
    return r ? kOk : r.error().text();
}

// These builders dereference the parse result without looking at it, so the text passed in must be
// valid. Use them for sample values; a text that is expected to be refused belongs in one of the
// tables, where the error is read.
KioskId kiosk(const std::string& text) { return *kiosk_id_new(text); }
ReleaseVersion version(const std::string& text) { return *release_version_new(text); }
IotApiName api_name(const std::string& text) { return *iot_api_name_new(text); }
IotApi api(const std::string& name, const std::string& url) { return IotApi{api_name(name), *iot_api_url_new(url)}; }
SessionToken token() { return *session_token_from_hex(kTokenHex); }

// RequestResult holds either an ApiError or an OperatorResponse. Callers below wrap their answer
// in OperatorResponse explicitly, which puts it on the success side and makes it come out under
// "Ok"; an ApiError comes out under "Err".
std::string response_text(std::uint64_t re, RequestResult result) {
    return encode_operator_down(OperatorDownResponse{re, std::move(result)});
}

// ---- OperatorUp -----------------------------------------------------------------------------

TEST(OperatorUpHello, ReadsInAnyMemberOrder) {
    // The two texts differ in member order at all three levels: the message, proto and credential.
    // In the second one both tags, kind and by, come after the members they govern, so the reader
    // has to keep those members until it knows which alternative they belong to.
    const std::string first =
        R"({"kind":"hello","proto":{"major":1,"minor":0},"client":"hvk 0.1.0","credential":{"by":"password","password":" s3cret "}})";
    const std::string last =
        R"({"credential":{"password":" s3cret ","by":"password"},"client":"hvk 0.1.0","proto":{"minor":0,"major":1},"kind":"hello"})";
    auto a = up(first);
    auto b = up(last);
    ASSERT_TRUE(std::holds_alternative<OperatorUpHello>(a));
    EXPECT_TRUE(a == b);
    const auto& hello = std::get<OperatorUpHello>(a);
    EXPECT_EQ(hello.proto, (ProtoVersion{1, 0}));
    EXPECT_EQ(hello.client, "hvk 0.1.0");
    ASSERT_TRUE(hello.credential);
    // The password is taken as it stands: nothing trimmed.
    EXPECT_EQ(std::get<CredentialPassword>(*hello.credential).password, " s3cret ");
}

TEST(OperatorUpHello, CredentialIsOptional) {
    // Five spellings that leave the credential empty: member absent, explicit null, absent beside
    // an unknown member, array form cut short, and array form with null. In array form the tag
    // comes first and the members follow in declared order, so ["hello",proto,"hvk"] simply ends
    // before the optional third member. The last row also writes proto itself as an array, [1,0].
    for (const std::string text : {
             R"({"kind":"hello","proto":{"major":1,"minor":0},"client":"hvk"})",
             R"({"kind":"hello","proto":{"major":1,"minor":0},"client":"hvk","credential":null})",
             R"({"kind":"hello","proto":{"major":1,"minor":0},"client":"hvk","lang":"ko"})",
             R"(["hello",{"major":1,"minor":0},"hvk"])",
             R"(["hello",[1,0],"hvk",null])",
         }) {
        auto msg = up(text);
        ASSERT_TRUE(std::holds_alternative<OperatorUpHello>(msg)) << text;
        EXPECT_FALSE(std::get<OperatorUpHello>(msg).credential) << text;
        EXPECT_EQ(std::get<OperatorUpHello>(msg).client, "hvk") << text;
    }
}

TEST(OperatorUpHello, MessageEdgeCases) {
    // A valid proto member shared by the rows, so that the fault in a row is the one its error
    // names. When several members are missing, the first in declared order is reported: a bare
    // hello complains about proto, not about client.
    const std::string proto = R"("proto":{"major":1,"minor":0})";
    // Errors found while reading the tag or the JSON syntax end with a line and column; errors
    // from the members of a known kind do not. The column is where reading stopped: in {"kind":1}
    // the digit is character 9, and a repeated kind after "hello" is reported at 22, the end of
    // the second key. A kind that is not known, including "Hello" with a capital, decodes to
    // Unknown and its members are not checked, so "request":5 passes there.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"kind":"hello",)" + proto + "}", "missing field `client`"},
        {R"({"kind":"hello"})", "missing field `proto`"},
        {R"({"kind":"hello",)" + proto + R"(,"client":"a","client":"a"})", "duplicate field `client`"},
        {R"({"kind":"hello",)" + proto + R"(,"client":5})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":"hello",)" + proto + R"(,"client":null})", "invalid type: unit value, expected a string"},
        {R"({"kind":"hello","proto":{"major":65536,"minor":0},"client":"a"})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"kind":"hello","proto":null,"client":"a"})", "invalid type: unit value, expected struct ProtoVersion"},
        {R"({"kind":"ping","x":[1,{"y":2}]})", kOk},
        {R"({"kind":"Hello",)" + proto + "}", kOk},
        {R"({"kind":"unknown"})", kOk},
        {R"({"kind":"unknown","id":1,"request":5})", kOk},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"client":"hvk"})", "missing field `kind` at line 1 column 16"},
        {R"({"kind":"hello","kind":"hello"})", "duplicate field `kind` at line 1 column 22"},
        {R"("hello")",
         "invalid type: string \"hello\", expected internally tagged enum OperatorUp at line 1 "
         "column 7"},
        {R"(null)", "invalid type: unit value, expected internally tagged enum OperatorUp at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"kind\":\"ping\"} \n", kOk},
        {"{\"kind\":\"ping\"} x", "trailing characters at line 1 column 17"},
        {R"([])", "missing field `kind` at line 1 column 2"},
        {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        {R"(["hello",{"major":1,"minor":0}])",
         "invalid length 1, expected struct variant OperatorUp::Hello with 3 elements"},
        {R"(["hello",{"major":1,"minor":0},"hvk",null,1])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["ping"])", kOk},
        {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
    };
    // The input is streamed after the comparison because rows share one assertion; without it a
    // failure would not say which text was being read.
    for (const auto& c : cases) EXPECT_EQ(up_error(c.text), c.error) << c.text;
}

TEST(OperatorUpHello, NestingLimitIs127Levels) {
    // The message's own object is the first level.
    auto frame = [](int inner) {
        // Builds an object whose member x holds the given number of arrays inside each other. The
        // kind is one without members of its own, so x is an unknown member: the nesting limit
        // applies to skipped values as well.
        return R"({"kind":"ping","x":)" + std::string(static_cast<std::size_t>(inner), '[') +
               std::string(static_cast<std::size_t>(inner), ']') + "}";
    };
    // 126 arrays inside the object make exactly 127 levels and pass. With 127 arrays the last
    // opening bracket would be level 128 and is refused on the spot: 19 characters stand before
    // the first bracket, so bracket 127 is at column 19 + 127 = 146.
    EXPECT_EQ(up_error(frame(126)), kOk);
    EXPECT_EQ(up_error(frame(127)), "recursion limit exceeded at line 1 column 146");
}

// Puts a credential, given as raw JSON, into a hello that is otherwise valid, so the outcome
// depends on the credential alone.
std::string hello_with(const std::string& credential) {
    return R"({"kind":"hello","proto":{"major":1,"minor":0},"client":"hvk","credential":)" + credential + "}";
}

TEST(OperatorUpCredential, EdgeCases) {
    // The tag "by" may also be a number, which picks the alternative by position: 0 is password, 1
    // is session, and 2 is Unknown. Negative numbers, fractions and null are refused. This differs
    // from the outermost kind, where a number is an error. Token digits are checked for an even
    // count before the length, so 63 digits give "Odd number of digits" and 62 give "Invalid
    // string length". The position of a bad character counts from zero.
    struct Case {
        std::string credential;
        std::string error;
        // Compared just for rows that expect success; the 0 in the error rows is filler.
        std::size_t index;  // 0 password, 1 session, 2 unknown
    } cases[] = {
        {R"({"by":"password","password":"pw"})", kOk, 0},
        {R"({"password":"","by":"password","extra":[1]})", kOk, 0},
        {R"({"by":"session","token":")" + kTokenHex + R"("})", kOk, 1},
        {R"({"by":"session","token":")" + kTokenUpper + R"("})", kOk, 1},
        {R"({"by":1,"token":")" + kTokenHex + R"("})", kOk, 1},
        {R"({"by":0,"password":"pw"})", kOk, 0},
        {R"({"by":2,"password":"pw"})", kOk, 2},
        {R"({"by":"token","token":"zz"})", kOk, 2},
        {R"({"by":"Password","password":"pw"})", kOk, 2},
        {R"(["password","pw"])", kOk, 0},
        {R"(["session",")" + kTokenHex + R"("])", kOk, 1},
        {R"(["other"])", kOk, 2},
        {R"({"by":-1})", "invalid type: integer `-1`, expected variant identifier", 0},
        {R"({"by":null})", "invalid type: unit value, expected variant identifier", 0},
        {R"({"by":1.0})", "invalid type: floating point `1.0`, expected variant identifier", 0},
        {R"({"password":"pw"})", "missing field `by`", 0},
        {R"({"by":"password","by":"password","password":"pw"})", "duplicate field `by`", 0},
        {R"({"by":"password"})", "missing field `password`", 0},
        {R"({"by":"password","password":null})", "invalid type: unit value, expected a string", 0},
        {R"({"by":"password","password":"a","password":"a"})", "duplicate field `password`", 0},
        {R"({"by":"session"})", "missing field `token`", 0},
        {R"({"by":"session","token":")" + kTokenHex.substr(1) + R"("})", "Odd number of digits", 0},
        {R"({"by":"session","token":")" + kTokenHex + R"(0"})", "Odd number of digits", 0},
        {R"({"by":"session","token":")" + kTokenHex.substr(2) + R"("})", "Invalid string length", 0},
        {R"({"by":"session","token":")" + kTokenHex.substr(0, 10) + "g" + kTokenHex.substr(11) + R"("})",
         "Invalid character 'g' at position 10", 0},
        {R"({"by":"session","token":7})", "invalid type: integer `7`, expected a string", 0},
        {R"("password")", "invalid type: string \"password\", expected internally tagged enum Credential", 0},
        {R"(["password"])", "invalid length 0, expected struct variant Credential::Password with 1 element", 0},
        {R"(["session"])", "invalid length 0, expected struct variant Credential::Session with 1 element", 0},
        {R"(["password","a","b"])", "invalid length 2, expected 1 element in sequence", 0},
        {R"(["other",1])", "invalid length 1, expected 0 elements in sequence", 0},
        {R"([])", "missing field `by`", 0},
    };
    for (const auto& c : cases) {
        const std::string text = hello_with(c.credential);
        auto r = decode_operator_up(text);
        EXPECT_EQ(r ? kOk : r.error().text(), c.error) << c.credential;
        // Both conditions are needed. If a row that expects an error decodes after all, the
        // comparison above has already failed, and its filler index would only add a second,
        // misleading failure.
        if (r && c.error == kOk) {
            const auto& hello = std::get<OperatorUpHello>(*r);
            // The index is read through the optional, so an empty credential has to end the test
            // here before it is dereferenced.
            ASSERT_TRUE(hello.credential) << c.credential;
            EXPECT_EQ(hello.credential->index(), c.index) << c.credential;
        }
    }
}

TEST(OperatorUpCredential, TokenDigitsInEitherCaseGiveTheSameBytes) {
    // The same 32 bytes are sent once in each digit case, and the decoded tokens are compared as
    // bytes rather than as text.
    auto lower = up(hello_with(R"({"by":"session","token":")" + kTokenHex + R"("})"));
    auto upper = up(hello_with(R"({"by":"session","token":")" + kTokenUpper + R"("})"));
    const auto& a = std::get<CredentialSession>(*std::get<OperatorUpHello>(lower).credential);
    const auto& b = std::get<CredentialSession>(*std::get<OperatorUpHello>(upper).credential);
    EXPECT_TRUE(a.token == b.token);
    // Checks the last byte against a fixed value, since two tokens that were both decoded wrongly
    // in the same way would still be equal. The final digits 1F must land in byte 31.
    EXPECT_EQ(a.token.bytes()[31], 0x1f);
}

TEST(OperatorUpRequest, NumbersAndForms) {
    // An id has to be written as an integer. 1e2 is a whole number but counts as floating point
    // and is refused. The largest u64, 18446744073709551615, is kept exactly; one more no longer
    // fits an integer, is read as floating point and is echoed rounded as 18446744073709552000.0.
    // A negative integer is reported as an invalid value, not as an invalid type. In the array
    // errors the length leaves out the tag, so ["request",7] has length 1.
    struct Case {
        std::string text;
        std::string error;
        std::uint64_t id;
    } cases[] = {
        {R"({"kind":"request","id":7,"request":{"op":"fleet"}})", kOk, 7},
        {R"({"request":{"op":"fleet"},"kind":"request","id":7})", kOk, 7},
        {R"({"kind":"request","id":18446744073709551615,"request":{"op":"fleet"}})", kOk, 18446744073709551615u},
        {R"(["request",7,{"op":"fleet"}])", kOk, 7},
        {R"({"kind":"request","id":-1,"request":{"op":"fleet"}})", "invalid value: integer `-1`, expected u64", 0},
        {R"({"kind":"request","id":1.5,"request":{"op":"fleet"}})", "invalid type: floating point `1.5`, expected u64",
         0},
        {R"({"kind":"request","id":1e2,"request":{"op":"fleet"}})",
         "invalid type: floating point `100.0`, expected u64", 0},
        {R"({"kind":"request","id":18446744073709551616,"request":{"op":"fleet"}})",
         "invalid type: floating point `18446744073709552000.0`, expected u64", 0},
        {R"({"kind":"request","id":null,"request":{"op":"fleet"}})", "invalid type: unit value, expected u64", 0},
        {R"({"kind":"request"})", "missing field `id`", 0},
        {R"({"kind":"request","request":{"op":"fleet"}})", "missing field `id`", 0},
        {R"({"kind":"request","id":7})", "missing field `request`", 0},
        {R"({"kind":"request","id":7,"request":null})",
         "invalid type: unit value, expected internally tagged enum OperatorRequest", 0},
        {R"(["request",7])", "invalid length 1, expected struct variant OperatorUp::Request with 2 elements", 0},
        {R"(["request"])", "invalid length 0, expected struct variant OperatorUp::Request with 2 elements", 0},
        {R"(["request",7,{"op":"fleet"},1])", "invalid length 3, expected 2 elements in sequence", 0},
    };
    for (const auto& c : cases) {
        auto r = decode_operator_up(c.text);
        EXPECT_EQ(r ? kOk : r.error().text(), c.error) << c.text;
        // The id and the request are looked at just for rows meant to decode. The request in those
        // rows is the same fleet request, so what varies is the id and the form of the message
        // around it.
        if (r && c.error == kOk) {
            const auto& request = std::get<OperatorUpRequest>(*r);
            EXPECT_EQ(request.id, c.id) << c.text;
            EXPECT_TRUE(std::holds_alternative<OperatorRequestFleet>(request.request)) << c.text;
        }
    }
}

TEST(OperatorUpTag, ReadsTheKindValueOnItsOwn) {
    struct Case {
        std::string text;
        std::string error;
        OperatorUpKind kind;
    } cases[] = {
        {R"("hello")", kOk, OperatorUpKind::Hello},
        {" \t\r\n\"request\", whatever follows", kOk, OperatorUpKind::Request},
        {R"("\u0068ello")", kOk, OperatorUpKind::Hello},
        {R"("Hello")", kOk, OperatorUpKind::Unknown},
        {R"("unknown")", kOk, OperatorUpKind::Unknown},
        {R"("")", kOk, OperatorUpKind::Unknown},
        {"1", "invalid type: integer `1`, expected variant identifier at line 1 column 1", OperatorUpKind::Unknown},
        {"null", "invalid type: unit value, expected variant identifier at line 1 column 4", OperatorUpKind::Unknown},
        {"", "EOF while parsing a value at line 1 column 0", OperatorUpKind::Unknown},
        {"  ", "EOF while parsing a value at line 1 column 2", OperatorUpKind::Unknown},
    };
    for (const auto& c : cases) {
        auto r = operator_up_tag(c.text);
        EXPECT_EQ(r ? kOk : r.error().text(), c.error) << c.text;
        // The kind column has a meaning for successful reads alone; rows with an error carry
        // Unknown there as filler.
        if (r) {
            EXPECT_EQ(*r, c.kind) << c.text;
        }
    }
}

// ---- OperatorRequest ------------------------------------------------------------------------

TEST(OperatorRequestReading, EdgeCases) {
    // Ready-made members with valid values, without a comma around them. Rows join them with
    // commas in the order they want to test, or leave one out to provoke a missing-field error.
    const std::string k = R"("kiosk_id":")" + kKiosk + R"(")";
    const std::string f = R"("fingerprint":")" + kCode + R"(")";
    // Members are checked as they are met, and missing ones are looked for at the end. An approve
    // with a badly formed fingerprint and no kiosk_id therefore reports the fingerprint. Unknown
    // members are skipped, which is why "since" in an audit passes: the member that is read is
    // since_s. Leaving out with_log_reads is fine, but writing null for it is an error, because it
    // has a default without being optional.
    struct Case {
        std::string request;
        std::string error;
        // The position of the alternative in the OperatorRequest variant, which is also what a
        // numeric op selects: 3 gives alternative 3, while 12 and the out-of-range 99 both give
        // Unknown at 12. Inserting or moving an alternative therefore changes the meaning of
        // numbers on the wire, not just this column.
        std::size_t index;  // the alternative read
    } cases[] = {
        {R"({"op":"fleet","verbose":true})", kOk, 0},
        {R"({"op":"Fleet"})", kOk, 12},
        {R"({"op":"reboot"})", kOk, 12},
        {R"({"op":"unknown","x":1})", kOk, 12},
        {R"({"op":3})", kOk, 3},
        {R"({"op":0})", kOk, 0},
        {R"({"op":12})", kOk, 12},
        {R"({"op":99})", kOk, 12},
        {R"({"op":-1})", "invalid type: integer `-1`, expected variant identifier", 0},
        {R"({"op":true})", "invalid type: boolean `true`, expected variant identifier", 0},
        {R"({"op":"fleet","op":"fleet"})", "duplicate field `op`", 0},
        {R"({"verbose":true})", "missing field `op`", 0},
        {R"("fleet")", "invalid type: string \"fleet\", expected internally tagged enum OperatorRequest", 0},
        // approve and reject: nothing is case-folded; members are checked as they are met
        {R"({"op":"approve",)" + k + "," + f + "}", kOk, 1},
        {R"({"op":"reject",)" + f + "," + k + "}", kOk, 2},
        {R"({"op":"approve","kiosk_id":"ksk-7qf2k3m9",)" + f + "}", kKioskFirst + "\"ksk-7qf2k3m9\"" + kKioskLast, 0},
        {R"({"op":"approve",)" + k + R"(,"fingerprint":"m4t8-w2qd-9kxr"})",
         kCodeFirst + "\"m4t8-w2qd-9kxr\"" + kCodeLast, 0},
        {R"({"op":"approve","fingerprint":"M4T8W2QD9KXR"})", kCodeFirst + "\"M4T8W2QD9KXR\"" + kCodeLast, 0},
        {R"({"op":"approve",)" + k + "," + k + "," + f + "}", "duplicate field `kiosk_id`", 0},
        {R"({"op":"approve",)" + k + "}", "missing field `fingerprint`", 0},
        {R"({"op":"reject",)" + f + "}", "missing field `kiosk_id`", 0},
        {R"({"op":"approve","kiosk_id":"KSK-7QF2K3M9\n",)" + f + "}", kKioskFirst + "\"KSK-7QF2K3M9\\n\"" + kKioskLast,
         0},
        {R"({"op":"logout","everywhere":true})", kOk, 3},
        // set_target and set_media_target: no version, or null, clears the target
        {R"({"op":"set_target","channel":"dev"})", kOk, 5},
        {R"({"op":"set_target","channel":"dev","app":null})", kOk, 5},
        {R"({"op":"set_target","app":"2026.11.09-1"})", "missing field `channel`", 0},
        {R"({"op":"set_target","channel":"dev","app":".1"})", kVersionFirst + "\".1\"" + kVersionLast, 0},
        {R"({"op":"set_target","channel":"test","app":"1"})", "unknown variant `test`, expected `dev` or `prod`", 0},
        {R"({"op":"set_target","channel":"Prod"})", "unknown variant `Prod`, expected `dev` or `prod`", 0},
        {R"({"op":"set_target","channel":1})", "invalid type: integer `1`, expected string or map", 0},
        {R"({"op":"set_target","channel":null})", "invalid type: unit value, expected string or map", 0},
        {R"({"op":"set_target","channel":{"dev":null}})", kOk, 5},
        {R"({"op":"set_media_target","channel":"prod","media":"m-1"})", kOk, 6},
        {R"({"op":"set_media_target","channel":"prod","media":"m 1"})", kVersionFirst + "\"m 1\"" + kVersionLast, 0},
        {R"({"op":"set_channel",)" + k + R"(,"channel":"dev"})", kOk, 7},
        {R"({"op":"set_channel",)" + k + "}", "missing field `channel`", 0},
        // set_iot_api cannot clear the endpoint
        {R"({"op":"set_iot_api",)" + k + R"(,"name":"dev"})", kOk, 8},
        {R"({"op":"set_iot_api",)" + k + R"(,"name":null})", "invalid type: unit value, expected a string", 0},
        {R"({"op":"set_iot_api",)" + k + R"(,"name":"Dev"})", kNameFirst + "\"Dev\"" + kNameLast, 0},
        // audit
        {R"({"op":"audit","limit":50})", kOk, 9},
        {R"({"op":"audit","limit":0})", kOk, 9},
        {R"({"op":"audit","limit":4294967295})", kOk, 9},
        {R"({"op":"audit"})", "missing field `limit`", 0},
        {R"({"op":"audit","limit":4294967296})", "invalid value: integer `4294967296`, expected u32", 0},
        {R"({"op":"audit","limit":-1})", "invalid value: integer `-1`, expected u32", 0},
        {R"({"op":"audit","limit":null})", "invalid type: unit value, expected u32", 0},
        {R"({"op":"audit","since":3600,"limit":10})", kOk, 9},
        {R"({"op":"audit","with_log_reads":null,"limit":10})", "invalid type: unit value, expected a boolean", 0},
        {R"({"op":"audit","since_s":1.5,"limit":10})", "invalid type: floating point `1.5`, expected u64", 0},
        {R"({"op":"audit","since_s":-1,"limit":10})", "invalid value: integer `-1`, expected u64", 0},
        {R"({"op":"audit","kiosk_id":"KSK-1","limit":10})", kKioskFirst + "\"KSK-1\"" + kKioskLast, 0},
        {R"({"op":"audit","action":7,"limit":10})", "invalid type: integer `7`, expected a string", 0},
        {R"({"op":"export_device",)" + k + "}", kOk, 10},
        {R"({"op":"export_device"})", "missing field `kiosk_id`", 0},
        {R"({"op":"import_device"})", "missing field `device`", 0},
        {R"({"op":"command",)" + k + "}", "missing field `command`", 0},
        {R"({"op":"command",)" + k + R"(,"command":null})",
         "invalid type: unit value, expected internally tagged enum DeviceCommand", 0},
        // array form
        {R"(["approve",")" + kKiosk + R"(",")" + kCode + R"("])", kOk, 1},
        {R"(["set_target","dev"])", kOk, 5},
        {R"(["set_target","dev","1.0"])", kOk, 5},
        {R"(["set_media_target","dev"])", kOk, 6},
        {R"(["audit",null,null,null,false,5])", kOk, 9},
        {R"([3])", kOk, 3},
        {R"(["audit",null,null,null,false])",
         "invalid length 4, expected struct variant OperatorRequest::Audit with 5 elements", 0},
        {R"(["audit",null,null,null])",
         "invalid length 4, expected struct variant OperatorRequest::Audit with 5 elements", 0},
        {R"(["audit"])", "invalid length 0, expected struct variant OperatorRequest::Audit with 5 elements", 0},
        {R"(["approve",")" + kKiosk + R"("])",
         "invalid length 1, expected struct variant OperatorRequest::Approve with 2 elements", 0},
        {R"(["reject"])", "invalid length 0, expected struct variant OperatorRequest::Reject with 2 elements", 0},
        {R"(["command",")" + kKiosk + R"("])",
         "invalid length 1, expected struct variant OperatorRequest::Command with 2 elements", 0},
        {R"(["set_target"])", "invalid length 0, expected struct variant OperatorRequest::SetTarget with 2 elements",
         0},
        {R"(["set_media_target"])",
         "invalid length 0, expected struct variant OperatorRequest::SetMediaTarget with 2 "
         "elements",
         0},
        {R"(["set_channel",")" + kKiosk + R"("])",
         "invalid length 1, expected struct variant OperatorRequest::SetChannel with 2 elements", 0},
        {R"(["set_iot_api",")" + kKiosk + R"("])",
         "invalid length 1, expected struct variant OperatorRequest::SetIotApi with 2 elements", 0},
        {R"(["export_device"])",
         "invalid length 0, expected struct variant OperatorRequest::ExportDevice with 1 element", 0},
        {R"(["import_device"])",
         "invalid length 0, expected struct variant OperatorRequest::ImportDevice with 1 element", 0},
        {R"(["set_target","dev",null,1])", "invalid length 3, expected 2 elements in sequence", 0},
        {R"(["fleet",1])", "invalid length 1, expected 0 elements in sequence", 0},
        {R"(["nope",1])", "invalid length 1, expected 0 elements in sequence", 0},
        {R"([])", "missing field `op`", 0},
    };
    // In array form a member with a default may be cut off at the end, but one without a default
    // may not, even if it accepts null. ["set_target","dev"] works because app has a default.
    // ["audit",null,null,null] falls back to the default for with_log_reads and then fails at
    // limit, the member at position 4, so it reports length 4 although three members were sent.
    for (const auto& c : cases) {
        auto r = decode_operator_up(request_frame(c.request));
        EXPECT_EQ(r ? kOk : r.error().text(), c.error) << c.request;
        if (r && c.error == kOk) {
            EXPECT_EQ(std::get<OperatorUpRequest>(*r).request.index(), c.index) << c.request;
        }
    }
}

TEST(OperatorRequestReading, ValuesAsRead) {
    // The op is placed last and the two members stand in reverse order, so a reader that relied on
    // position in the object form would mix them up. The array form compared below has no names
    // and does rely on declared order.
    auto approve = request_of(R"({"fingerprint":")" + kCode + R"(","kiosk_id":")" + kKiosk + R"(","op":"approve"})");
    ASSERT_TRUE(std::holds_alternative<OperatorRequestApprove>(approve));
    EXPECT_EQ(std::get<OperatorRequestApprove>(approve).kiosk_id.str(), kKiosk);
    EXPECT_EQ(std::get<OperatorRequestApprove>(approve).fingerprint.str(), kCode);
    EXPECT_TRUE(approve == request_of(R"(["approve",")" + kKiosk + R"(",")" + kCode + R"("])"));

    // Three spellings clear the target and must give equal values: no app member, an app of null,
    // and an array that ends after the channel. A caller cannot tell afterwards which one was
    // sent.
    auto cleared = request_of(R"({"op":"set_target","channel":"dev"})");
    EXPECT_TRUE(cleared == OperatorRequest(OperatorRequestSetTarget{Channel::Dev, std::nullopt}));
    EXPECT_TRUE(cleared == request_of(R"({"op":"set_target","channel":"dev","app":null})"));
    EXPECT_TRUE(cleared == request_of(R"(["set_target","dev"])"));
    // A channel may also be written as an object with the name as its single key and an empty
    // value, here {"prod":{}}.
    EXPECT_TRUE(request_of(R"({"op":"set_target","channel":{"prod":{}},"app":"2026.11.09-1"})") ==
                OperatorRequest(OperatorRequestSetTarget{Channel::Prod, version("2026.11.09-1")}));
    EXPECT_TRUE(request_of(R"({"op":"set_media_target","channel":"prod","media":"m-1"})") ==
                OperatorRequest(OperatorRequestSetMediaTarget{Channel::Prod, version("m-1")}));
    EXPECT_TRUE(request_of(R"({"op":"set_iot_api","name":"dev-2","kiosk_id":")" + kKiosk + R"("})") ==
                OperatorRequest(OperatorRequestSetIotApi{kiosk(kKiosk), api_name("dev-2")}));

    // The misspelt "since" is dropped, so the audit has no time limit: the second optional stays
    // empty and with_log_reads falls back to false. The request is accepted, not refused, so a
    // sender gets no hint of the mistake.
    auto audit = request_of(R"({"op":"audit","since":3600,"limit":50})");
    EXPECT_TRUE(audit == OperatorRequest(OperatorRequestAudit{std::nullopt, std::nullopt, std::nullopt, false, 50}));
    // since_s carries the largest u64, which would lose its last digits if it passed through a
    // floating point number on the way.
    auto full = request_of(R"({"op":"audit","kiosk_id":")" + kKiosk +
                           R"(","since_s":18446744073709551615,"action":"fetch_log","with_log_reads":true,"limit":7})");
    EXPECT_TRUE(full ==
                OperatorRequest(OperatorRequestAudit{kiosk(kKiosk), 18446744073709551615u, "fetch_log", true, 7}));
    EXPECT_TRUE(full == request_of(R"(["audit",")" + kKiosk + R"(",18446744073709551615,"fetch_log",true,7])"));
}

// The server writes a relayed command anew from the value it read: canonical members,
// defaults left out, unknown members dropped, unknown names as "unknown"; the signed move's
// two texts pass through exactly as they came.
TEST(OperatorRequestRelay, CommandReachesTheKioskAsADeviceDown) {
    // The text of a signed order as it looks inside a JSON string, with its quotes escaped. The
    // space after the comma is there on purpose: parsing the order and writing it again in compact
    // form would drop that space, and a signature made over the original bytes would no longer
    // match.
    const std::string order = R"({\"kiosk\":\"KSK-7QF2K3M9\", \"server\":\"wss://b.example.kr\"})";
    // Leaving out defaults is decided member by member. A source of "launcher" and an allow_older
    // of false disappear, yet "retry":false is written even though the sender left it out. A
    // source that is not known still reaches the kiosk as "unknown", and the numeric "do":1 is
    // written by its name, fetch_log. Korean text goes through unescaped.
    struct Case {
        std::string command;  // as the operator tool sent it
        std::string written;  // as the kiosk receives it
    } cases[] = {
        {R"({"lines":200,"contains":"오류","note":"x","source":"launcher","do":"fetch_log"})",
         R"({"kind":"command","id":42,"command":{"do":"fetch_log","lines":200,"contains":"오류"}})"},
        {R"({"do":1,"lines":5,"source":"journal","since_s":60})",
         R"({"kind":"command","id":42,"command":{"do":"fetch_log","lines":5,"source":"unknown","since_s":60}})"},
        {R"({"do":"reboot","lines":3})", R"({"kind":"command","id":42,"command":{"do":"reboot"}})"},
        {R"({"do":"apply_launcher","version":"0.2.0","allow_older":false})",
         R"({"kind":"command","id":42,"command":{"do":"apply_launcher","version":"0.2.0","retry":false}})"},
        {R"({"media":{"style":"jazz","do":"play_music"},"do":"media"})",
         R"({"kind":"command","id":42,"command":{"do":"media","media":{"do":"play_music","style":"jazz"}}})"},
        {R"({"do":"move_server","order":{"signature":"AB01","order":")" + order + R"("}})",
         R"({"kind":"command","id":42,"command":{"do":"move_server","order":{"order":")" + order +
             R"(","signature":"AB01"}}})"},
        {R"({"do":"self_destruct","now":true})", R"({"kind":"command","id":42,"command":{"do":"unknown"}})"},
    };
    for (const auto& c : cases) {
        // The operator's request carries id 7 while the kiosk's command is written with id 42. The
        // two numberings are separate, and different values make it visible if one were used in
        // place of the other.
        auto msg = up(R"({"kind":"request","id":7,"request":{"op":"command","kiosk_id":")" + kKiosk +
                      R"(","command":)" + c.command + "}}");
        ASSERT_TRUE(std::holds_alternative<OperatorUpRequest>(msg)) << c.command;
        const auto& request = std::get<OperatorUpRequest>(msg).request;
        ASSERT_TRUE(std::holds_alternative<OperatorRequestCommand>(request)) << c.command;
        const auto& relay = std::get<OperatorRequestCommand>(request);
        EXPECT_EQ(relay.kiosk_id.str(), kKiosk);
        // The command value that was read from the operator goes straight into the message for the
        // kiosk. Both directions share one command type, so a change to how it is read or written
        // affects the relay too.
        EXPECT_EQ(encode_device_down(DeviceDownCommand{42, relay.command}), c.written) << c.command;
    }
}

// ---- ApprovedDevice and Channel -------------------------------------------------------------

TEST(OperatorApprovedDevice, EdgeCases) {
    // Valid members for joining into rows. Rows that spoil the key or the kiosk id write that
    // member out themselves.
    const std::string k = R"("kiosk_id":")" + kKiosk + R"(")";
    const std::string key = R"("public_key":")" + kKeyHex + R"(")";
    // A key is accepted in either digit case when it starts with 02 or 03 and has 64 digits after
    // that; other prefixes, a missing prefix and a missing digit share one error message. A
    // channel object must have exactly one key, so an empty object and one with two keys give the
    // same error, and the value under the key may be null or {} but not 1. When several members
    // are missing, kiosk_id is named first, whatever order the others were written in.
    struct Case {
        std::string device;
        std::string error;
    } cases[] = {
        {"{" + k + "," + key + R"(,"channel":"prod"})", kOk},
        {R"({"kind":"device",)" + k + "," + key + R"(,"channel":"dev"})", kOk},
        {R"({"channel":"dev",)" + key + "," + k + "}", kOk},
        {R"({"public_key":"03)" + std::string(64, 'F') + R"(",)" + k + R"(,"channel":"dev"})", kOk},
        {R"([")" + kKiosk + R"(",")" + kKeyHex + R"(","dev"])", kOk},
        {"{" + k + "," + key + "}", "missing field `channel`"},
        {"{" + key + R"(,"channel":"dev"})", "missing field `kiosk_id`"},
        {"{" + k + R"(,"channel":"dev"})", "missing field `public_key`"},
        {R"({"channel":"dev"})", "missing field `kiosk_id`"},
        {"{" + k + "," + k + "," + key + R"(,"channel":"dev"})", "duplicate field `kiosk_id`"},
        {"{" + k + R"(,"public_key":")" + std::string(64, 'a') + R"(","channel":"dev"})", kKeyMessage},
        {"{" + k + R"(,"public_key":"04)" + std::string(64, 'a') + R"(","channel":"dev"})", kKeyMessage},
        {"{" + k + R"(,"public_key":"02)" + std::string(63, 'a') + R"(","channel":"dev"})", kKeyMessage},
        {"{" + k + R"(,"public_key":"0x)" + std::string(64, 'a') + R"(","channel":"dev"})", kKeyMessage},
        {"{" + k + R"(,"public_key":null,"channel":"dev"})", "invalid type: unit value, expected a string"},
        {R"({"kiosk_id":"KSK-7QF2K3M","channel":"dev"})", kKioskFirst + "\"KSK-7QF2K3M\"" + kKioskLast},
        {"{" + k + "," + key + R"(,"channel":"Prod"})", "unknown variant `Prod`, expected `dev` or `prod`"},
        {"{" + k + "," + key + R"(,"channel":"test"})", "unknown variant `test`, expected `dev` or `prod`"},
        {"{" + k + "," + key + R"(,"channel":null})", "invalid type: unit value, expected string or map"},
        {"{" + k + "," + key + R"(,"channel":0})", "invalid type: integer `0`, expected string or map"},
        {"{" + k + "," + key + R"(,"channel":["dev"]})", "invalid type: sequence, expected string or map"},
        {"{" + k + "," + key + R"(,"channel":{"dev":null}})", kOk},
        {"{" + k + "," + key + R"(,"channel":{"dev":{}}})", kOk},
        {"{" + k + "," + key + R"(,"channel":{}})", "invalid value: map, expected map with a single key"},
        {"{" + k + "," + key + R"(,"channel":{"dev":null,"prod":null}})",
         "invalid value: map, expected map with a single key"},
        {"{" + k + "," + key + R"(,"channel":{"dev":1}})", "invalid type: integer `1`, expected unit"},
        {"{" + k + "," + key + R"(,"channel":{"qa":null}})", "unknown variant `qa`, expected `dev` or `prod`"},
        {R"([")" + kKiosk + R"(",")" + kKeyHex + R"("])",
         "invalid length 2, expected struct ApprovedDevice with 3 elements"},
        {R"([")" + kKiosk + R"(",")" + kKeyHex + R"(","dev",1])", "invalid length 4, expected 3 elements in sequence"},
        {R"("device")", "invalid type: string \"device\", expected struct ApprovedDevice"},
        {R"(null)", "invalid type: unit value, expected struct ApprovedDevice"},
    };
    for (const auto& c : cases) {
        // The device is read inside an import_device request inside a request message. Its error
        // comes out unchanged, without a prefix for the outer levels and without a line or column.
        EXPECT_EQ(up_error(request_frame(R"({"op":"import_device","device":)" + c.device + "}")), c.error) << c.device;
    }
}

TEST(OperatorApprovedDevice, ExportedRecordReadsBackToTheSameKey) {
    ApprovedDevice device{kiosk(kKiosk), *public_key_from_hex(kKeyHex), Channel::Dev};
    // Wrapping the device in OperatorResponse is what adds the leading kind member; the record
    // itself has three members.
    const std::string exported = hv::json::encode(OperatorResponse(device));
    EXPECT_EQ(exported,
              R"({"kind":"device","kiosk_id":"KSK-7QF2K3M9","public_key":")" + kKeyHex + R"(","channel":"dev"})");
    // The `kind` member of the exported answer is skipped as an unknown member.
    auto imported = request_of(R"({"op":"import_device","device":)" + exported + "}");
    ASSERT_TRUE(std::holds_alternative<OperatorRequestImportDevice>(imported));
    EXPECT_EQ(std::get<OperatorRequestImportDevice>(imported).device, device);
    std::string upper = exported;
    // Replaces the key digits with an upper-case spelling of the same key. Equality must hold on
    // the key's value and not on its text, or a record whose digits were retyped in another case
    // would count as a different device.
    upper.replace(upper.find(kKeyHex), kKeyHex.size(), "02" + std::string(64, 'A'));
    auto again = request_of(R"({"op":"import_device","device":)" + upper + "}");
    EXPECT_EQ(std::get<OperatorRequestImportDevice>(again).device, device);
}

// ---- OperatorDown writing -------------------------------------------------------------------

TEST(OperatorDownWriting, WelcomeRejectedAndUnknown) {
    // A welcome without a ticket still writes the session member, as null. The reader also accepts
    // a welcome that leaves the member out, so the two sides are not equally strict.
    EXPECT_EQ(encode_operator_down(OperatorDownWelcome{{1, 0}, "0.1.0", std::nullopt}),
              R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0","session":null})");
    // The expiry is a plain sum: 1767225600000 + 2592000000 = 1769817600000, the number expected
    // in the text. The encoder writes the value it is given and checks no range, as the -5 further
    // down shows.
    const std::int64_t login = 1767225600000;
    EXPECT_EQ(encode_operator_down(OperatorDownWelcome{{1, 0}, "0.1.0", IssuedSession{token(), login + 2592000000}}),
              R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0","session":{"token":")" +
                  kTokenHex + R"(","expires_at":1769817600000}})");
    EXPECT_EQ(hv::json::encode(IssuedSession{token(), -5}), R"({"token":")" + kTokenHex + R"(","expires_at":-5})");
    EXPECT_EQ(encode_operator_down(hv::json::Unknown{}), R"({"kind":"unknown"})");

    // These names are the contract with the tools. Renaming one does not give a reading error on
    // the other side: a reason that is not known decodes to RejectReason::Unknown, so the mistake
    // would pass there unnoticed.
    struct Case {
        RejectReason reason;
        std::string text;
    } cases[] = {
        {RejectReason::Unauthorized, R"({"kind":"rejected","reason":"unauthorized"})"},
        {RejectReason::TooManyAttempts, R"({"kind":"rejected","reason":"too_many_attempts"})"},
        {RejectReason::NotConfigured, R"({"kind":"rejected","reason":"not_configured"})"},
        {RejectReason::IncompatibleProtocol, R"({"kind":"rejected","reason":"incompatible_protocol"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_operator_down(OperatorDownRejected{c.reason}), c.text);
}

TEST(OperatorDownWriting, ErrWithEachErrorCode) {
    // The code is written by name, and reading maps a name that is not known to Unknown. Unlike
    // the rejection reasons above, Unknown is itself part of this table and has a name of its own
    // on the wire.
    struct Case {
        ErrorCode code;
        std::string name;
    } cases[] = {
        {ErrorCode::Unsupported, "unsupported"},
        {ErrorCode::NotFound, "not_found"},
        {ErrorCode::Offline, "offline"},
        {ErrorCode::Timeout, "timeout"},
        {ErrorCode::DeviceFailed, "device_failed"},
        {ErrorCode::Internal, "internal"},
        {ErrorCode::Conflict, "conflict"},
        {ErrorCode::Unknown, "unknown"},
    };
    const std::string message = "키오스크가 연결되어 있지 않습니다.";
    for (const auto& c : cases) {
        EXPECT_EQ(response_text(7, ApiError{c.code, message}),
                  R"({"kind":"response","re":7,"result":{"Err":{"code":")" + c.name + R"(","message":")" + message +
                      R"("}}})")
            << c.name;
    }
    // The re number is the largest u64 and must come out with all twenty digits, since the other
    // side uses it to match the answer to its request.
    EXPECT_EQ(
        response_text(18446744073709551615u,
                      ApiError{ErrorCode::Unsupported,
                               "이 서버가 모르는 요청입니다. 서버가 운영자 도구보다 오래된 버전일 수 있습니다."}),
        R"({"kind":"response","re":18446744073709551615,"result":{"Err":{"code":"unsupported","message":"이 서버가 모르는 요청입니다. 서버가 운영자 도구보다 오래된 버전일 수 있습니다."}}})");
}

TEST(OperatorDownWriting, OkAnswersWithoutFleet) {
    EXPECT_EQ(response_text(3, OperatorResponse(OperatorResponseDone{})),
              R"({"kind":"response","re":3,"result":{"Ok":{"kind":"done"}}})");
    // A command without output still writes the member, as null, so a tool can tell it apart from
    // a command whose output was an empty string.
    EXPECT_EQ(response_text(4, OperatorResponse(OperatorResponseCommandDone{})),
              R"({"kind":"response","re":4,"result":{"Ok":{"kind":"command_done","output":null}}})");
    // The output holds a real line break and real quotes. In the expected raw string the
    // backslashes are literal characters, which shows that the encoder escapes both.
    EXPECT_EQ(response_text(4, OperatorResponse(OperatorResponseCommandDone{"줄 1\n\"줄\" 2"})),
              R"({"kind":"response","re":4,"result":{"Ok":{"kind":"command_done","output":"줄 1\n\"줄\" 2"}}})");
    EXPECT_EQ(response_text(5, OperatorResponse(OperatorResponseAudit{})),
              R"({"kind":"response","re":5,"result":{"Ok":{"kind":"audit","entries":[]}}})");
    // The kiosk_id of an audit entry is plain text with no format rule: "ksk-unchecked" would be
    // refused as a kiosk id elsewhere but is written here as it stands. Entries keep the order
    // they are given in, here the later time first.
    OperatorResponseAudit audit{{
        AuditEntry{1767225600000, "set_target", "KSK-7QF2K3M9", "(없음) → 2026.11.09-1", "hvk 0.1.0", "10.0.0.5"},
        AuditEntry{1767225500000, "approve", "ksk-unchecked", "", "hv-monitor", "127.0.0.1"},
    }};
    EXPECT_EQ(
        hv::json::encode(OperatorResponse(audit)),
        R"({"kind":"audit","entries":[{"at":1767225600000,"action":"set_target","kiosk_id":"KSK-7QF2K3M9","detail":"(없음) → 2026.11.09-1","client":"hvk 0.1.0","remote_addr":"10.0.0.5"},)"
        R"({"at":1767225500000,"action":"approve","kiosk_id":"ksk-unchecked","detail":"","client":"hv-monitor","remote_addr":"127.0.0.1"}]})");
    EXPECT_EQ(hv::json::encode(OperatorResponse(hv::json::Unknown{})), R"({"kind":"unknown"})");
}

// Both channels without a target, dev at position 0 and prod at position 1.
// OneOnlineDeviceWithItsReportRewritten sets the dev target through index 0, so this order must
// stay.
std::vector<ChannelView> no_targets() { return {ChannelView{Channel::Dev, {}}, ChannelView{Channel::Prod, {}}}; }

TEST(OperatorFleetWriting, EmptyFleetAnswer) {
    // Empty lists are written as [] and are not left out, even though the reader fills in most of
    // them when they are absent.
    FleetSnapshot fleet{1767225600000, {}, {}, no_targets(), {}};
    EXPECT_EQ(
        response_text(1, OperatorResponse(fleet)),
        R"({"kind":"response","re":1,"result":{"Ok":{"kind":"fleet","at":1767225600000,"devices":[],"pending":[],)"
        R"("channels":[{"channel":"dev","target":{"app":null}},{"channel":"prod","target":{"app":null}}],"iot_apis":[]}}})");
}

TEST(OperatorFleetWriting, ChannelTargets) {
    // The two members of a target are treated differently when empty: app is written as null,
    // while media is left out altogether. A target with just a media version therefore still has
    // "app":null in front.
    struct Case {
        ChannelTarget target;
        std::string text;
    } cases[] = {
        {{}, R"({"app":null})"},
        {{version("2026.11.09-1"), std::nullopt}, R"({"app":"2026.11.09-1"})"},
        {{version("2026.11.09-1"), version("m-3")}, R"({"app":"2026.11.09-1","media":"m-3"})"},
        {{std::nullopt, version("m-3")}, R"({"app":null,"media":"m-3"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hv::json::encode(ChannelView{Channel::Prod, c.target}),
                  R"({"channel":"prod","target":)" + c.text + "}");
    }
}

TEST(OperatorFleetWriting, DeviceRows) {
    // The members are filled in by position. Going by the expected text, 1000 is first_seen, the
    // empty value after it is online_since, 2000 is last_seen, and the next empty value is the
    // report. Empty members of a device row are written as null rather than left out.
    DeviceView offline{kiosk(kKiosk), 1000,          std::nullopt, 2000,
                       std::nullopt,  Channel::Prod, std::nullopt, std::nullopt};
    EXPECT_EQ(hv::json::encode(offline),
              R"({"kiosk_id":"KSK-7QF2K3M9","first_seen":1000,"online_since":null,"last_seen":2000,"report":null,)"
              R"("channel":"prod","iot_api":null,"iot_api_not_configured":null})");
    // The two variants below start from copies of the offline row and set one member each, so the
    // rest of the expected text stays the same.
    DeviceView configured = offline;
    configured.iot_api = api("dev", "https://iot-dev.example.kr/api");
    EXPECT_EQ(
        hv::json::encode(configured),
        R"({"kiosk_id":"KSK-7QF2K3M9","first_seen":1000,"online_since":null,"last_seen":2000,"report":null,)"
        R"("channel":"prod","iot_api":{"name":"dev","url":"https://iot-dev.example.kr/api"},"iot_api_not_configured":null})");
    DeviceView missing = offline;
    // Here there is just a name and no address. It goes into a member of its own while iot_api
    // stays null, so a reader does not receive an endpoint without a url.
    missing.iot_api_not_configured = api_name("dev");
    EXPECT_EQ(hv::json::encode(missing),
              R"({"kiosk_id":"KSK-7QF2K3M9","first_seen":1000,"online_since":null,"last_seen":2000,"report":null,)"
              R"("channel":"prod","iot_api":null,"iot_api_not_configured":"dev"})");
    // The host is an object of its own and the fingerprint keeps its dashes when written. The
    // final true ends up as replaces_approved.
    PendingDevice pending{kiosk("KSK-0000000Z"),
                          *confirmation_code_from_str(kCode),
                          1500,
                          "192.0.2.7:51123",
                          "0.1.0",
                          HostInfo{"KIOSK-01", "Windows 11 Pro 23H2"},
                          true};
    EXPECT_EQ(
        hv::json::encode(pending),
        R"({"kiosk_id":"KSK-0000000Z","fingerprint":"M4T8-W2QD-9KXR","since":1500,"remote_addr":"192.0.2.7:51123",)"
        R"("launcher_version":"0.1.0","host":{"hostname":"KIOSK-01","os":"Windows 11 Pro 23H2"},"replaces_approved":true})");
}

// A kiosk's report as it arrived: members out of order, unknown members, enumeration names
// this server does not know, `restarts_24h` left out.
const std::string kKioskReport =
    R"({"metrics":{"uptime_s":86400,"cpu_pct":12,"mem_used_mb":2048,"mem_total_mb":8192,"disk_free_mb":50000,"gpu":1},)"
    R"("host":{"os":"Windows 11 Pro 23H2","hostname":"KIOSK-01","domain":"x"},"launcher_version":"0.1.0",)"
    R"("app":{"version":"2026.11.09-1","state":"dancing"},"future_member":{"a":[1,2]},"iot_api":"https://iot.example.kr"})";
// The same report written by the canonical writer.
const std::string kCanonicalReport =
    R"({"launcher_version":"0.1.0","host":{"hostname":"KIOSK-01","os":"Windows 11 Pro 23H2"},)"
    R"("metrics":{"cpu_pct":12.0,"mem_used_mb":2048,"mem_total_mb":8192,"disk_free_mb":50000,"uptime_s":86400},)"
    R"("app":{"state":"unknown","version":"2026.11.09-1","restarts_24h":0},"patch":null,"iot_api":"https://iot.example.kr",)"
    R"("agent":null,"launcher_update":null,"agent_update":null,"server":null,"media":null})";

TEST(OperatorFleetWriting, OneOnlineDeviceWithItsReportRewritten) {
    // The report is decoded first and its parsed value goes into the row, so what the tools
    // receive is a fresh rendering and not the kiosk's text. Members are reordered, gpu, domain
    // and future_member vanish, and a cpu_pct of 12 becomes 12.0. The state "dancing" turns into
    // "unknown", the missing restarts_24h becomes 0, and absent optional parts appear as null.
    auto report = hv::json::decode<LauncherReport>(kKioskReport);
    ASSERT_TRUE(report) << report.error().text();
    // The last time is the moment the report was received, kept beside the report and not in it.
    // On the wire that gives an outer object with value and received_at.
    DeviceView online{kiosk(kKiosk),
                      1000,
                      1767225000000,
                      1767225000000,
                      Stamped{std::make_shared<LauncherReport>(*report), 1767225590000},
                      Channel::Dev,
                      api("dev", "https://iot-dev.example.kr"),
                      std::nullopt};
    FleetSnapshot fleet{1767225600000, {online}, {}, no_targets(), {api("dev", "https://iot-dev.example.kr")}};
    // Index 0 is the dev channel, as no_targets lists it. The prod entry stays without a target,
    // so the expected text shows one of each.
    fleet.channels[0].target.app = version("2026.11.09-1");
    EXPECT_EQ(
        response_text(2, OperatorResponse(fleet)),
        R"({"kind":"response","re":2,"result":{"Ok":{"kind":"fleet","at":1767225600000,"devices":[)"
        R"({"kiosk_id":"KSK-7QF2K3M9","first_seen":1000,"online_since":1767225000000,"last_seen":1767225000000,)"
        R"("report":{"value":)" +
            kCanonicalReport +
            R"(,"received_at":1767225590000},)"
            R"("channel":"dev","iot_api":{"name":"dev","url":"https://iot-dev.example.kr"},"iot_api_not_configured":null}],)"
            R"("pending":[],"channels":[{"channel":"dev","target":{"app":"2026.11.09-1"}},{"channel":"prod","target":{"app":null}}],)"
            R"("iot_apis":[{"name":"dev","url":"https://iot-dev.example.kr"}]}}})");
}

// ---- the operator tools' reading of the same messages ---------------------------------------

std::string fleet_answer(const std::string& members) {
    // The members are pasted in after a comma, so the text must hold at least one member and must
    // not start with a comma. The at value is already filled in.
    return R"({"kind":"response","re":1,"result":{"Ok":{"kind":"fleet","at":5,)" + members + "}}}";
}
// Unlike fleet_answer, this helper puts no comma before the extra text: pass either an empty
// string or text that begins with its own comma.
std::string device_row(const std::string& extra) {
    return R"({"kiosk_id":"KSK-7QF2K3M9","first_seen":1,"online_since":null,"last_seen":2,"report":null)" + extra + "}";
}
// Takes a single entry as raw JSON, in object or array form, and makes it the whole list.
std::string audit_answer(const std::string& entry) {
    return R"({"kind":"response","re":1,"result":{"Ok":{"kind":"audit","entries":[)" + entry + "]}}}";
}

TEST(OperatorDownReading, ToolsDefaultsAndRefusals) {
    // Deliberately left without its closing brace, so that a row can add replaces_approved before
    // closing it, or close it straight away to show that this member is required.
    const std::string pending_row =
        R"({"kiosk_id":"KSK-7QF2K3M9","fingerprint":"M4T8-W2QD-9KXR","since":1,"remote_addr":"a","launcher_version":"v","host":{"hostname":"h","os":"o"})";
    // A fleet answer needs its devices, while pending, channels and iot_apis may be absent; a
    // written null for pending is still refused. In a device row the last three members have
    // defaults, so an array may stop after the report but not before it. The result must be an
    // object with the single key Ok or Err in exactly that case. Names of reasons and kinds that
    // are not known are tolerated, but a channel that is not known is an error.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {fleet_answer(R"("devices":[])"), kOk},
        {fleet_answer(R"("devices":[],"pending":null)"), "invalid type: unit value, expected a sequence"},
        {fleet_answer(R"("pending":[])"), "missing field `devices`"},
        {fleet_answer(R"("devices":[)" + device_row("") + "]"), kOk},
        {fleet_answer(R"("devices":[)" + device_row(R"(,"channel":"qa")") + "]"),
         "unknown variant `qa`, expected `dev` or `prod`"},
        {fleet_answer(R"("devices":[)" + device_row(R"(,"channel":1)") + "]"),
         "invalid type: integer `1`, expected string or map"},
        {fleet_answer(
             R"("devices":[{"kiosk_id":"ksk-7qf2k3m9","first_seen":1,"online_since":null,"last_seen":2,"report":null}])"),
         kKioskFirst + "\"ksk-7qf2k3m9\"" + kKioskLast},
        {fleet_answer(R"("devices":[{"kiosk_id":"KSK-7QF2K3M9","first_seen":1,"last_seen":2}])"), kOk},
        {fleet_answer(R"("devices":[)" +
                      device_row(R"(,"iot_api":{"name":"dev","url":"http://a.kr/"},"iot_api_not_configured":"old")") +
                      "]"),
         kOk},
        {fleet_answer(R"("devices":[)" + device_row(R"(,"iot_api_not_configured":"Dev")") + "]"),
         kNameFirst + "\"Dev\"" + kNameLast},
        {fleet_answer(R"("devices":[)" + device_row(R"(,"iot_api_not_configured":")" + std::string(21, 'a') + R"(")") +
                      "]"),
         kNameFirst + "\"" + std::string(21, 'a') + "\"" + kNameLast},
        {fleet_answer(R"("devices":[],"iot_apis":[{"name":"dev","url":"ftp://a.kr"}])"),
         kUrlFirst + "\"ftp://a.kr\"" + kUrlLast},
        {fleet_answer(R"("devices":[],"iot_apis":[{"name":"dev","url":"https://a kr"}])"),
         kUrlFirst + "\"https://a kr\"" + kUrlLast},
        {fleet_answer(R"("devices":[],"pending":[)" + pending_row + R"(,"replaces_approved":false}])"), kOk},
        {fleet_answer(R"("devices":[],"pending":[)" + pending_row + "}]"), "missing field `replaces_approved`"},
        {fleet_answer(R"("devices":[],"pending":[{"kiosk_id":"KSK-7QF2K3M9","fingerprint":"m4t8-w2qd-9kxr"}])"),
         kCodeFirst + "\"m4t8-w2qd-9kxr\"" + kCodeLast},
        {fleet_answer(R"("devices":[["KSK-7QF2K3M9",1,null,2,null]])"), kOk},
        {fleet_answer(R"("devices":[["KSK-7QF2K3M9",1,null,2]])"),
         "invalid length 4, expected struct DeviceView with 8 elements"},
        {fleet_answer(R"("devices":[],"channels":[{"channel":"dev"}])"), kOk},
        {fleet_answer(R"("devices":[],"channels":[{"channel":"dev","target":{}}])"), kOk},
        {fleet_answer(R"("devices":[],"channels":[{"channel":"dev","target":[]}])"), kOk},
        {fleet_answer(R"("devices":[],"channels":[{"channel":"dev","target":null}])"),
         "invalid type: unit value, expected struct Target"},
        {fleet_answer(R"("devices":[],"channels":[{"channel":"dev","target":{"app":"x y"}}])"),
         kVersionFirst + "\"x y\"" + kVersionLast},
        {audit_answer(R"({"at":1,"action":"approve","kiosk_id":"ksk-7qf2k3m9"})"), kOk},
        {audit_answer(R"({"at":1,"action":"approve"})"), kOk},
        {audit_answer(R"({"at":1,"action":"approve","detail":null})"), "invalid type: unit value, expected a string"},
        {audit_answer(R"([1])"), "invalid length 1, expected struct AuditEntry with 6 elements"},
        {R"({"kind":"response","re":1,"result":{"Ok":{"kind":"audit"}}})", "missing field `entries`"},
        {R"({"kind":"response","re":1,"result":{"Ok":{"kind":"command_done"}}})", kOk},
        {R"({"kind":"response","re":1,"result":{"Ok":{"kind":"device","kiosk_id":"KSK-7QF2K3M9","public_key":")" +
             std::string(64, 'a') + R"(","channel":"dev"}}})",
         kKeyMessage},
        // the result wrapper
        {R"({"kind":"response","re":1,"result":{"Ok":{"kind":"done"},"Err":{"code":"offline","message":"m"}}})",
         "invalid value: map, expected map with a single key"},
        {R"({"kind":"response","re":1,"result":{}})", "invalid value: map, expected map with a single key"},
        {R"({"kind":"response","re":1,"result":"Ok"})", "invalid type: unit variant, expected newtype variant"},
        {R"({"kind":"response","re":1,"result":"Err"})", "invalid type: unit variant, expected newtype variant"},
        {R"({"kind":"response","re":1,"result":"Maybe"})", "unknown variant `Maybe`, expected `Ok` or `Err`"},
        {R"({"kind":"response","re":1,"result":{"ok":{"kind":"done"}}})",
         "unknown variant `ok`, expected `Ok` or `Err`"},
        {R"({"kind":"response","re":1,"result":5})", "invalid type: integer `5`, expected string or map"},
        {R"({"kind":"response","re":1,"result":{"Ok":null}})",
         "invalid type: unit value, expected internally tagged enum OperatorResponse"},
        {R"({"kind":"response","re":1,"result":{"Err":{"code":"offline"}}})", "missing field `message`"},
        {R"({"kind":"response","re":1})", "missing field `result`"},
        {R"({"kind":"response","re":-1,"result":{"Ok":{"kind":"done"}}})", "invalid value: integer `-1`, expected u64"},
        {R"({"result":{"Ok":{"kind":"done","extra":1}},"kind":"response","re":3})", kOk},
        {R"({"kind":"response","re":1,"result":{"Ok":{"kind":1}}})", kOk},
        {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
        {R"(["response",3,{"Err":{"code":"offline","message":"m"}}])", kOk},
        {R"(["welcome"])", "invalid length 0, expected struct variant OperatorDown::Welcome with 3 elements"},
        {R"(["welcome",[1,0],"0.1.0"])", kOk},
        {R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0"})", kOk},
        {R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0","session":null})", kOk},
        {R"({"kind":"welcome","proto":{"major":65536,"minor":0},"server_version":"0.1.0"})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0","session":{"token":")" +
             kTokenUpper + R"(","expires_at":1}})",
         kOk},
        {R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0","session":{"token":")" +
             kTokenHex.substr(1) + R"(","expires_at":1}})",
         "Odd number of digits"},
        {R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0","session":{"token":")" +
             kTokenHex + R"(00","expires_at":1}})",
         "Invalid string length"},
        {R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0","session":{"token":")" +
             kTokenHex.substr(0, 10) + "x" + kTokenHex.substr(11) + R"(","expires_at":1}})",
         "Invalid character 'x' at position 10"},
        {R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0","session":{"token":")" +
             kTokenHex + R"(","expires_at":1.7e12}})",
         "invalid type: floating point `1700000000000.0`, expected i64"},
        {R"({"kind":"rejected"})", "missing field `reason`"},
        {R"({"kind":"rejected","reason":"on_fire"})", kOk},
        {R"({"kind":"bye","anything":[{}]})", kOk},
        {R"({"kind":"rejected","kind":"rejected"})", "duplicate field `kind` at line 1 column 25"},
        {R"({"reason":"busy"})", "missing field `kind` at line 1 column 17"},
    };
    // As with messages going up, a line and column follow when the outermost tag is at fault: for
    // a repeated kind, column 25 is the end of the second key. A numeric kind is refused there but
    // accepted inside Ok, where 1 means done.
    for (const auto& c : cases) EXPECT_EQ(down_error(c.text), c.error) << c.text;
}

TEST(OperatorDownReading, ValuesAsTheToolsSeeThem) {
    // The first row is an object without a channel, the second an array that stops after the
    // report, so both depend on defaults but reach them by different paths.
    auto fleet = hv::json::decode<OperatorDown>(
        fleet_answer(R"("devices":[)" + device_row(R"(,"iot_api":{"name":"dev","url":"https://a.kr//"})") +
                     R"(,["KSK-0000000Z",1,null,2,null]],"channels":[{"channel":"dev"}])"));
    ASSERT_TRUE(fleet) << fleet.error().text();
    const auto& result = std::get<OperatorDownResponse>(*fleet).result;
    // Two steps of unpacking: the result is first an OperatorResponse as opposed to an ApiError,
    // and that response is then the fleet. Either std::get throws if the answer turns out to be
    // something else.
    const auto& snap = std::get<FleetSnapshot>(std::get<OperatorResponse>(result));
    ASSERT_EQ(snap.devices.size(), 2u);
    // A row that does not mention a channel is taken as prod, in the object form here and in the
    // array form below. Changing this default would make tools show another channel for such rows.
    EXPECT_EQ(snap.devices[0].channel, Channel::Prod);
    EXPECT_EQ(snap.devices[0].iot_api->url.str(), "https://a.kr");
    EXPECT_EQ(snap.devices[1].channel, Channel::Prod);
    EXPECT_FALSE(snap.devices[1].iot_api);
    EXPECT_TRUE(snap.pending.empty());
    EXPECT_TRUE(snap.iot_apis.empty());
    EXPECT_EQ(snap.channels[0].target, ChannelTarget{});

    // The tools can read the array form too. An error code that is not known becomes Unknown and
    // does not make the whole answer unreadable, so the message text is still available.
    auto err = hv::json::decode<OperatorDown>(R"(["response",3,{"Err":{"code":"on_fire","message":"m"}}])");
    ASSERT_TRUE(err);
    EXPECT_EQ(std::get<OperatorDownResponse>(*err).re, 3u);
    EXPECT_EQ(std::get<ApiError>(std::get<OperatorDownResponse>(*err).result).code, ErrorCode::Unknown);

    // The inner kind is the number 1, which picks the response alternative by position and gives
    // done. The stray member x is skipped, and the outer kind may come after the result.
    auto done = hv::json::decode<OperatorDown>(R"({"result":{"Ok":{"kind":1,"x":2}},"kind":"response","re":9})");
    ASSERT_TRUE(done);
    EXPECT_TRUE(std::holds_alternative<OperatorResponseDone>(
        std::get<OperatorResponse>(std::get<OperatorDownResponse>(*done).result)));

    // The tools still learn that they were rejected when the reason is new to them.
    auto rejected = hv::json::decode<OperatorDown>(R"({"kind":"rejected","reason":"on_fire"})");
    ASSERT_TRUE(rejected);
    EXPECT_EQ(std::get<OperatorDownRejected>(*rejected).reason, RejectReason::Unknown);
}

TEST(OperatorDownReading, WrittenMessagesReadBackUnchanged) {
    // The samples cover a welcome with and without a session, a rejection, both sides of a result,
    // and Unknown. The url has no slash at the end, since reading would strip it and the text
    // would then not come back the same.
    const std::vector<OperatorDown> messages = {
        OperatorDownWelcome{{1, 0}, "0.1.0", IssuedSession{token(), 1769817600000}},
        OperatorDownWelcome{{1, 0}, "0.1.0", std::nullopt},
        OperatorDownRejected{RejectReason::TooManyAttempts},
        OperatorDownResponse{7, ApiError{ErrorCode::Offline, "연결되어 있지 않습니다."}},
        OperatorDownResponse{8, OperatorResponse(FleetSnapshot{1, {}, {}, no_targets(), {api("dev", "https://a.kr")}})},
        OperatorDownResponse{9, OperatorResponse(OperatorResponseCommandDone{"out"})},
        OperatorDownResponse{
            10, OperatorResponse(ApprovedDevice{kiosk(kKiosk), *public_key_from_hex(kKeyHex), Channel::Prod})},
        hv::json::Unknown{},
    };
    for (const auto& m : messages) {
        const std::string text = encode_operator_down(m);
        auto back = hv::json::decode<OperatorDown>(text);
        ASSERT_TRUE(back) << text << ": " << back.error().text();
        // Comparing the values shows that nothing was lost in reading. Encoding the result again
        // and comparing the texts also catches a difference that the equality operator might not
        // look at.
        EXPECT_TRUE(*back == m) << text;
        EXPECT_EQ(encode_operator_down(*back), text);
    }
}

// ---- secrets --------------------------------------------------------------------------------

TEST(OperatorSecrets, DebugFormsHidePasswordAndTicket) {
    // The password has a recognisable part that the searches below can look for, and it goes
    // beyond ASCII so that the exact wire text is checked with such characters too.
    const Credential password = CredentialPassword{"hunter2-비밀"};
    const Credential session = CredentialSession{token()};
    const IssuedSession ticket{token(), 1769817600000};
    EXPECT_EQ(debug_text(password), "Password(…)");
    EXPECT_EQ(debug_text(session), "Session(SessionToken(…))");
    EXPECT_EQ(debug_text(Credential(hv::json::Unknown{})), "Unknown");
    EXPECT_EQ(debug_text(ticket), "IssuedSession { token: SessionToken(…), expires_at: 1769817600000 }");
    // A credential can be printed as the whole variant or as one of its alternatives. Both ways
    // are checked, because an alternative that was formatted on its own could otherwise reveal
    // what the variant hides.
    EXPECT_EQ(fmt::format("{}", password), "Password(…)");
    EXPECT_EQ(fmt::format("{}", std::get<CredentialPassword>(password)), "Password(…)");
    EXPECT_EQ(fmt::format("{}", std::get<CredentialSession>(session)), "Session(SessionToken(…))");
    EXPECT_EQ(fmt::format("{}", ticket), debug_text(ticket));
    std::ostringstream os;
    // Stream output is a separate path from fmt, so it gets its own check, again with the variant
    // and with a bare alternative.
    os << password << ' ' << session << ' ' << ticket << ' ' << std::get<CredentialPassword>(password);
    EXPECT_EQ(os.str().find("hunter2"), std::string::npos);
    // The run 0a0b0c stands for bytes 10 to 12 of the token in lower-case hex. Searching for a
    // piece from the middle also catches output that shows just part of the token.
    EXPECT_EQ(os.str().find("0a0b0c"), std::string::npos);
    // The wire form still carries them: only the debug forms hide.
    EXPECT_EQ(hv::json::encode(password), R"({"by":"password","password":"hunter2-비밀"})");
    EXPECT_EQ(hv::json::encode(session), R"({"by":"session","token":")" + kTokenHex + R"("})");
}

}  // namespace
}  // namespace hv::proto
