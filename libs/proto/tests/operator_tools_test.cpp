// The operator tools' side of the link: every OperatorUp they write, their reading of every
// frame the server sends, and the diagnostic form in which they show an answer.
#include "hv/proto/operator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/json/diagnostic.hpp"

#include "samples.hpp"

namespace hv::proto {
namespace {

using namespace samples;

// Stands in the error column for a frame that decodes. The text must stay different from any
// message the reader can return, or a refusal could pass as a success.
const char* const kOk = "<ok>";

// This helper and the next two dereference the parser's result without a check, so pass them only
// text the parser accepts. Here every argument is a literal in the tables or a constant from
// samples.hpp.
KioskId kiosk(const std::string& text) { return *kiosk_id_new(text); }
ReleaseVersion version(const std::string& text) { return *release_version_new(text); }
SessionToken token() { return *session_token_from_hex(kTokenHex); }

// Puts the numbered envelope around a request. The id is the caller's choice and nothing here
// counts up, so each table row has to repeat the same number in its expected text.
OperatorUp request(std::uint64_t id, OperatorRequest r) { return OperatorUpRequest{id, std::move(r)}; }
// Each command goes to kKiosk, while command_text spells the kiosk id out as a literal. If the
// sample id changes, change that literal and the ones in the tables with it, or every command row
// fails.
OperatorUp command(std::uint64_t id, DeviceCommand c) {
    return request(id, OperatorRequestCommand{kiosk(kKiosk), std::move(c)});
}
// The id is fixed at 1 because media_text builds its expected text with id 1 as well. The two
// helpers must keep the same number.
OperatorUp media(MediaCommand m) { return command(1, DeviceCommandMedia{std::move(m)}); }
// Takes an optional so that one helper covers a hello with a credential and one without. The
// protocol version and the client text are fixed here and repeated as literals in hello_text, so
// the pair must be changed together.
OperatorUp hello(std::optional<Credential> credential) {
    return OperatorUpHello{{1, 0}, version_text("hvk", "0.1.0"), std::move(credential)};
}

// Builds the expected text by joining strings, without the encoder, so a mistake in the encoder
// can't hide itself. The command argument is pasted in as it stands and must be a complete JSON
// value; the last two braces close the request and the message.
std::string command_text(std::uint64_t id, const std::string& command) {
    return R"({"kind":"request","id":)" + std::to_string(id) +
           R"(,"request":{"op":"command","kiosk_id":"KSK-7QF2K3M9","command":)" + command + "}}";
}
// Nests one level deeper than command_text: the media command becomes the media member of a device
// command, which in turn sits in request 1.
std::string media_text(const std::string& media) { return command_text(1, R"({"do":"media","media":)" + media + "}"); }
// The credential is pasted in raw, so passing the bare word null gives a null member rather than a
// string. The x in the raw string's delimiter is needed because the client text ends in a
// parenthesis followed by a quote, which would close a plain raw string too early.
std::string hello_text(const std::string& credential) {
    return R"x({"kind":"hello","proto":{"major":1,"minor":0},"client":"hvk 0.1.0 (proto v1)","credential":)x" +
           credential + "}";
}

// ---- writing --------------------------------------------------------------------------------

TEST(OperatorUpWriting, EveryFormTheToolsSendAndTheServerReadsBack) {
    // Used by the import_device row, whose expected text pastes in kKeyHex unchanged. The sample
    // must therefore be written exactly as the encoder prints a key, letter case included.
    const auto key = *public_key_from_hex(kKeyHex);
    // Pairs a message with the one text it may produce. Absent values follow two rules that the
    // rows pin down: audit, set_target and set_media_target write null, and so does a missing
    // credential, while device commands leave the member out. An audit without filters thus has
    // "since_s":null, but a fetch_log without filters is only {"do":"fetch_log","lines":200}.
    struct Case {
        OperatorUp message;
        std::string text;
    } cases[] = {
        // the first request of a connection, then the next one
        {request(1, OperatorRequestFleet{}), R"({"kind":"request","id":1,"request":{"op":"fleet"}})"},
        {command(2, DeviceCommandReboot{}), command_text(2, R"({"do":"reboot"})")},
        {request(3, OperatorRequestAudit{std::nullopt, std::nullopt, std::nullopt, false, 50}),
         R"({"kind":"request","id":3,"request":{"op":"audit","kiosk_id":null,"since_s":null,"action":null,"with_log_reads":false,"limit":50}})"},
        {request(4, OperatorRequestAudit{kiosk(kKiosk), 86400, "로그 읽기", true, 1000}),
         R"({"kind":"request","id":4,"request":{"op":"audit","kiosk_id":"KSK-7QF2K3M9","since_s":86400,"action":"로그 읽기","with_log_reads":true,"limit":1000}})"},
        {request(5, OperatorRequestApprove{kiosk(kKiosk), *confirmation_code_from_str(kCode)}),
         R"({"kind":"request","id":5,"request":{"op":"approve","kiosk_id":"KSK-7QF2K3M9","fingerprint":"M4T8-W2QD-9KXR"}})"},
        {request(5, OperatorRequestReject{kiosk(kKiosk), *confirmation_code_from_str(kCode)}),
         R"({"kind":"request","id":5,"request":{"op":"reject","kiosk_id":"KSK-7QF2K3M9","fingerprint":"M4T8-W2QD-9KXR"}})"},
        {request(6, OperatorRequestLogout{}), R"({"kind":"request","id":6,"request":{"op":"logout"}})"},
        {request(7, OperatorRequestSetTarget{Channel::Prod, std::nullopt}),
         R"({"kind":"request","id":7,"request":{"op":"set_target","channel":"prod","app":null}})"},
        {request(7, OperatorRequestSetTarget{Channel::Dev, version("2026.11.09-1")}),
         R"({"kind":"request","id":7,"request":{"op":"set_target","channel":"dev","app":"2026.11.09-1"}})"},
        {request(8, OperatorRequestSetMediaTarget{Channel::Dev, std::nullopt}),
         R"({"kind":"request","id":8,"request":{"op":"set_media_target","channel":"dev","media":null}})"},
        {request(9, OperatorRequestSetChannel{kiosk(kKiosk), Channel::Dev}),
         R"({"kind":"request","id":9,"request":{"op":"set_channel","kiosk_id":"KSK-7QF2K3M9","channel":"dev"}})"},
        {request(10, OperatorRequestSetIotApi{kiosk(kKiosk), *iot_api_name_new("dev")}),
         R"({"kind":"request","id":10,"request":{"op":"set_iot_api","kiosk_id":"KSK-7QF2K3M9","name":"dev"}})"},
        {request(11, OperatorRequestExportDevice{kiosk(kKiosk)}),
         R"({"kind":"request","id":11,"request":{"op":"export_device","kiosk_id":"KSK-7QF2K3M9"}})"},
        {request(12, OperatorRequestImportDevice{ApprovedDevice{kiosk(kKiosk), key, Channel::Prod}}),
         R"({"kind":"request","id":12,"request":{"op":"import_device","device":{"kiosk_id":"KSK-7QF2K3M9","public_key":")" +
             kKeyHex + R"(","channel":"prod"}}})"},
        // device commands: left out when absent, launcher or false; since_s before contains
        {command(1, DeviceCommandFetchLog{200, LogSource::Launcher, std::nullopt, std::nullopt}),
         command_text(1, R"({"do":"fetch_log","lines":200})")},
        {command(1, DeviceCommandFetchLog{200, LogSource::App, std::nullopt, std::nullopt}),
         command_text(1, R"({"do":"fetch_log","lines":200,"source":"app"})")},
        {command(1, DeviceCommandFetchLog{50, LogSource::Launcher, 600, "오류"}),
         command_text(1, R"({"do":"fetch_log","lines":50,"since_s":600,"contains":"오류"})")},
        {command(1, DeviceCommandFetchLog{50, LogSource::Boot, 600, "x"}),
         command_text(1, R"({"do":"fetch_log","lines":50,"source":"boot","since_s":600,"contains":"x"})")},
        {command(1, DeviceCommandFetchLog{50, LogSource::Agent, std::nullopt, "y"}),
         command_text(1, R"({"do":"fetch_log","lines":50,"source":"agent","contains":"y"})")},
        {command(1, DeviceCommandRestartApp{}), command_text(1, R"({"do":"restart_app"})")},
        {command(1, DeviceCommandApplyRelease{version("2026.11.09-1")}),
         command_text(1, R"({"do":"apply_release","version":"2026.11.09-1"})")},
        {command(1, DeviceCommandRollbackRelease{}), command_text(1, R"({"do":"rollback_release"})")},
        {command(1, DeviceCommandApplyLauncher{version("l-2"), false, false}),
         command_text(1, R"({"do":"apply_launcher","version":"l-2","retry":false})")},
        {command(1, DeviceCommandApplyLauncher{version("l-2"), true, true}),
         command_text(1, R"({"do":"apply_launcher","version":"l-2","retry":true,"allow_older":true})")},
        {command(1, DeviceCommandApplyAgent{version("a-2"), true, false}),
         command_text(1, R"({"do":"apply_agent","version":"a-2","retry":true})")},
        {command(1, DeviceCommandApplyAgent{version("a-2"), false, true}),
         command_text(1, R"({"do":"apply_agent","version":"a-2","retry":false,"allow_older":true})")},
        {command(1, DeviceCommandSyncMedia{version("m-1")}), command_text(1, R"({"do":"sync_media","version":"m-1"})")},
        // the signed order goes as the release tool gave it, spaces and all
        {command(1, DeviceCommandMoveServer{SignedMove{R"({ "kiosk": "KSK-7QF2K3M9" })", "ab01"}}),
         command_text(
             1, R"({"do":"move_server","order":{"order":"{ \"kiosk\": \"KSK-7QF2K3M9\" }","signature":"ab01"}})")},
        {media(MediaCommandStatus{}), media_text(R"({"do":"status"})")},
        {media(MediaCommandPlayMusic{"ballad", std::nullopt}), media_text(R"({"do":"play_music","style":"ballad"})")},
        {media(MediaCommandPlayMusic{"ballad", "비 오는 날"}),
         media_text(R"({"do":"play_music","style":"ballad","track":"비 오는 날"})")},
        {media(MediaCommandStopMusic{}), media_text(R"({"do":"stop_music"})")},
        {media(MediaCommandPlayVideo{"sea"}), media_text(R"({"do":"play_video","video":"sea"})")},
        {media(MediaCommandStopVideo{}), media_text(R"({"do":"stop_video"})")},
        // both credentials; a password escaped as RFC 8259 asks and no further
        {hello(Credential(CredentialPassword{"a\"b\\c\nd"})),
         hello_text(R"({"by":"password","password":"a\"b\\c\nd"})")},
        {hello(Credential(CredentialPassword{"비밀번호/\x7f\x01\b\f\r\t"})),
         hello_text("{\"by\":\"password\",\"password\":\"비밀번호/\x7f\\u0001\\b\\f\\r\\t\"}")},
        {hello(Credential(CredentialSession{token()})),
         hello_text(R"({"by":"session","token":")" + kTokenHex + R"("})")},
        {hello(std::nullopt), hello_text("null")},
        // catch-alls, which the tools never send but the writer still takes
        {hv::json::Unknown{}, R"({"kind":"unknown"})"},
        {request(1, hv::json::Unknown{}), R"({"kind":"request","id":1,"request":{"op":"unknown"}})"},
        {command(1, hv::json::Unknown{}), command_text(1, R"({"do":"unknown"})")},
        {media(hv::json::Unknown{}), media_text(R"({"do":"unknown"})")},
        {hello(Credential(hv::json::Unknown{})), hello_text(R"({"by":"unknown"})")},
        {command(1, DeviceCommandFetchLog{1, LogSource::Unknown, std::nullopt, std::nullopt}),
         command_text(1, R"({"do":"fetch_log","lines":1,"source":"unknown"})")},
    };
    // Each row is checked in both directions: value to text against the literal, then text back to
    // a value. The second half alone would miss a change of wording that writer and reader made
    // together.
    for (const auto& c : cases) {
        const std::string text = encode_operator_up(c.message);
        // Doesn't stop the test, so a row with the wrong text still goes on to the round trip and
        // the later rows still run.
        EXPECT_EQ(text, c.text);
        // The server's reader takes exactly what the tools write.
        auto back = decode_operator_up(text);
        // Has to be an ASSERT because the next line dereferences the result. A refusal here ends
        // the whole test, so the rows after it are not tried until this one reads again.
        ASSERT_TRUE(back) << text << ": " << back.error().text();
        // Shows that what the writer leaves out comes back as the same value. A fetch_log from the
        // launcher has no source in its text, yet must read back with LogSource::Launcher; an
        // apply_launcher without allow_older must read back as false. The catch-all rows must come
        // back as Unknown too.
        EXPECT_TRUE(*back == c.message) << text;
    }
}

// Checks the token's shape in the text without comparing it with the sample. The first table
// compares the digits themselves but would accept whatever form kTokenHex happened to have.
TEST(OperatorUpWriting, SessionTokenIsSixtyFourLowerCaseDigits) {
    const std::string text = encode_operator_up(hello(Credential(CredentialSession{token()})));
    const auto at = text.find(R"("token":")");
    // Guards the arithmetic below: npos plus 9 would wrap round to a small offset and cut a piece
    // from the wrong place.
    ASSERT_NE(at, std::string::npos);
    // The searched text, from the quote before token to the quote that opens the value, is 9
    // characters long, so the digits start at offset 9 and should end before offset 73.
    const std::string digits = text.substr(at + 9, 64);
    // A token that is too short fails here, because the 64 characters cut out would then take in
    // the closing quote. Upper-case digits fail here as well.
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A token that is too long fails here, as the rest must be exactly the closing quote and two
    // braces, for the credential and the message. This also means that the token is the last
    // member of the credential and the credential the last of the hello.
    EXPECT_EQ(text.substr(at + 9 + 64), R"("}})");
}

// ---- reading --------------------------------------------------------------------------------

std::string read_error(const std::string& text) {
    // Looks only at whether the frame reads and, if not, at the full error text. What value came
    // out is left to the later tests, so a row marked ok doesn't say which kind was recognised.
    auto r = decode_operator_down(text);
    return r ? kOk : r.error().text();
}

// Builds an object whose last member holds nested arrays. The prefix must open exactly one object
// and stop just after a colon, because the single brace at the end closes it. The object counts as
// a level too, so levels = 126 gives a depth of 127.
std::string deep(const std::string& prefix, int levels) {
    return prefix + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
}

// The refusals are compared word for word, column numbers included, so rewording an error in the
// reader breaks rows here even when it still refuses the same frames.
TEST(OperatorDownFrames, ReadingRulesAndTheirRefusals) {
    // Has neither braces nor the kind member, so that rows can put the tag before or after these
    // members and show that its place doesn't matter.
    const std::string welcome = R"("proto":{"major":1,"minor":0},"server_version":"0.1.0")";
    struct Case {
        // The columns in the expected errors are counted from this text, so any edit to a row can
        // shift them. In the deepest row the prefix is 16 characters long and the 127th bracket is
        // the 128th level, which gives column 16 + 127 = 143.
        std::string text;
        // Two patterns help when adding rows. Errors in the text itself or at the outer tag end
        // with a line and column, while those in members behind the tag have none. In array forms
        // the tag isn't counted: ["rejected"] has length 0 and ["welcome",[1,0],"0.1.0",null,1]
        // has length 4. Too few elements name the struct and its size; too many say "elements in
        // sequence".
        std::string error;
    } cases[] = {
        // the tag anywhere among the members; unknown members skipped
        {R"({"result":{"Ok":{"extra":[1],"kind":"done"}},"kind":"response","re":3})", kOk},
        {R"({)" + welcome + R"(,"kind":"welcome","motd":{"a":[null]}})", kOk},
        // unknown kinds, whatever else they carry
        {R"({"kind":"goodbye","re":"not a number","result":[[[]]]})", kOk},
        {R"({"kind":"response","re":1,"result":{"Ok":{"kind":"stats","devices":"x"}}})", kOk},
        {R"({"Kind":"welcome"})", "missing field `kind` at line 1 column 18"},
        {R"({"kind":"welcome","kind":"welcome"})", "duplicate field `kind` at line 1 column 24"},
        // integer tags only inside the message
        {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
        {R"({"kind":"response","re":1,"result":{"Ok":{"kind":1}}})", kOk},
        {R"({"kind":"response","re":1,"result":{"Ok":{"kind":9,"entries":5}}})", kOk},
        {R"({"kind":"response","re":1,"result":{"Ok":{"kind":-1}}})",
         "invalid type: integer `-1`, expected variant identifier"},
        // numbers
        {R"({"kind":"response","re":18446744073709551615,"result":{"Ok":{"kind":"done"}}})", kOk},
        {R"({"kind":"response","re":18446744073709551616,"result":{"Ok":{"kind":"done"}}})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"kind":"response","re":1.0,"result":{"Ok":{"kind":"done"}}})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"kind":"welcome",)" + welcome + R"(,"session":{"token":")" + kTokenHex + R"(","expires_at":1.7e12}})",
         "invalid type: floating point `1700000000000.0`, expected i64"},
        {R"({"kind":"welcome",)" + welcome + R"(,"session":{"token":")" + kTokenHex +
             R"(","expires_at":1700000000000}})",
         kOk},
        {R"({"kind":"welcome","proto":{"major":1,"minor":65536},"server_version":"0.1.0"})",
         "invalid value: integer `65536`, expected u16"},
        // missing members of each record
        {R"({"kind":"welcome","server_version":"0.1.0"})", "missing field `proto`"},
        {R"({"kind":"welcome","proto":{"major":1,"minor":0}})", "missing field `server_version`"},
        {R"({"kind":"welcome",)" + welcome + R"(,"session":{"token":")" + kTokenHex + R"("}})",
         "missing field `expires_at`"},
        {R"({"kind":"welcome","proto":{"major":1},"server_version":"0.1.0"})", "missing field `minor`"},
        {R"({"kind":"response","result":{"Ok":{"kind":"done"}}})", "missing field `re`"},
        {R"({"kind":"response","re":1,"result":{"Err":{"message":"m"}}})", "missing field `code`"},
        // array forms and their length texts
        {R"(["welcome",[1,0],"0.1.0",null])", kOk},
        {R"(["welcome",[1,0],"0.1.0",["010",1]])", "Odd number of digits"},
        {R"(["welcome",[1],"0.1.0"])", "invalid length 1, expected struct ProtoVersion with 2 elements"},
        {R"(["welcome",[1,0],"0.1.0",[")" + kTokenHex + R"("]])",
         "invalid length 1, expected struct IssuedSession with 2 elements"},
        {R"(["welcome",[1,0],"0.1.0",null,1])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["rejected"])", "invalid length 0, expected struct variant OperatorDown::Rejected with 1 element"},
        {R"(["rejected","busy","x"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["response",3])", "invalid length 1, expected struct variant OperatorDown::Response with 2 elements"},
        {R"(["response",3,{"Err":["offline"]}])", "invalid length 1, expected struct ApiError with 2 elements"},
        {R"(["response",3,{"Ok":["audit"]}])",
         "invalid length 0, expected struct variant OperatorResponse::Audit with 1 element"},
        {R"(["response",3,{"Ok":["done",1]}])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["response",3,{"Ok":["command_done"]}])", kOk},
        {R"(["bye"])", kOk},
        {R"(["bye",1,2])", "invalid length 2, expected 0 elements in sequence"},
        {R"([])", "missing field `kind` at line 1 column 2"},
        // the outcome object
        {R"({"kind":"response","re":1,"result":{"Ok":{"kind":"done"},"Err":{"code":"offline","message":"m"}}})",
         "invalid value: map, expected map with a single key"},
        {R"({"kind":"response","re":1,"result":"Ok"})", "invalid type: unit variant, expected newtype variant"},
        {R"({"kind":"response","re":1,"result":null})", "invalid type: unit value, expected string or map"},
        // the whole text
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n\t", "EOF while parsing a value at line 2 column 1"},
        {R"("welcome")",
         "invalid type: string \"welcome\", expected internally tagged enum OperatorDown at line 1 column 9"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum OperatorDown at line 1 column 1"},
        {"{\"kind\":\"bye\"} \r\n\t ", kOk},
        {"{\"kind\":\"bye\"} }", "trailing characters at line 1 column 16"},
        {"{\"kind\":\"bye\"}\n{\"kind\":\"bye\"}", "trailing characters at line 2 column 1"},
        // 127 levels, the message's own object the first
        {deep(R"({"kind":"x","a":)", 126), kOk},
        {deep(R"({"kind":"x","a":)", 127), "recursion limit exceeded at line 1 column 143"},
    };
    // The frame is printed with a failure because many rows share similar error texts. Numbers at
    // the edge of their type are the rows most easily broken: 18446744073709551615 fits u64, one
    // more is read as a floating point number and refused, and 1.0 is refused although it is
    // whole.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// A name the reader doesn't know must not cost the whole frame. Each part below puts one at a
// different depth: error code, reject reason, answer kind and message kind. Only the part with the
// unknown name turns into Unknown; what stands around it is still read.
TEST(OperatorDownFrames, UnknownNamesReadAsUnknown) {
    auto err = decode_operator_down(
        R"({"kind":"response","re":18446744073709551615,"result":{"Err":{"code":"on_fire","message":"불"}}})");
    ASSERT_TRUE(err) << err.error().text();
    const auto& response = std::get<OperatorDownResponse>(*err);
    // The largest u64. A reader that passed numbers through a double would round it to 2^64 and
    // lose it.
    EXPECT_EQ(response.re, 18446744073709551615u);
    // The message survives beside the unknown code, so a tool can still show the server's words.
    // std::get throws if the result holds an answer instead of an error, which fails the test.
    EXPECT_EQ(std::get<ApiError>(response.result), (ApiError{ErrorCode::Unknown, "불"}));

    // The envelope is in array form while the result inside is an object, so the two forms can be
    // mixed from one level to the next.
    auto offline = decode_operator_down(R"(["response",3,{"Err":{"code":"offline","message":"m"}}])");
    ASSERT_TRUE(offline) << offline.error().text();
    EXPECT_EQ(std::get<OperatorDownResponse>(*offline).re, 3u);
    // The counterpart to on_fire above: a known code must not fall into Unknown.
    EXPECT_EQ(std::get<ApiError>(std::get<OperatorDownResponse>(*offline).result).code, ErrorCode::Offline);

    // The capital letter is deliberate input: names are matched exactly, and a near miss counts as
    // unknown rather than as an error.
    auto reason = decode_operator_down(R"({"kind":"rejected","reason":"Busy"})");
    ASSERT_TRUE(reason);
    EXPECT_EQ(std::get<OperatorDownRejected>(*reason).reason, RejectReason::Unknown);

    // Same idea one level down. The lower-case done is a known answer; with a capital D the answer
    // becomes Unknown, yet the frame is still a response.
    auto kind = decode_operator_down(R"({"kind":"response","re":1,"result":{"Ok":{"kind":"Done"}}})");
    ASSERT_TRUE(kind);
    // Unwraps three layers: the frame is a response, its result is the Ok side, and only the
    // answer inside that is Unknown. If the outer layers had become Unknown instead, std::get
    // would throw.
    EXPECT_TRUE(std::holds_alternative<hv::json::Unknown>(
        std::get<OperatorResponse>(std::get<OperatorDownResponse>(*kind).result)));

    // Here the message's own tag is unknown, so the whole frame becomes Unknown and its other
    // members are dropped.
    auto later = decode_operator_down(R"({"kind":"pong","x":1})");
    ASSERT_TRUE(later);
    EXPECT_TRUE(std::holds_alternative<hv::json::Unknown>(*later));
}

// ---- diagnostic forms -----------------------------------------------------------------------

std::string shown(const std::string& text) {
    // Goes through the real reader, so the expected forms also show what reading does to a frame:
    // defaults filled in, extra members gone, unknown names replaced.
    auto r = decode_operator_down(text);
    // Turns a refusal into text that no expected form starts with, so the comparison fails and
    // prints the reason.
    if (!r) return "refused: " + r.error().text();
    return diagnostic_text(*r);
}

// The answer is pasted in raw and must be a complete JSON object with its own kind. The re is
// fixed at 1, which is why these rows all expect re: 1.
std::string shown_answer(const std::string& ok) {
    return shown(R"({"kind":"response","re":1,"result":{"Ok":)" + ok + "}}");
}

TEST(OperatorDiagnostic, AnswersAsTheToolsShowThem) {
    // The left column already holds the rendered form, as shown and shown_answer run while the
    // table is being built. No row keeps the frame it came from.
    struct Case {
        std::string text;
        // Rows worth knowing before changing a default: an audit entry without kiosk_id, detail
        // and remote_addr shows them as empty strings, a fleet without pending, channels and
        // iot_apis shows empty lists, and a missing output or session shows None. Quotes,
        // backslashes, newlines and tabs are escaped, but Korean text and single quotes are not.
        std::string form;
    } cases[] = {
        {shown_answer(R"({"kind":"done","extra":1})"), "Response { re: 1, result: Ok(Done) }"},
        {shown_answer(R"({"kind":"command_done"})"), "Response { re: 1, result: Ok(CommandDone { output: None }) }"},
        {shown_answer(R"({"kind":"command_done","output":"a\n"})"),
         R"(Response { re: 1, result: Ok(CommandDone { output: Some("a\n") }) })"},
        {shown_answer(R"({"kind":"command_done","output":"say \"안녕\" \\ 'ok'\t"})"),
         R"(Response { re: 1, result: Ok(CommandDone { output: Some("say \"안녕\" \\ 'ok'\t") }) })"},
        {shown_answer(R"({"kind":"audit","entries":[]})"), "Response { re: 1, result: Ok(Audit { entries: [] }) }"},
        {shown_answer(R"({"kind":"audit","entries":[{"at":1,"action":"approve","client":"hvk"}]})"),
         R"(Response { re: 1, result: Ok(Audit { entries: [AuditEntry { at: 1, action: "approve", kiosk_id: "", detail: "", client: "hvk", remote_addr: "" }] }) })"},
        {shown_answer(R"({"kind":"device","kiosk_id":"KSK-7QF2K3M9","public_key":")" + kKeyHex +
                      R"(","channel":"prod"})"),
         R"(Response { re: 1, result: Ok(Device(ApprovedDevice { kiosk_id: KioskId("KSK-7QF2K3M9"), public_key: DevicePublicKey(")" +
             kKeyHex + R"("), channel: Prod })) })"},
        {shown_answer(R"({"kind":"fleet","at":5,"devices":[]})"),
         "Response { re: 1, result: Ok(Fleet(FleetSnapshot { at: 5, devices: [], pending: [], channels: [], iot_apis: [] })) }"},
        {shown_answer(R"({"kind":"newer"})"), "Response { re: 1, result: Ok(Unknown) }"},
        {shown(R"({"kind":"response","re":2,"result":{"Err":{"code":"not_found","message":"없는 기기입니다."}}})"),
         R"(Response { re: 2, result: Err(ApiError { code: NotFound, message: "없는 기기입니다." }) })"},
        {shown(R"({"kind":"rejected","reason":"too_many_attempts"})"), "Rejected { reason: TooManyAttempts }"},
        {shown(R"({"kind":"rejected","reason":"on_fire"})"), "Rejected { reason: Unknown }"},
        {shown(R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0"})"),
         R"(Welcome { proto: ProtoVersion { major: 1, minor: 0 }, server_version: "0.1.0", session: None })"},
        {shown(R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0","session":{"token":")" +
               kTokenHex + R"(","expires_at":1769817600000}})"),
         R"(Welcome { proto: ProtoVersion { major: 1, minor: 0 }, server_version: "0.1.0", session: Some(IssuedSession { token: SessionToken(…), expires_at: 1769817600000 }) })"},
        {shown(R"({"kind":"bye"})"), "Unknown"},
    };
    // A failure prints the two forms side by side, and that is enough to find the row, since the
    // source frame isn't available here.
    for (const auto& c : cases) EXPECT_EQ(c.text, c.form);

    // The same response shown on its own.
    EXPECT_EQ(diagnostic_text(OperatorResponse(OperatorResponseDone{})), "Done");
    // Built directly, without a frame, so there is no Response wrapper and no re. An empty
    // optional must print as None here just as it does after reading.
    EXPECT_EQ(diagnostic_text(OperatorResponse(OperatorResponseCommandDone{std::nullopt})),
              "CommandDone { output: None }");
}

// One fleet answer whose snapshot holds every record, list and name a fleet can carry.
const std::string kFullFleet =
    R"({"kind":"response","re":4,"result":{"Ok":{"kind":"fleet","at":1700000000000,)"
    R"("devices":[{"kiosk_id":"KSK-7QF2K3M9","first_seen":1,"online_since":2,"last_seen":3,)"
    R"("report":{"value":{"launcher_version":"0.1.0","host":{"hostname":"kiosk-101","os":"Windows 11"},)"
    R"("metrics":{"cpu_pct":12,"mem_used_mb":8192,"mem_total_mb":16384,"disk_free_mb":204800,"uptime_s":3600},)"
    R"("app":{"state":"crash_looping","version":"1.2","restarts_24h":3},)"
    R"("patch":{"target":"2026.11.09-1","staged":null,"problem":"느림","current":{"kind":"release","version":"2026.11.01-1"},)"
    R"("previous":{"kind":"bundled"},"apply":{"version":"2026.11.09-1","phase":"rolled_back","detail":"안 뜸"}},)"
    R"("iot_api":"https://iot.example.kr",)"
    R"("agent":{"state":"answered","agent_version":"0.1.0","release":"a-1","role":"trial","note":"n","trial":"a-2",)"
    R"("last_trial":{"version":"a-0","result":"reverted","detail":null,"at":5},"refused":{"version":"a-3","detail":"old","at":6},)"
    R"("slot_problem":null,"drift":[{"setting":"power","count":2}],"untrusted":null,)"
    R"("launcher":{"current":{"kind":"future"},"previous":null,"trial":null,)"
    R"("last_trial":{"version":"l-1","result":"confirmed","detail":"ok","at":7},"refused":null,"staging":"l-2",)"
    R"("running":{"role":"current","slot":{"kind":"bundled"},"note":null}},)"
    R"("agent_staging":null,"agent_refused":null,"console_return":{"at":8,"session":2,"attempt":1,"error":"busy"}},)"
    R"("launcher_update":{"version":"l-3","started_at":9,"phase":"handing","detail":null},"agent_update":null,)"
    R"("server":{"server":"wss://a.kr","releases":null,"moved":10,)"
    R"("trial":{"server":"wss://b.kr","releases":"https://r.kr","issued_at":11,"started_at":12,"deadline":13,"progress":null},)"
    R"("last":{"server":"wss://c.kr","releases":null,"issued_at":14,"result":"refused","detail":"서명","at":15}},)"
    R"("media":{"current":"m-1","wanted":"m-2","phase":"fetching","started_at":16,"done_bytes":17,"total_bytes":18,)"
    R"("done_files":1,"total_files":2,"problem":null,"follows_target":true}},"received_at":19},)"
    R"("channel":"dev","iot_api":{"name":"dev","url":"https://iot.example.kr/"},"iot_api_not_configured":null}],)"
    R"("pending":[{"kiosk_id":"KSK-0000000Z","fingerprint":"M4T8-W2QD-9KXR","since":20,"remote_addr":"10.0.0.5",)"
    R"("launcher_version":"0.1.0","host":{"hostname":"h","os":"o"},"replaces_approved":true}],)"
    R"("channels":[{"channel":"prod","target":{"app":"2026.11.09-1"}}],)"
    R"("iot_apis":[{"name":"dev","url":"https://iot.example.kr"}]}}})";

// Covers the fleet records in one frame, so a field added to any of them normally needs its place
// in the expected text. Both long texts are adjacent raw literals that the compiler joins with
// nothing in between; a space at a break has to stand inside one of the pieces.
TEST(OperatorDiagnostic, AFleetAnswerShowsEveryRecordInDeclarationOrder) {
    // Most values pass through unchanged, so look for the ones that don't. cpu_pct 12 prints as
    // 12.0, the device's API address loses its final slash, and a launcher slot of kind future
    // prints as Unknown. The app's problem and the target's media are absent from the frame and
    // print as None. The report's own iot_api prints as Some(Some(...)) because it is an optional
    // inside an optional.
    EXPECT_EQ(
        shown(kFullFleet),
        R"(Response { re: 4, result: Ok(Fleet(FleetSnapshot { at: 1700000000000, devices: [DeviceView { )"
        R"(kiosk_id: KioskId("KSK-7QF2K3M9"), first_seen: 1, online_since: Some(2), last_seen: 3, )"
        R"(report: Some(Stamped { value: LauncherReport { launcher_version: "0.1.0", )"
        R"(host: HostInfo { hostname: "kiosk-101", os: "Windows 11" }, )"
        R"(metrics: HostMetrics { cpu_pct: 12.0, mem_used_mb: 8192, mem_total_mb: 16384, disk_free_mb: 204800, uptime_s: 3600 }, )"
        R"(app: Some(AppReport { state: CrashLooping, version: Some("1.2"), restarts_24h: 3, problem: None }), )"
        R"(patch: Some(PatchReport { target: Some(ReleaseVersion("2026.11.09-1")), staged: None, problem: Some("느림"), )"
        R"(current: Some(Release { version: ReleaseVersion("2026.11.01-1") }), previous: Some(Bundled), )"
        R"(apply: Some(ApplyReport { version: ReleaseVersion("2026.11.09-1"), phase: RolledBack, detail: Some("안 뜸") }) }), )"
        R"(iot_api: Some(Some("https://iot.example.kr")), )"
        R"(agent: Some(Answered(AgentStatus { agent_version: "0.1.0", release: Some(ReleaseVersion("a-1")), role: Some(Trial), )"
        R"(note: Some("n"), trial: Some(ReleaseVersion("a-2")), )"
        R"(last_trial: Some(TrialOutcome { version: ReleaseVersion("a-0"), result: Reverted, detail: None, at: 5 }), )"
        R"(refused: Some(TrialRefusal { version: ReleaseVersion("a-3"), detail: "old", at: 6 }), slot_problem: None, )"
        R"(drift: [Drift { setting: "power", count: 2 }], untrusted: None, )"
        R"(launcher: Some(LauncherSeat { current: Unknown, previous: None, trial: None, )"
        R"(last_trial: Some(TrialOutcome { version: ReleaseVersion("l-1"), result: Confirmed, detail: Some("ok"), at: 7 }), )"
        R"(refused: None, staging: Some(ReleaseVersion("l-2")), running: Some(RunningLauncher { role: Current, slot: Bundled, note: None }) }), )"
        R"(agent_staging: None, agent_refused: None, console_return: Some(ConsoleReturn { at: 8, session: 2, attempt: 1, error: Some("busy") }) })), )"
        R"(launcher_update: Some(LauncherUpdate { version: ReleaseVersion("l-3"), started_at: Some(9), phase: Handing, detail: None }), )"
        R"(agent_update: None, server: Some(ServerReport { server: "wss://a.kr", releases: None, moved: Some(10), )"
        R"(trial: Some(MoveTrial { server: "wss://b.kr", releases: Some("https://r.kr"), issued_at: 11, started_at: 12, deadline: 13, progress: None }), )"
        R"(last: Some(MoveOutcome { server: "wss://c.kr", releases: None, issued_at: 14, result: Refused, detail: Some("서명"), at: 15 }) }), )"
        R"(media: Some(MediaSync { current: Some(ReleaseVersion("m-1")), wanted: Some(ReleaseVersion("m-2")), phase: Fetching, )"
        R"(started_at: Some(16), done_bytes: 17, total_bytes: 18, done_files: 1, total_files: 2, problem: None, follows_target: true }) }, )"
        R"(received_at: 19 }), channel: Dev, iot_api: Some(IotApi { name: IotApiName("dev"), url: IotApiUrl("https://iot.example.kr") }), )"
        R"(iot_api_not_configured: None }], pending: [PendingDevice { kiosk_id: KioskId("KSK-0000000Z"), )"
        R"(fingerprint: Fingerprint("M4T8-W2QD-9KXR"), since: 20, remote_addr: "10.0.0.5", launcher_version: "0.1.0", )"
        R"(host: HostInfo { hostname: "h", os: "o" }, replaces_approved: true }], )"
        R"(channels: [ChannelView { channel: Prod, target: Target { app: Some(ReleaseVersion("2026.11.09-1")), media: None } }], )"
        R"(iot_apis: [IotApi { name: IotApiName("dev"), url: IotApiUrl("https://iot.example.kr") }] })) })");
}

// Covers the agent states that the full fleet leaves out, where the agent is always Answered.
TEST(OperatorDiagnostic, AgentReportsThatDidNotAnswer) {
    // Pastes one agent report into an otherwise fixed fleet frame and returns the metrics and the
    // agent, each in diagnostic form. Rendering only these two keeps the expected texts short.
    auto agent = [](const std::string& report) {
        const std::string text =
            R"({"kind":"response","re":1,"result":{"Ok":{"kind":"fleet","at":1,"devices":[{"kiosk_id":"KSK-7QF2K3M9","first_seen":1,"online_since":null,"last_seen":1,"report":{"value":{"launcher_version":"v","host":{"hostname":"h","os":"o"},"metrics":{"cpu_pct":1.5e-5,"mem_used_mb":0,"mem_total_mb":0,"disk_free_mb":0,"uptime_s":0},"agent":)" +
            report + R"(},"received_at":1}}]}}})";
        auto r = decode_operator_down(text);
        // The refusal is returned as text, so the comparisons below show it. With no return type
        // declared on the lambda, this return and the last one must have the same type.
        if (!r) return r.error().text();
        // Refers into the decoded frame rather than copying it, so that frame must stay alive
        // until the text is built. Each std::get assumes the shape fixed above and throws on any
        // other.
        const auto& snap =
            std::get<FleetSnapshot>(std::get<OperatorResponse>(std::get<OperatorDownResponse>(*r).result));
        // Relies on the frame having exactly one device with both a report and a value in it.
        // Neither dereference is checked, so keep those members if the frame is edited.
        const auto& report_value = *snap.devices[0].report->value;
        return hv::json::diagnostic_text(report_value.metrics) + " / " + hv::json::diagnostic_text(report_value.agent);
    };
    // The same for every call because only the agent part varies. It also fixes how a small number
    // is printed: 1.5e-5 keeps its exponent instead of becoming 0.000015.
    const std::string metrics =
        "HostMetrics { cpu_pct: 1.5e-5, mem_used_mb: 0, mem_total_mb: 0, disk_free_mb: 0, uptime_s: 0 }";
    EXPECT_EQ(agent(R"({"state":"unanswered","reason":"파이프가 없다"})"),
              metrics + R"( / Some(Unanswered { reason: "파이프가 없다" }))");
    // The reason is a number here, yet the frame isn't refused: once the state is unknown, the
    // other members aren't looked at. The result is Some(Unknown) and not None, so a report that
    // can't be understood stays distinct from no report.
    EXPECT_EQ(agent(R"({"state":"sleeping","reason":5})"), metrics + " / Some(Unknown)");
    // An explicit null reads as no agent report at all.
    EXPECT_EQ(agent("null"), metrics + " / None");
}

TEST(OperatorDiagnostic, NoFormShowsATicketOrAPassword) {
    // The lower-case search below uses the same twelve digits. Both must match a stretch of
    // kTokenHex apart from letter case; if the sample changes and these don't, the searches find
    // nothing and prove nothing.
    const std::string upper = "0A0B0C0D0E0F";
    // The order matters, because the exact comparisons after the loop pick entries by index. The
    // token is tried inside a decoded frame, in a bare record and in an outgoing hello, and the
    // password in a hello.
    const std::vector<std::string> forms = {
        shown(R"({"kind":"welcome","proto":{"major":1,"minor":0},"server_version":"0.1.0","session":{"token":")" +
              kTokenHex + R"(","expires_at":1}})"),
        hv::json::diagnostic_text(IssuedSession{token(), 1}),
        hv::json::diagnostic_text(OperatorUp(hello(Credential(CredentialSession{token()})))),
        hv::json::diagnostic_text(OperatorUp(hello(Credential(CredentialPassword{"hunter2-비밀"})))),
    };
    for (const auto& form : forms) {
        // A search for a stretch of digits also catches a form that shows only part of the token,
        // provided that part includes these twelve.
        EXPECT_EQ(form.find("0a0b0c0d0e0f"), std::string::npos) << form;
        EXPECT_EQ(form.find(upper), std::string::npos) << form;
        // Looks only for the first half of the password, so a form that cut off or escaped the
        // Korean half would still be caught.
        EXPECT_EQ(form.find("hunter2"), std::string::npos) << form;
    }
    // The exact comparisons show that the secret is replaced by an ellipsis while the rest stays
    // readable, here the expiry time. The searches above would also pass on an empty form.
    EXPECT_EQ(forms[1], "IssuedSession { token: SessionToken(…), expires_at: 1 }");
    // The first literal needs the x delimiter for the same reason as hello_text: the client text
    // has a parenthesis right before a quote.
    EXPECT_EQ(forms[2], R"x(Hello { proto: ProtoVersion { major: 1, minor: 0 }, client: "hvk 0.1.0 (proto v1)", )x"
                        R"(credential: Some(Session { token: SessionToken(…) }) })");
    // Unlike the session, which keeps its field name and hides only the token, the password
    // credential hides its whole content and doesn't even name the field.
    EXPECT_EQ(forms[3], R"x(Hello { proto: ProtoVersion { major: 1, minor: 0 }, client: "hvk 0.1.0 (proto v1)", )x"
                        R"(credential: Some(Password(…)) })");
}

}  // namespace
}  // namespace hv::proto
