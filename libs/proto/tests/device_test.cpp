/*
 * Pins the exact JSON text that a kiosk's launcher and the server exchange, in both directions.
 * Upward text is read by decode_device_up into a variant and written by json::encode or
 * encode_device_up; downward messages are written by encode_device_down and read by json::decode
 * or decode_device_down. Several tests walk a table of input texts, where "<ok>" stands for a
 * successful read and an error string must match the decoder's message to the letter. The tests
 * share only the constant strings and small helpers at the top, so they can run in any order.
 */
#include "hv/proto/device.hpp"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "hv/crypto.hpp"
#include "hv/proto/report.hpp"

namespace hv::proto {
namespace {

// Two prefix digits and 64 more make 66 hex digits, which is 33 bytes, the size a compressed key
// must have. The edge cases drop the prefix (32 bytes) or swap it for 04, and both are then
// refused with kPublicKeyText.
const std::string kKey02 = "02" + std::string(64, 'a');
// Spliced in straight after `"host":` with no quotes around it, so it has to stay a complete JSON
// object.
const std::string kHost = R"({"hostname":"KIOSK-101","os":"Windows 11 Pro 23H2"})";
// Says that the text is not in kiosk ID form, quotes the rejected text and gives a valid example.
// The quoted part is escaped again for display: an ID holding a real quote and newline appears in
// the message as \" and \n.
const std::string kKioskIdText = "키오스크 ID 형식이 아니다: \"ksk-7qf2k3m9\" (예: KSK-7QF2K3M9)";
// Says that the text is not in device public key form (P-256 SEC1 compressed, 33 bytes,
// hexadecimal). Unlike the kiosk ID message it does not quote the input, so one constant serves
// the wrong-length and the wrong-prefix cases.
const std::string kPublicKeyText = "기기 공개키 형식이 아니다 (P-256 SEC1 압축 33바이트, 16진수)";
const std::string kReport =
    R"({"launcher_version":"0.1.0","host":{"hostname":"K","os":"W"},)"
    R"("metrics":{"cpu_pct":12.5,"mem_used_mb":1,"mem_total_mb":2,"disk_free_mb":3,"uptime_s":4}})";
// What kReport turns into once read and written again: the seven sections it leaves out come back
// as explicit nulls, in this fixed order. Three tests compare against this text, so a member added
// to the written report must be added here in the same position.
const std::string kReportCanonical =
    R"({"launcher_version":"0.1.0","host":{"hostname":"K","os":"W"},)"
    R"("metrics":{"cpu_pct":12.5,"mem_used_mb":1,"mem_total_mb":2,"disk_free_mb":3,"uptime_s":4},)"
    R"("app":null,"patch":null,"agent":null,"launcher_update":null,)"
    R"("agent_update":null,"server":null,"media":null})";

// Puts the tag first and closes the object. `members` must not be empty, since the comma after the
// tag is already written and `{"kind":"hello",}` is not JSON.
std::string hello_with(const std::string& members) { return R"({"kind":"hello",)" + members + "}"; }
// Carries no braces and no outer commas, so tests can append members or cut pieces out with find
// and substr. It is built from kKey02 and kHost and must stay below them, because strings at
// namespace scope in one source file are initialized from top to bottom.
const std::string kHelloMembers = R"("proto":{"major":1,"minor":0},"kiosk_id":"KSK-7QF2K3M9",)"
                                  R"("launcher_version":"0.1.0","public_key":")" +
                                  kKey02 + R"(","host":)" + kHost;

// Folds both outcomes into one string so that a table row needs a single expected value. "<ok>"
// says only that the text was read; which message came out has to be checked separately.
std::string error_of(const std::string& text) {
    auto r = decode_device_up(text);
    return r ? "<ok>" : r.error().text();
}

// Gives balanced empty arrays, so nest(2) is `[[]]`. Inside a message the enclosing object adds
// one more level to the depth that the parser counts. `levels` must not be negative, as the cast
// would turn it into a huge length.
std::string nest(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// The result is dereferenced without a check, so pass only hex that is known to be a valid key.
DevicePublicKey key_of(const std::string& hex) { return *public_key_from_hex(hex); }

// Uses a freshly generated key instead of a constant, so the hex has to survive reading and to_hex
// for a different real key on each run.
TEST(DeviceHelloFrame, ReadsToTheValuesItCarries) {
    auto signer = crypto::P256SigningKey::generate();
    const std::string key_hex = hex_encode(signer.public_key_compressed());
    const std::string text = R"({"kind":"hello","proto":{"major":1,"minor":0},"kiosk_id":"KSK-7QF2K3M9",)"
                             R"("launcher_version":"0.1.0","public_key":")" +
                             key_hex + R"(","host":)" + kHost + "}";
    auto up = decode_device_up(text);
    ASSERT_TRUE(up) << up.error().text();
    // The alternative's position is checked before std::get, which would throw on a different one.
    // The hello message is alternative 0, and other tests rely on proof being 1 and the unknown
    // message being 4.
    ASSERT_EQ(up->index(), 0u);
    const auto& hello = std::get<DeviceHello>(*up);
    EXPECT_EQ(hello.proto, (ProtoVersion{1, 0}));
    EXPECT_EQ(hello.kiosk_id.str(), "KSK-7QF2K3M9");
    EXPECT_EQ(hello.launcher_version, "0.1.0");
    EXPECT_EQ(hello.public_key.to_hex(), key_hex);
    EXPECT_EQ(hello.host, (HostInfo{"KIOSK-101", "Windows 11 Pro 23H2"}));
    // device_up_tag gets only the text of the tag's value, quotes included, and not the whole
    // frame.
    EXPECT_EQ(*device_up_tag(R"("hello")"), DeviceUpKind::Hello);
}

// Runs the full handshake step: sign the challenge built from nonce and kiosk ID, carry the
// signature as hex in a frame whose tag comes last, then verify the bytes that were read. The
// frame carries neither nonce nor ID, so the verifier has to supply both itself.
TEST(DeviceProofFrame, ReadsASignatureThatTheProofCheckAccepts) {
    auto signer = crypto::P256SigningKey::generate();
    const auto key = *public_key_from_bytes(signer.public_key_compressed());
    std::array<std::uint8_t, 32> nonce{};
    crypto::random_bytes(nonce);
    const auto kiosk = *kiosk_id_new("KSK-7QF2K3M9");
    const Bytes signature = signer.sign(challenge_message(nonce, kiosk));

    // Upper-case digits read as the same bytes.
    std::string digits = hex_encode(signature);
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative values other than EOF, and plain char may be signed.
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto up = decode_device_up(R"({"signature":")" + digits + R"(","kind":"proof"})");
    ASSERT_TRUE(up) << up.error().text();
    const auto& proof = std::get<DeviceUpProof>(*up);
    EXPECT_EQ(proof.signature.bytes, signature);
    EXPECT_TRUE(verify_proof(key, nonce, kiosk, proof.signature.bytes));
    std::array<std::uint8_t, 32> other = nonce;
    // Flips the lowest bit of the last byte only. The signature is unchanged, so the check can
    // fail only if the nonce's final byte really takes part in the signed message.
    other[31] ^= 1;
    EXPECT_FALSE(verify_proof(key, other, kiosk, proof.signature.bytes));
    // The launcher's written proof: lower-case digits.
    EXPECT_EQ(json::encode(*up), R"({"kind":"proof","signature":")" + hex_encode(signature) + R"("})");
}

// The order of checks matters here. A value is checked when it is met, so a bad kiosk ID is
// reported even though `proto` is missing too, while missing members are noticed only after the
// object ends. That is why many rows hold just the one faulty member. Objects skip unknown members
// but refuse repeated ones; the array form has fixed places and refuses both too few and too many.
TEST(DeviceHelloFrame, EdgeCases) {
    // Paired with the 03 prefix to show that key digits may be upper case. Its row takes the part
    // of kHelloMembers before `"public_key"` and supplies its own key and host; reusing the whole
    // string would repeat the key and fail as a duplicate.
    std::string upper_key = "03" + std::string(64, 'A');
    // The `proto` rows mark the edges of u16: 65536 and -1 are integers out of range ("invalid
    // value"), while 1.0 is refused by type although it is a whole number. Array lengths leave out
    // the tag, so a hello array without its host reports length 4 of 5.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {hello_with(kHelloMembers), "<ok>"},
        // members in any order, `kind` last, an extra member skipped
        {R"({"host":)" + kHost + R"(,"public_key":")" + kKey02 +
             R"(","extra":{"deep":[[1,{"x":null}]]},"launcher_version":"0.1.0",)"
             R"("kiosk_id":"KSK-7QF2K3M9","proto":{"minor":0,"major":1},"kind":"hello"})",
         "<ok>"},
        {hello_with(R"("proto":{"major":1,"minor":0},"kiosk_id":"KSK-7QF2K3M9",)"
                    R"("launcher_version":"0.1.0","public_key":")" +
                    kKey02 + R"(")"),
         "missing field `host`"},
        // checked when met, before the missing `proto` is noticed
        {hello_with(R"("kiosk_id":"ksk-7qf2k3m9","launcher_version":"0.1.0","public_key":")" + kKey02 + R"(","host":)" +
                    kHost),
         kKioskIdText},
        {hello_with(R"("kiosk_id":"KSK-\"\n")"), "키오스크 ID 형식이 아니다: \"KSK-\\\"\\n\" (예: KSK-7QF2K3M9)"},
        {hello_with(R"("launcher_version":"",)" + kHelloMembers.substr(kHelloMembers.find("\"public_key\"")) +
                    R"(,"proto":[1,0],"kiosk_id":"KSK-7QF2K3M9")"),
         "<ok>"},
        {hello_with(R"("launcher_version":5)"), "invalid type: integer `5`, expected a string"},
        {hello_with(R"("proto":{"major":1,"minor":0},"proto":{"major":1,"minor":0})"), "duplicate field `proto`"},
        // HostInfo
        {hello_with(kHelloMembers + R"(,"zzz":1)"), "<ok>"},
        {hello_with(R"("host":{"hostname":"h","os":"o","extra":[1]},"proto":[1,0],"kiosk_id":"KSK-7QF2K3M9",)"
                    R"("launcher_version":"v","public_key":")" +
                    kKey02 + R"(")"),
         "<ok>"},
        {hello_with(R"("host":{"hostname":"h"})"), "missing field `os`"},
        {hello_with(R"("host":{"hostname":null,"os":"o"})"), "invalid type: unit value, expected a string"},
        {hello_with(R"("host":{"hostname":"h","hostname":"h","os":"o"})"), "duplicate field `hostname`"},
        {hello_with(R"("host":["h"])"), "invalid length 1, expected struct HostInfo with 2 elements"},
        {hello_with(R"("host":["h","o","x"])"), "invalid length 3, expected 2 elements in sequence"},
        {hello_with(R"("host":"h")"), "invalid type: string \"h\", expected struct HostInfo"},
        // public key
        {hello_with(R"("public_key":")" + std::string(64, 'a') + R"(")"), kPublicKeyText},
        {hello_with(R"("public_key":"04)" + std::string(64, 'a') + R"(")"), kPublicKeyText},
        {hello_with(R"("public_key":5)"), "invalid type: integer `5`, expected a string"},
        {hello_with(R"("public_key":")" + upper_key + R"(",)" +
                    kHelloMembers.substr(0, kHelloMembers.find(",\"public_key\"")) + R"(,"host":)" + kHost),
         "<ok>"},
        // ProtoVersion
        {hello_with(R"("proto":{"major":1,"minor":0,"patch":9})" +
                    kHelloMembers.substr(kHelloMembers.find(",\"kiosk_id\""))),
         "<ok>"},
        {hello_with(R"("proto":[1])"), "invalid length 1, expected struct ProtoVersion with 2 elements"},
        {hello_with(R"("proto":[1,0,0])"), "invalid length 3, expected 2 elements in sequence"},
        {hello_with(R"("proto":{"major":65536,"minor":0})"), "invalid value: integer `65536`, expected u16"},
        {hello_with(R"("proto":{"major":-1,"minor":0})"), "invalid value: integer `-1`, expected u16"},
        {hello_with(R"("proto":{"major":1.0,"minor":0})"), "invalid type: floating point `1.0`, expected u16"},
        {hello_with(R"("proto":{"minor":0})"), "missing field `major`"},
        {hello_with(R"("proto":{})"), "missing field `major`"},
        {hello_with(R"("proto":"1.0")"), "invalid type: string \"1.0\", expected struct ProtoVersion"},
        // array form
        {R"(["hello",[1,0],"KSK-7QF2K3M9","0.1.0",")" + kKey02 + R"(",["h","o"]])", "<ok>"},
        {R"(["hello",[1,0],"KSK-7QF2K3M9","0.1.0",")" + kKey02 + R"("])",
         "invalid length 4, expected struct DeviceHello with 5 elements"},
        {R"(["hello",[1,0],"KSK-7QF2K3M9","0.1.0",")" + kKey02 + R"(",["h","o"],1])",
         "invalid length 6, expected 5 elements in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

    // Rows are picked by position from here on: 0 is the usual order, 1 the reordered one with an
    // extra member, 19 the upper-case key. A row inserted before any of them shifts these indexes
    // and makes the comparisons use another input.
    auto first = decode_device_up(cases[0].text);
    auto last = decode_device_up(cases[1].text);
    ASSERT_TRUE(first && last);
    // Equal values show that member order, a late tag and a skipped extra leave no trace in the
    // message.
    EXPECT_EQ(std::get<DeviceHello>(*first), std::get<DeviceHello>(*last));
    auto upper = decode_device_up(cases[19].text);
    ASSERT_TRUE(upper);
    // The expected key is built from lower-case digits, so equality means that case is lost on
    // reading and keys compare by their bytes.
    EXPECT_EQ(std::get<DeviceHello>(*upper).public_key, key_of("03" + std::string(64, 'a')));
}

// Reading turns digits into bytes and sets no length for the signature: an empty string gives 0
// bytes and "00ff" gives 2. Positions in the hex errors count from 0, so the g in "0g" is at
// position 1. The array form counts only what follows the tag, hence length 0 for `["proof"]`.
TEST(DeviceProofFrame, EdgeCases) {
    struct Case {
        std::string text;
        std::string error;
        // Compared only when the read succeeds; in the failing rows the 0 is a filler.
        std::size_t bytes;
    } cases[] = {
        {R"({"kind":"proof","signature":""})", "<ok>", 0},
        {R"({"kind":"proof","signature":"00ff","other":[1]})", "<ok>", 2},
        {R"({"kind":"proof","signature":"abc"})", "Odd number of digits", 0},
        {R"({"kind":"proof","signature":"zz"})", "Invalid character 'z' at position 0", 0},
        {R"({"kind":"proof","signature":"0g"})", "Invalid character 'g' at position 1", 0},
        {R"({"kind":"proof","signature":5})", "invalid type: integer `5`, expected a string", 0},
        {R"({"kind":"proof","signature":null})", "invalid type: unit value, expected a string", 0},
        {R"({"kind":"proof"})", "missing field `signature`", 0},
        {R"({"kind":"proof","signature":"00","signature":"00"})", "duplicate field `signature`", 0},
        {R"(["proof","00ff"])", "<ok>", 2},
        {R"(["proof"])", "invalid length 0, expected struct variant DeviceUp::Proof with 1 element", 0},
        {R"(["proof","00","11"])", "invalid length 2, expected 1 element in sequence", 0},
    };
    for (const auto& c : cases) {
        auto r = decode_device_up(c.text);
        EXPECT_EQ(r ? "<ok>" : r.error().text(), c.error) << c.text;
        if (r) {
            EXPECT_EQ(std::get<DeviceUpProof>(*r).signature.bytes.size(), c.bytes) << c.text;
        }
    }
}

TEST(DeviceUpFrame, TagsAndFrameRules) {
    const std::string proof = R"({"kind":"proof","signature":"00"})";
    struct Case {
        std::string text;
        std::string error;
        // Position of the expected alternative, read only for "<ok>" rows. It is what separates a
        // recognised proof (1) from a frame that was merely tolerated (4), since both give "<ok>".
        std::size_t index;
    } cases[] = {
        {R"({"kind":"restart","a":1,"b":{"c":[]}})", "<ok>", 4},
        {R"({"kind":"Proof","signature":"00"})", "<ok>", 4},
        {R"({"kind":"Hello"})", "<ok>", 4},
        {R"({"kind":"unknown"})", "<ok>", 4},
        {R"({"kind":" proof","signature":"00"})", "<ok>", 4},
        {R"({"kind":"pro\u006ff","signature":"00"})", "<ok>", 1},
        {R"(["restart"])", "<ok>", 4},
        {R"(["restart",1])", "invalid length 1, expected 0 elements in sequence", 0},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9", 0},
        {R"({"kind":null})", "invalid type: unit value, expected variant identifier at line 1 column 12", 0},
        {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2", 0},
        {R"({"signature":"00"})", "missing field `kind` at line 1 column 18", 0},
        {R"([])", "missing field `kind` at line 1 column 2", 0},
        {R"({"kind":"proof","kind":"proof","signature":"00"})", "duplicate field `kind` at line 1 column 22", 0},
        {R"("proof")", "invalid type: string \"proof\", expected internally tagged enum DeviceUp at line 1 column 7",
         0},
        {"5", "invalid type: integer `5`, expected internally tagged enum DeviceUp at line 1 column 1", 0},
        {"", "EOF while parsing a value at line 1 column 0", 0},
        {" \n ", "EOF while parsing a value at line 2 column 1", 0},
        {proof + "  \n", "<ok>", 1},
        {" \t\r\n" + proof, "<ok>", 1},
        {proof + " x", "trailing characters at line 1 column 35", 0},
        {proof + proof, "trailing characters at line 1 column 34", 0},
        {R"({"kind":"restart","x":)" + nest(126) + "}", "<ok>", 4},
        {R"({"kind":"restart","x":)" + nest(127) + "}", "recursion limit exceeded at line 1 column 149", 0},
        {R"({"kind":"proof","signature":"00)", "EOF while parsing a string at line 1 column 31", 0},
    };
    // Tag and syntax errors end with a line and column, unlike the member errors in the other
    // upward tables. Columns count from 1: in `{"kind":1}` the number is character 9. For the
    // depth limit, 22 characters precede the arrays, so column 149 is the 127th bracket. With the
    // object as level one, that is level 128, the first one refused.
    for (const auto& c : cases) {
        auto r = decode_device_up(c.text);
        EXPECT_EQ(r ? "<ok>" : r.error().text(), c.error) << c.text;
        if (r) {
            EXPECT_EQ(r->index(), c.index) << c.text;
        }
    }
}

// device_up_tag reads one JSON value from the start of the text and ignores what follows, so it
// can be handed the rest of a frame from the tag's value onward, as in the proof row. A string
// outside the known set gives Unknown, while a value that is not a string, or no value at all, is
// an error.
TEST(DeviceUpTag, ReadsTheKindValueFromTheText) {
    struct Case {
        std::string text;
        // Empty when the read must fail; `error` is compared only in that case.
        std::optional<DeviceUpKind> kind;
        std::string error;
    } cases[] = {
        {R"("hello")", DeviceUpKind::Hello, ""},
        {R"( "proof","signature":"00"})", DeviceUpKind::Proof, ""},
        {"\t\r\n\"report\"", DeviceUpKind::Report, ""},
        {R"("command_result")", DeviceUpKind::CommandResult, ""},
        {R"("hell\u006f")", DeviceUpKind::Hello, ""},
        {R"("Hello")", DeviceUpKind::Unknown, ""},
        {R"("unknown")", DeviceUpKind::Unknown, ""},
        {R"("")", DeviceUpKind::Unknown, ""},
        {"1", std::nullopt, "invalid type: integer `1`, expected variant identifier at line 1 column 1"},
        {"[\"hello\"]", std::nullopt, "invalid type: sequence, expected variant identifier at line 1 column 9"},
        {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {"  ", std::nullopt, "EOF while parsing a value at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = device_up_tag(c.text);
        if (c.kind) {
            // ASSERT rather than EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(*r, *c.kind) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.error) << c.text;
        }
    }
}

// `seq` and `id` are unsigned 64-bit. 18446744073709551615 is the largest value and reads; one
// more no longer fits an integer, is taken as a floating point number and is refused by type,
// which explains the rounded digits in that message. Errors from inside a report or reply surface
// unchanged, such as the missing `host` of the report and the missing `reason` of a failed reply.
TEST(DeviceUpPayload, ReportAndCommandResultEdgeCases) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"kind":"report","seq":1,"report":)" + kReport + "}", "<ok>"},
        {R"({"kind":"report","seq":18446744073709551615,"report":)" + kReport + "}", "<ok>"},
        {R"({"kind":"report","seq":1.0,"report":)" + kReport + "}", "invalid type: floating point `1.0`, expected u64"},
        {R"({"kind":"report","seq":-1,"report":)" + kReport + "}", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"report","seq":18446744073709551616,"report":)" + kReport + "}",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"kind":"report"})", "missing field `seq`"},
        {R"({"kind":"report","report":)" + kReport + "}", "missing field `seq`"},
        {R"({"kind":"report","seq":1})", "missing field `report`"},
        {R"({"kind":"report","seq":1,"seq":1,"report":)" + kReport + "}", "duplicate field `seq`"},
        {R"({"kind":"report","seq":1,"report":null})", "invalid type: unit value, expected struct LauncherReport"},
        {R"({"kind":"report","seq":1,"report":{"launcher_version":"v"}})", "missing field `host`"},
        {R"(["report",1,)" + kReport + "]", "<ok>"},
        {R"(["report",1])", "invalid length 1, expected struct variant DeviceUp::Report with 2 elements"},
        {R"(["report",1,)" + kReport + ",2]", "invalid length 3, expected 2 elements in sequence"},
        {R"({"kind":"command_result","id":7,"reply":{"status":"done"}})", "<ok>"},
        {R"({"kind":"command_result","id":7,"reply":{"status":"done"},"extra":[1,2]})", "<ok>"},
        {R"({"kind":"command_result","id":7})", "missing field `reply`"},
        {R"({"kind":"command_result"})", "missing field `id`"},
        {R"({"kind":"command_result","id":-7,"reply":{"status":"done"}})", "invalid value: integer `-7`, expected u64"},
        {R"({"kind":"command_result","id":7,"reply":{"status":"failed"}})", "missing field `reason`"},
        {R"({"kind":"command_result","id":7,"reply":"done"})",
         "invalid type: string \"done\", expected internally tagged enum CommandReply"},
        {R"(["command_result",7,{"status":1,"reason":"디스크가 가득 찼다"}])", "<ok>"},
        {R"(["command_result",7])",
         "invalid length 1, expected struct variant DeviceUp::CommandResult with 2 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

    // The reply's status may be given as a number, and 1 selects the failed reply. The outer
    // `kind` is stricter and refuses numbers.
    auto r = decode_device_up(R"(["command_result",7,{"status":1,"reason":"디스크가 가득 찼다"}])");
    ASSERT_TRUE(r);
    const auto& result = std::get<DeviceUpCommandResult>(*r);
    EXPECT_EQ(result.id, 7u);
    EXPECT_EQ(result.reply, CommandReply(CommandReplyFailed{"디스크가 가득 찼다"}));
}

// Covers what the edge cases leave out: that the nested report's values arrive, and how copies of
// the message hold it.
TEST(DeviceUpPayload, ReportKeepsTheWholeRecord) {
    auto r = decode_device_up(R"({"kind":"report","seq":3,"report":)" + kReport + "}");
    ASSERT_TRUE(r) << r.error().text();
    const auto& report = std::get<DeviceUpReport>(*r);
    EXPECT_EQ(report.seq, 3u);
    // The report sits behind a pointer that can be null, so this has to stop the test before the
    // lines below follow it.
    ASSERT_TRUE(report.report);
    EXPECT_EQ(report.report->launcher_version, "0.1.0");
    // Exact comparison works because 12.5 has an exact binary form; a value like 0.1 would depend
    // on how the float was rounded.
    EXPECT_EQ(report.report->metrics.cpu_pct, 12.5f);
    // Copies of the message share the one report, which nobody changes.
    DeviceUp copy = *r;
    // Compares addresses, not contents: a deep copy would have equal values and still fail here.
    EXPECT_EQ(std::get<DeviceUpReport>(copy).report.get(), report.report.get());
    // A report message made without its report is a program fault, not a frame.
    EXPECT_THROW(json::encode(DeviceUp(DeviceUpReport{})), std::logic_error);
}

// A frame with unknown members, the tag last and members reordered comes out canonical,
// and the canonical text reads back to itself.
TEST(DeviceUpCanonical, ReadWrittenAndReadAgainGivesTheSameText) {
    // Canonical text can hold less than the input. Extra members vanish, hex turns lower case and
    // the array form of `proto` becomes an object. An unrecognised status such as "rebooting" is
    // written as "unknown" and loses its reason, and an unrecognised `kind` shrinks to the tag
    // alone. A null `output`, in contrast, stays written.
    struct Case {
        std::string text;
        std::string canonical;
    } cases[] = {
        {R"({"report":{"zz":[1,{"a":null}],"metrics":{"uptime_s":4,"disk_free_mb":3,"mem_total_mb":2,)"
         R"("mem_used_mb":1,"cpu_pct":12.5,"extra":true},"host":{"os":"W","hostname":"K","x":1},)"
         R"("launcher_version":"0.1.0","app":null},"ignored":"x","seq":5,"kind":"report"})",
         R"({"kind":"report","seq":5,"report":)" + kReportCanonical + "}"},
        {R"({"reply":{"output":null,"extra":1,"status":"done"},"id":9,"kind":"command_result"})",
         R"({"kind":"command_result","id":9,"reply":{"status":"done","output":null}})"},
        {R"({"reply":{"reason":"x\"y\n","status":"failed"},"id":9,"kind":"command_result","more":{}})",
         R"({"kind":"command_result","id":9,"reply":{"status":"failed","reason":"x\"y\n"}})"},
        {R"({"reply":{"status":"rebooting","reason":"r"},"id":9,"kind":"command_result"})",
         R"({"kind":"command_result","id":9,"reply":{"status":"unknown"}})"},
        {R"({"host":{"os":"o","hostname":"h"},"public_key":"03)" + std::string(64, 'B') +
             R"(","x":1,"launcher_version":"v","kiosk_id":"KSK-7QF2K3M9","proto":[1,2],"kind":"hello"})",
         R"({"kind":"hello","proto":{"major":1,"minor":2},"kiosk_id":"KSK-7QF2K3M9","launcher_version":"v",)"
         R"("public_key":"03)" +
             std::string(64, 'b') + R"(","host":{"hostname":"h","os":"o"}})"},
        {R"({"x":1,"kind":"later"})", R"({"kind":"unknown"})"},
    };
    for (const auto& c : cases) {
        auto first = decode_device_up(c.text);
        ASSERT_TRUE(first) << c.text << ": " << first.error().text();
        const std::string written = json::encode(*first);
        EXPECT_EQ(written, c.canonical) << c.text;
        auto again = decode_device_up(written);
        ASSERT_TRUE(again) << written << ": " << again.error().text();
        // One pass must already reach the final form. If a second pass changed anything, writer
        // and reader would disagree about some member.
        EXPECT_EQ(json::encode(*again), written);
        // The oracle agrees that the text is JSON with the tag first.
        auto oracle = nlohmann::ordered_json::parse(written);
        // Needs ordered_json, which keeps members in the order of the text. The plain json type
        // sorts keys, so begin() would give the alphabetically first one whatever was written.
        EXPECT_EQ(oracle.begin().key(), "kind");
    }
}

// Absent values are not treated alike: an empty target still writes `"app":null` but leaves
// `media` out altogether. Every row is also read back, the unknown message included.
TEST(DeviceDownFrame, ServerFramesAreWrittenByteForByte) {
    ChallengeNonce nonce;
    // Byte i holds the value i, so the hex runs from 00 to 1f (31). With each byte different, a
    // reversed or shifted order shows up at once, as does a lost leading zero.
    for (std::size_t i = 0; i < nonce.bytes.size(); ++i) nonce.bytes[i] = static_cast<std::uint8_t>(i);
    struct Case {
        DeviceDown message;
        std::string text;
    } cases[] = {
        {DeviceDownChallenge{nonce},
         R"({"kind":"challenge","nonce":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"})"},
        {DeviceDownPending{}, R"({"kind":"pending"})"},
        {DeviceDownWelcome{1767225600123}, R"({"kind":"welcome","server_time":1767225600123})"},
        {DeviceDownWelcome{0}, R"({"kind":"welcome","server_time":0})"},
        {DeviceDownRejected{RejectReason::Busy}, R"({"kind":"rejected","reason":"busy"})"},
        {json::Unknown{}, R"({"kind":"unknown"})"},
        {DeviceDownCommand{7, DeviceCommandReboot{}}, R"({"kind":"command","id":7,"command":{"do":"reboot"}})"},
        {DeviceDownTarget{ChannelTarget{}}, R"({"kind":"target","target":{"app":null}})"},
        {DeviceDownTarget{ChannelTarget{*release_version_new("2026.11.09-1"), *release_version_new("m-3")}},
         R"({"kind":"target","target":{"app":"2026.11.09-1","media":"m-3"}})"},
        {DeviceDownIotApi{*parse_iot_api_spec("dev=https://iot.example.com/api")},
         R"({"kind":"iot_api","iot_api":{"name":"dev","url":"https://iot.example.com/api"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_device_down(c.message), c.text);
        // The launcher's reading gives the same message back.
        auto back = json::decode<DeviceDown>(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text();
        // Equality of values, on top of the text check, shows that writing dropped nothing from
        // these messages.
        EXPECT_EQ(*back, c.message) << c.text;
    }
}

// The table is kept by hand and nothing here walks the enum, so a new reason needs its own row to
// be covered.
TEST(DeviceDownFrame, EveryRejectReasonHasItsName) {
    struct Case {
        RejectReason reason;
        const char* name;
    } cases[] = {
        {RejectReason::IncompatibleProtocol, "incompatible_protocol"},
        {RejectReason::BadSignature, "bad_signature"},
        {RejectReason::Denied, "denied"},
        {RejectReason::Busy, "busy"},
        {RejectReason::Unauthorized, "unauthorized"},
        {RejectReason::TooManyAttempts, "too_many_attempts"},
        {RejectReason::NotConfigured, "not_configured"},
        {RejectReason::Unknown, "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_device_down(DeviceDownRejected{c.reason}),
                  std::string(R"({"kind":"rejected","reason":")") + c.name + R"("})");
        // The same name must come out when the reason is encoded on its own, outside a rejected
        // frame.
        EXPECT_EQ(json::encode(c.reason), std::string("\"") + c.name + "\"");
    }
    // Readers of the reason (the launcher, the operator tools) take unknown names.
    auto r = json::decode<DeviceDown>(R"({"kind":"rejected","reason":"BUSY"})");
    ASSERT_TRUE(r);
    // Names are matched with case, so "BUSY" is an unknown reason. The frame still reads, and a
    // reader learns of the rejection even when it cannot tell why.
    EXPECT_EQ(*r, DeviceDown(DeviceDownRejected{RejectReason::Unknown}));
}

// A nonce has a fixed size of 32 bytes, unlike the signature in a proof. The cases fix which
// complaint wins: 63 digits are reported as an odd number rather than a wrong length, while 62 and
// 66, both even, are reported by length. The g after 63 good digits is at position 63, counted
// from 0.
TEST(DeviceDownFrame, NonceReadsFrom64DigitsOfEitherCase) {
    const std::string lower(64, 'a');
    const std::string upper(64, 'A');
    struct Case {
        std::string nonce;
        std::string error;
    } cases[] = {
        {lower, "<ok>"},
        {upper, "<ok>"},
        {std::string(62, 'a'), "Invalid string length"},
        {std::string(66, 'a'), "Invalid string length"},
        {std::string(63, 'a'), "Odd number of digits"},
        {std::string(63, 'a') + "g", "Invalid character 'g' at position 63"},
    };
    for (const auto& c : cases) {
        auto r = json::decode<DeviceDown>(R"({"kind":"challenge","nonce":")" + c.nonce + R"("})");
        EXPECT_EQ(r ? "<ok>" : r.error().text(), c.error) << c.nonce;
    }
    // Both frames must give equal messages, although digit case and member order differ.
    EXPECT_EQ(*json::decode<DeviceDown>(R"({"nonce":")" + upper + R"(","kind":"challenge"})"),
              *json::decode<DeviceDown>(R"({"kind":"challenge","nonce":")" + lower + R"("})"));
}

TEST(DeviceRecords, WrittenFormsAndTheVersionsDiagnosticForm) {
    EXPECT_EQ(json::encode(ProtoVersion{1, 0}), R"({"major":1,"minor":0})");
    EXPECT_EQ(json::encode(HostInfo{"h\"1", "윈도우 11/64"}), R"({"hostname":"h\"1","os":"윈도우 11/64"})");
    EXPECT_EQ(debug_text(ProtoVersion{1, 0}), "ProtoVersion { major: 1, minor: 0 }");
    // 65535 is the largest u16. fmt::format goes through the type's formatter and has to give the
    // same layout as debug_text.
    EXPECT_EQ(fmt::format("{}", ProtoVersion{2, 65535}), "ProtoVersion { major: 2, minor: 65535 }");
}

// What an operator asked for reaches the kiosk written anew, in canonical form.
TEST(DeviceDownFrame, AnOperatorsCommandIsWrittenForTheKiosk) {
    // Each row is decoded to a command and encoded again, so only understood members get through.
    // `allow_older` set to false and a null `track` are left out, yet `retry` set to false is
    // kept. An unknown `do` becomes "unknown" and its `when` is gone. The nested media command
    // carries a `do` of its own, separate from the outer one.
    struct Case {
        std::string from_operator;
        std::string to_kiosk;
    } cases[] = {
        {R"({"lines":50,"contains":"오류","source":"app","zz":1,"do":"fetch_log"})",
         R"({"kind":"command","id":42,"command":{"do":"fetch_log","lines":50,"source":"app","contains":"오류"}})"},
        {R"({"do":"apply_launcher","version":"0.2.0","allow_older":false,"retry":false})",
         R"({"kind":"command","id":42,"command":{"do":"apply_launcher","version":"0.2.0","retry":false}})"},
        {R"({"media":{"track":null,"style":"jazz","do":"play_music"},"do":"media"})",
         R"({"kind":"command","id":42,"command":{"do":"media","media":{"do":"play_music","style":"jazz"}}})"},
        {R"({"do":"self_destruct","when":"now"})", R"({"kind":"command","id":42,"command":{"do":"unknown"}})"},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.from_operator);
        ASSERT_TRUE(doc);
        auto command = json::decode_value<DeviceCommand>(doc->root);
        ASSERT_TRUE(command) << c.from_operator << ": " << command.error().text();
        // The id comes from the enclosing message and not from the operator's text, so 42 appears
        // in each expected frame.
        EXPECT_EQ(encode_device_down(DeviceDownCommand{42, *command}), c.to_kiosk);
    }
}

// ---- the launcher's side ----

std::string down_error_of(const std::string& text) {
    // Downward counterpart of error_of: the same "<ok>" convention, but through the launcher's
    // reader.
    auto r = decode_device_down(text);
    return r ? "<ok>" : r.error().text();
}

// A kind the launcher does not know is a successful read of the unknown message, even with a
// command inside, as in the "reboot_now" row. A missing, repeated or non-string kind fails, and so
// does a known kind with a missing or malformed member. `server_time` is signed, so -12 is
// accepted, whereas a command id of -1 is not.
TEST(LauncherDeviceDown, KindsAndMembersAsTheLauncherReadsThem) {
    const std::string nonce(64, 'a');
    struct Case {
        std::string text;
        std::optional<DeviceDown> down;  // none: the frame fails to read
    } cases[] = {
        {R"({"kind":"pending","extra":[1,{"a":2}]})", DeviceDownPending{}},
        {R"({"kind":"Welcome","server_time":5})", json::Unknown{}},
        {R"({"kind":"unknown"})", json::Unknown{}},
        {R"({"kind":"reboot_now","id":1,"command":{"do":"reboot"}})", json::Unknown{}},
        {R"({"server_time":5})", std::nullopt},
        {R"({"kind":"pending","kind":"pending"})", std::nullopt},
        {R"({"kind":3})", std::nullopt},
        {R"({"nonce":")" + nonce + R"(","kind":"challenge"})",
         DeviceDownChallenge{*json::decode<ChallengeNonce>("\"" + nonce + "\"")}},
        {R"({"kind":"challenge","nonce":")" + std::string(64, 'A') + R"("})",
         DeviceDownChallenge{*json::decode<ChallengeNonce>("\"" + nonce + "\"")}},
        {R"({"kind":"challenge","nonce":")" + std::string(62, 'a') + R"("})", std::nullopt},
        {R"({"kind":"challenge","nonce":")" + std::string(66, 'a') + R"("})", std::nullopt},
        {R"({"kind":"challenge","nonce":")" + std::string(63, 'a') + R"(g"})", std::nullopt},
        {R"({"kind":"welcome","server_time":-12})", DeviceDownWelcome{-12}},
        {R"({"kind":"welcome","server_time":1.5})", std::nullopt},
        {R"({"kind":"rejected","reason":"busy"})", DeviceDownRejected{RejectReason::Busy}},
        {R"({"kind":"rejected","reason":"BUSY"})", DeviceDownRejected{RejectReason::Unknown}},
        {R"({"kind":"rejected","reason":"quota_exceeded"})", DeviceDownRejected{RejectReason::Unknown}},
        {R"({"kind":"rejected"})", std::nullopt},
        {R"({"kind":"rejected","reason":null})", std::nullopt},
        {R"({"kind":"command","id":18446744073709551615,"command":{"do":"reboot"}})",
         DeviceDownCommand{18446744073709551615u, DeviceCommandReboot{}}},
        {R"({"kind":"command","id":-1,"command":{"do":"reboot"}})", std::nullopt},
        {R"({"kind":"command","id":1})", std::nullopt},
        {R"({"kind":"target","target":{}})", DeviceDownTarget{ChannelTarget{}}},
        {R"({"kind":"target","target":{"app":null,"media":"m-3"}})",
         DeviceDownTarget{ChannelTarget{std::nullopt, *release_version_new("m-3")}}},
        {R"({"kind":"target","target":{"app":""}})", std::nullopt},
        {R"({"kind":"target","target":{"app":")" + std::string(41, 'a') + R"("}})", std::nullopt},
        {R"({"kind":"iot_api","iot_api":{"name":"dev"}})", std::nullopt},
        {"{\"kind\":\"pending\"}  \r\n", DeviceDownPending{}},
        {R"({"kind":"pending"}{"kind":"pending"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = decode_device_down(c.text);
        // Failing rows end here, since neither `c.down` nor the result holds a value to compare.
        if (!c.down) {
            EXPECT_FALSE(r) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text << ": " << r.error().text();
        EXPECT_EQ(*r, *c.down) << c.text;
    }
}

TEST(LauncherDeviceDown, NestsOneLevelDeeperThanTheServersReader) {
    // The message's own object is the first level.
    EXPECT_EQ(down_error_of(R"({"kind":"x","a":)" + nest(127) + "}"), "<ok>");
    // The object plus 128 arrays makes 129 levels, one more than the launcher's limit of 128.
    EXPECT_NE(down_error_of(R"({"kind":"x","a":)" + nest(128) + "}"), "<ok>");
    // The launcher accepts this same depth of 128 levels, but the server's reader stops at 127.
    // Text that one side can read is therefore not sure to be readable on the other.
    EXPECT_NE(error_of(R"({"kind":"x","a":)" + nest(127) + "}"), "<ok>");
}

// The expected texts contain no spaces outside string values and keep the tag first, so a change
// in member order or spacing fails here even if the JSON would mean the same.
TEST(LauncherDeviceUp, WrittenFramesAreCompactAndInWireOrder) {
    auto signer = crypto::P256SigningKey::generate();
    const auto key = *public_key_from_bytes(signer.public_key_compressed());
    const DeviceHello hello{{1, 0}, *kiosk_id_new("KSK-7QF2K3M9"), "0.1.0", key, {"KIOSK 101", "Debian 12"}};
    EXPECT_EQ(encode_device_up(hello), R"({"kind":"hello","proto":{"major":1,"minor":0},"kiosk_id":"KSK-7QF2K3M9",)"
                                       R"("launcher_version":"0.1.0","public_key":")" +
                                           key.to_hex() + R"(","host":{"hostname":"KIOSK 101","os":"Debian 12"}})");
    // 33 key bytes give 66 digits. The comparison above uses to_hex on its expected side, so the
    // length is checked on its own.
    EXPECT_EQ(key.to_hex().size(), 66u);

    const Bytes signature(64, 0xAB);
    EXPECT_EQ(encode_device_up(DeviceUpProof{DeviceSignature{signature}}),
              R"({"kind":"proof","signature":")" + hex_encode(signature) + R"("})");
    // The proof check above builds its expected text with hex_encode itself and would not notice
    // upper-case output; this fixes the letters.
    EXPECT_EQ(hex_encode(signature).substr(0, 4), "abab");

    EXPECT_EQ(encode_device_up(DeviceUpCommandResult{9, CommandReplyFailed{"안 된다"}}),
              R"({"kind":"command_result","id":9,"reply":{"status":"failed","reason":"안 된다"}})");

    // The message holds a shared pointer to a const report, so the decoded report is moved to
    // shared storage first. Its text then gains the nulls found in kReportCanonical.
    auto report = std::make_shared<const LauncherReport>(*json::decode<LauncherReport>(kReport));
    const std::string text = encode_device_up(DeviceUpReport{1, report});
    EXPECT_EQ(text, R"({"kind":"report","seq":1,"report":)" + kReportCanonical + "}");
    // The server reads what the launcher writes.
    auto back = decode_device_up(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(std::get<DeviceUpReport>(*back).seq, 1u);

    // A null report has no wire form: encoding throws instead of writing `"report":null`, which
    // decode_device_up would refuse.
    EXPECT_THROW(encode_device_up(DeviceUpReport{2, nullptr}), std::logic_error);
}

TEST(LauncherDeviceUp, AKeptBufferHoldsExactlyTheNewFrame) {
    auto report = std::make_shared<const LauncherReport>(*json::decode<LauncherReport>(kReport));
    // A long report, then shorter frames: nothing of the last one may stay behind.
    std::string out = "left over";
    encode_device_up(DeviceUpReport{1, report}, out);
    EXPECT_EQ(out, R"({"kind":"report","seq":1,"report":)" + kReportCanonical + "}");
    // This frame is shorter than the report before it, so overwriting from the front without
    // cutting the length would leave the report's tail behind.
    encode_device_up(DeviceUpCommandResult{9, CommandReplyFailed{"안 된다"}}, out);
    EXPECT_EQ(out, R"({"kind":"command_result","id":9,"reply":{"status":"failed","reason":"안 된다"}})");
    encode_device_up(DeviceUpReport{2, report}, out);
    // The buffer now grows again, and its content must equal what the overload that returns a
    // string gives for the same message.
    EXPECT_EQ(out, encode_device_up(DeviceUpReport{2, report}));
}

}  // namespace
}  // namespace hv::proto
