/*
 * Fixes how kiosk commands, media commands, command replies and server move orders are read from
 * JSON and written back, down to the wording of the errors. Most cases pass a text through round,
 * which parses it, decodes the buffered value as the wanted type and returns either the canonical
 * JSON or the failure text, so one string column covers both outcomes. Move orders go through
 * parse_move_order instead, since they arrive as text inside another message. The last test
 * follows one signed order from a request to the frame for the kiosk and checks that the signature
 * still verifies over the relayed characters.
 */
#include "hv/proto/command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "hv/crypto.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/labels.hpp"

#include "samples.hpp"

namespace hv::proto {
namespace {

using namespace samples;

// A device key in the accepted form: the prefix 02 and 64 more hex digits make 66 digits, or 33
// bytes, the size of a compressed P-256 point.
const std::string kKey = "02" + std::string(64, '1');

// Builds the full refusal text around a version. The argument must include its own quotation marks
// and show special characters escaped, as the error does: a version holding a line break is passed
// as "1\n" with the backslash and the n written out.
std::string version_refusal(const std::string& quoted) { return kVersionFirst + quoted + kVersionLast; }

// A nested value as its enclosing reader hands it over: from the buffered value, where a tag
// may also be an integer. Gives the canonical text written back, or the failure.
template <class T>
std::string round(const std::string& text) {
    // The text is parsed as a whole before any type is involved, so the decoder sees values and
    // not positions; its errors here carry no line or column.
    auto doc = json::parse(text);
    // The prefix sets a malformed test text apart from a decoding failure. No table expects it, so
    // a typing mistake in a row shows up as a mismatch.
    if (!doc) return "parse: " + doc.error().text();
    auto r = json::decode_value<T>(doc->root);
    // Writing the value back instead of comparing fields makes defaults, dropped members and
    // member order visible in a single string.
    return r ? json::encode(*r) : r.error().text();
}

// Shared by the tables that go through round. Both members are exact: unlike a check on the start
// of a message, a changed word in an error fails the row.
struct Case {
    std::string text;
    std::string result;  // the canonical text written back, or the failure text
};

// A tag may be a name or an integer that counts the kinds from zero: 0 is reboot, 1 is fetch_log,
// 3 is apply_release and 9 is sync_media, while 10 and 11 give unknown. Inserting a kind in the
// middle would therefore change what the integers mean. Negative numbers, fractions, null and
// other types are errors, not unknown.
TEST(DeviceCommandCodec, EdgeCases) {
    // The longest version accepted is 40 characters, so v40 has to come back unchanged and v41 has
    // to be refused.
    const std::string v40(40, 'a');
    const std::string v41(41, 'a');
    // Members are judged only if the chosen kind uses them: self_destruct is unknown, so its
    // malformed version and negative lines do no harm, and apply_release ignores lines given as
    // text. In the array form the tag comes first and the fields follow by position. Lengths in
    // errors leave the tag out, so ["fetch_log"] reports length 0 and
    // ["fetch_log",1,"app",5,"x",6] reports 5. Trailing fields that have defaults may be left off,
    // so ["fetch_log",10] is enough, but surplus elements are refused even for a kind without
    // fields.
    Case cases[] = {
        // members without use, names, integer tags
        {R"({"do":"reboot","lines":5})", R"({"do":"reboot"})"},
        {R"({"lines":5,"do":"reboot"})", R"({"do":"reboot"})"},
        {R"({"do":"Reboot"})", R"({"do":"unknown"})"},
        {R"({"do":" reboot "})", R"({"do":"unknown"})"},
        {R"({"do":"unknown"})", R"({"do":"unknown"})"},
        {R"({"do":"self_destruct","version":"x y","lines":-1})", R"({"do":"unknown"})"},
        {R"({"do":3,"version":"1.0"})", R"({"do":"apply_release","version":"1.0"})"},
        {R"({"version":"1.0","do":"apply_release"})", R"({"do":"apply_release","version":"1.0"})"},
        {R"({"do":0})", R"({"do":"reboot"})"},
        {R"({"do":9,"version":"m1"})", R"({"do":"sync_media","version":"m1"})"},
        {R"({"do":10})", R"({"do":"unknown"})"},
        {R"({"do":11,"x":1})", R"({"do":"unknown"})"},
        {R"({"do":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"do":2.5})", "invalid type: floating point `2.5`, expected variant identifier"},
        {R"({"do":null})", "invalid type: unit value, expected variant identifier"},
        {R"({"do":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"do":["reboot"]})", "invalid type: sequence, expected variant identifier"},
        {R"({"do":{}})", "invalid type: map, expected variant identifier"},
        {R"({"lines":5})", "missing field `do`"},
        {R"({})", "missing field `do`"},
        {R"({"do":"reboot","do":"reboot"})", "duplicate field `do`"},
        {R"("reboot")", "invalid type: string \"reboot\", expected internally tagged enum DeviceCommand"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum DeviceCommand"},
        {R"({"do":"restart_app","version":""})", R"({"do":"restart_app"})"},
        {R"({"do":"rollback_release"})", R"({"do":"rollback_release"})"},
        // log requests
        {R"({"do":"fetch_log"})", "missing field `lines`"},
        {R"({"do":"fetch_log","lines":null})", "invalid type: unit value, expected u32"},
        {R"({"do":"fetch_log","lines":0})", R"({"do":"fetch_log","lines":0})"},
        {R"({"do":"fetch_log","lines":4294967295})", R"({"do":"fetch_log","lines":4294967295})"},
        {R"({"do":"fetch_log","lines":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"do":"fetch_log","lines":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"do":"fetch_log","lines":10.0})", "invalid type: floating point `10.0`, expected u32"},
        {R"({"do":"fetch_log","lines":1e1})", "invalid type: floating point `10.0`, expected u32"},
        {R"({"do":"fetch_log","lines":1,"lines":1})", "duplicate field `lines`"},
        {R"({"do":"fetch_log","lines":1,"source":"launcher"})", R"({"do":"fetch_log","lines":1})"},
        {R"({"do":"fetch_log","lines":1,"source":"app"})", R"({"do":"fetch_log","lines":1,"source":"app"})"},
        {R"({"do":"fetch_log","lines":1,"source":"agent"})", R"({"do":"fetch_log","lines":1,"source":"agent"})"},
        {R"({"do":"fetch_log","lines":1,"source":"boot"})", R"({"do":"fetch_log","lines":1,"source":"boot"})"},
        {R"({"do":"fetch_log","lines":1,"source":"Boot"})", R"({"do":"fetch_log","lines":1,"source":"unknown"})"},
        {R"({"do":"fetch_log","lines":1,"source":"server"})", R"({"do":"fetch_log","lines":1,"source":"unknown"})"},
        {R"({"do":"fetch_log","lines":1,"source":null})", "invalid type: unit value, expected string or map"},
        {R"({"do":"fetch_log","lines":1,"source":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"do":"fetch_log","lines":1,"source":{"app":null}})", R"({"do":"fetch_log","lines":1,"source":"app"})"},
        {R"({"do":"fetch_log","lines":1,"source":{"app":{}}})", R"({"do":"fetch_log","lines":1,"source":"app"})"},
        {R"({"do":"fetch_log","lines":1,"source":{"app":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"do":"fetch_log","lines":1,"source":{}})", "invalid value: map, expected map with a single key"},
        {R"({"do":"fetch_log","lines":1,"source":{"app":null,"boot":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"do":"fetch_log","lines":1,"since_s":null})", R"({"do":"fetch_log","lines":1})"},
        {R"({"do":"fetch_log","lines":1,"since_s":0})", R"({"do":"fetch_log","lines":1,"since_s":0})"},
        {R"({"do":"fetch_log","lines":1,"since_s":18446744073709551615})",
         R"({"do":"fetch_log","lines":1,"since_s":18446744073709551615})"},
        {R"({"do":"fetch_log","lines":1,"since_s":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"do":"fetch_log","lines":1,"contains":""})", R"({"do":"fetch_log","lines":1,"contains":""})"},
        {R"({"do":"fetch_log","lines":1,"contains":null})", R"({"do":"fetch_log","lines":1})"},
        {R"({"contains":"a\"b","since_s":60,"source":"agent","lines":20,"do":"fetch_log"})",
         R"({"do":"fetch_log","lines":20,"source":"agent","since_s":60,"contains":"a\"b"})"},
        // launcher and agent replacement
        {R"({"do":"apply_launcher","version":"0.2.0"})", R"({"do":"apply_launcher","version":"0.2.0","retry":false})"},
        {R"({"do":"apply_launcher","version":"0.2.0","allow_older":true})",
         R"({"do":"apply_launcher","version":"0.2.0","retry":false,"allow_older":true})"},
        {R"({"allow_older":true,"retry":true,"version":"0.2.0","do":"apply_agent"})",
         R"({"do":"apply_agent","version":"0.2.0","retry":true,"allow_older":true})"},
        {R"({"do":"apply_agent","version":"0.2.0","allow_older":false})",
         R"({"do":"apply_agent","version":"0.2.0","retry":false})"},
        {R"({"do":"apply_launcher","version":"0.2.0","retry":null})", "invalid type: unit value, expected a boolean"},
        {R"({"do":"apply_agent","version":"0.2.0","allow_older":null})",
         "invalid type: unit value, expected a boolean"},
        {R"({"do":"apply_agent","version":"0.2.0","retry":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"do":"apply_agent","retry":true})", "missing field `version`"},
        // versions
        {R"({"do":"apply_release"})", "missing field `version`"},
        {R"({"do":"apply_release","version":null})", "invalid type: unit value, expected a string"},
        {R"({"do":"apply_release","version":""})", version_refusal("\"\"")},
        {R"({"do":"apply_release","version":")" + v41 + R"("})", version_refusal("\"" + v41 + "\"")},
        {R"({"do":"apply_release","version":")" + v40 + R"("})",
         R"({"do":"apply_release","version":")" + v40 + R"("})"},
        {R"({"do":"apply_release","version":".1"})", version_refusal("\".1\"")},
        {R"({"do":"apply_release","version":"-1"})", version_refusal("\"-1\"")},
        {R"({"do":"apply_release","version":"_1"})", version_refusal("\"_1\"")},
        {R"({"do":"apply_release","version":"2026.11.09-1"})", R"({"do":"apply_release","version":"2026.11.09-1"})"},
        {R"({"do":"apply_release","version":"1 0"})", version_refusal("\"1 0\"")},
        {R"({"do":"apply_release","version":"버전1"})", version_refusal("\"버전1\"")},
        {R"({"do":"sync_media","version":"a\"b"})", version_refusal("\"a\\\"b\"")},
        {R"({"do":"apply_launcher","version":"1\n"})", version_refusal("\"1\\n\"")},
        {R"({"do":"apply_release","version":"1.0","lines":"ignored"})", R"({"do":"apply_release","version":"1.0"})"},
        // nested commands
        {R"({"do":"media","media":{"do":"stop_video","video":"v"}})", R"({"do":"media","media":{"do":"stop_video"}})"},
        {R"({"do":"media"})", "missing field `media`"},
        {R"({"do":"media","media":null})", "invalid type: unit value, expected internally tagged enum MediaCommand"},
        {R"({"do":"media","media":{"do":3,"video":"intro"}})",
         R"({"do":"media","media":{"do":"play_video","video":"intro"}})"},
        {R"({"do":"move_server","order":{"signature":"s","order":"{}","x":1}})",
         R"({"do":"move_server","order":{"order":"{}","signature":"s"}})"},
        {R"({"do":"move_server"})", "missing field `order`"},
        {R"({"do":"move_server","order":null})", "invalid type: unit value, expected struct SignedMove"},
        // array form
        {R"(["fetch_log",10])", R"({"do":"fetch_log","lines":10})"},
        {R"(["fetch_log",10,"boot",5,"x"])",
         R"({"do":"fetch_log","lines":10,"source":"boot","since_s":5,"contains":"x"})"},
        {R"(["fetch_log",10,"launcher",null,null])", R"({"do":"fetch_log","lines":10})"},
        {R"([1,10])", R"({"do":"fetch_log","lines":10})"},
        {R"(["fetch_log"])", "invalid length 0, expected struct variant DeviceCommand::FetchLog with 4 elements"},
        {R"(["fetch_log",1,"app",5,"x",6])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["reboot"])", R"({"do":"reboot"})"},
        {R"(["reboot",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["bogus"])", R"({"do":"unknown"})"},
        {R"(["bogus",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["apply_release","1.0"])", R"({"do":"apply_release","version":"1.0"})"},
        {R"(["apply_release"])",
         "invalid length 0, expected struct variant DeviceCommand::ApplyRelease with 1 element"},
        {R"(["apply_release","1.0","2.0"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["apply_launcher","1.0"])", R"({"do":"apply_launcher","version":"1.0","retry":false})"},
        {R"(["apply_launcher","1.0",true,true])",
         R"({"do":"apply_launcher","version":"1.0","retry":true,"allow_older":true})"},
        {R"(["apply_launcher"])",
         "invalid length 0, expected struct variant DeviceCommand::ApplyLauncher with 3 elements"},
        {R"(["apply_launcher","1.0",true,true,1])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["apply_agent"])", "invalid length 0, expected struct variant DeviceCommand::ApplyAgent with 3 elements"},
        {R"(["media"])", "invalid length 0, expected struct variant DeviceCommand::Media with 1 element"},
        {R"(["media",["status"]])", R"({"do":"media","media":{"do":"status"}})"},
        {R"(["move_server"])", "invalid length 0, expected struct variant DeviceCommand::MoveServer with 1 element"},
        {R"(["move_server",["o","s"]])", R"({"do":"move_server","order":{"order":"o","signature":"s"}})"},
        {R"(["sync_media"])", "invalid length 0, expected struct variant DeviceCommand::SyncMedia with 1 element"},
        {R"([])", "missing field `do`"},
        {R"([null])", "invalid type: unit value, expected variant identifier"},
    };
    // What is written back is the short form: source is left out when it is launcher, since_s and
    // contains when they are absent, and allow_older when it is false. An empty contains and a
    // since_s of 0 are values in their own right and stay, and retry is written even when false.
    for (const auto& c : cases) EXPECT_EQ(round<DeviceCommand>(c.text), c.result) << c.text;
}

// The tables only see encoded text, where an omitted member could stand for a wrong default. This
// test looks at the decoded fields themselves.
TEST(DeviceCommandCodec, ReadValuesAndDefaults) {
    auto doc = json::parse(R"({"do":"apply_agent","version":"2026.11.09-1"})");
    // The document is used without a check because the text is a fixed, well-formed literal; only
    // the decoding is under test.
    auto agent = json::decode_value<DeviceCommand>(doc->root);
    ASSERT_TRUE(agent);
    const auto& a = std::get<DeviceCommandApplyAgent>(*agent);
    EXPECT_EQ(a.version.str(), "2026.11.09-1");
    EXPECT_FALSE(a.retry);
    EXPECT_FALSE(a.allow_older);

    // This replaces the first document while agent is still needed below. The decoded command must
    // therefore hold its own data and not refer into the parsed text.
    doc = json::parse(R"(["fetch_log",10])");
    auto log = json::decode_value<DeviceCommand>(doc->root);
    ASSERT_TRUE(log);
    const auto& f = std::get<DeviceCommandFetchLog>(*log);
    EXPECT_EQ(f.lines, 10u);
    // Launcher is the source when none is given, which is why the encoder can leave it out and a
    // reader still gets the same value.
    EXPECT_EQ(f.source, LogSource::Launcher);
    // An absent limit stays empty and does not become 0, since 0 is a value that can be sent and
    // is written back.
    EXPECT_FALSE(f.since_s);
    EXPECT_FALSE(f.contains);

    // A copy owns its texts and nested records.
    DeviceCommand copy = *agent;
    EXPECT_EQ(copy, *agent);
}

// The table above never shows the name launcher in its output, because that source is omitted
// inside a command. Encoding the value on its own makes the name visible.
TEST(DeviceCommandCodec, LogSourceNames) {
    struct Names {
        LogSource source;
        const char* name;
    } names[] = {{LogSource::Launcher, "launcher"},
                 {LogSource::App, "app"},
                 {LogSource::Agent, "agent"},
                 {LogSource::Boot, "boot"},
                 {LogSource::Unknown, "unknown"}};
    for (const auto& n : names) EXPECT_EQ(json::encode(n.source), std::string("\"") + n.name + "\"");
}

// The same tag rules on a smaller set of kinds: 0 is status, 3 is play_video, and 5 or 7 give
// unknown. The optional track differs by content: null or absent is dropped, an empty text is
// kept, and the number 3 is an error and is not turned into "3".
TEST(MediaCommandCodec, EdgeCases) {
    // In the array form play_music has two places, style and track, and the second may be missing
    // or null. With no style the error still names both, "with 2 elements", though one would have
    // been enough. Kinds without fields refuse even a null element, so ["stop_music",null] fails
    // with length 1.
    Case cases[] = {
        {R"({"do":"play_music","style":"jazz"})", R"({"do":"play_music","style":"jazz"})"},
        {R"({"style":"jazz","track":null,"do":"play_music"})", R"({"do":"play_music","style":"jazz"})"},
        {R"({"do":"play_music","style":"jazz","track":"3"})", R"({"do":"play_music","style":"jazz","track":"3"})"},
        {R"({"track":"3","do":"play_music","style":"jazz"})", R"({"do":"play_music","style":"jazz","track":"3"})"},
        {R"({"do":"play_music","style":"jazz","track":""})", R"({"do":"play_music","style":"jazz","track":""})"},
        {R"({"do":"play_music","style":"jazz","track":3})", "invalid type: integer `3`, expected a string"},
        {R"({"do":"play_music"})", "missing field `style`"},
        {R"({"do":"play_music","style":null})", "invalid type: unit value, expected a string"},
        {R"({"do":"play_music","style":"a","style":"a"})", "duplicate field `style`"},
        {R"({"do":"play_music","style":"jazz","video":"v"})", R"({"do":"play_music","style":"jazz"})"},
        {R"({"do":"play_video"})", "missing field `video`"},
        {R"({"do":"play_video","video":null})", "invalid type: unit value, expected a string"},
        {R"({"do":"play_video","video":"intro"})", R"({"do":"play_video","video":"intro"})"},
        {R"({"do":"stop_video","video":"intro"})", R"({"do":"stop_video"})"},
        {R"({"do":"stop_music","style":1})", R"({"do":"stop_music"})"},
        {R"({"do":"status","x":[1]})", R"({"do":"status"})"},
        {R"({"do":"Play_music","style":"jazz"})", R"({"do":"unknown"})"},
        {R"({"do":"dance"})", R"({"do":"unknown"})"},
        {R"({"do":"unknown"})", R"({"do":"unknown"})"},
        {R"({"do":3,"video":"intro"})", R"({"do":"play_video","video":"intro"})"},
        {R"({"do":0})", R"({"do":"status"})"},
        {R"({"do":5})", R"({"do":"unknown"})"},
        {R"({"do":7})", R"({"do":"unknown"})"},
        {R"({"do":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"do":null})", "invalid type: unit value, expected variant identifier"},
        {R"({"do":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
        {R"({"style":"jazz"})", "missing field `do`"},
        {R"({"do":"status","do":"status"})", "duplicate field `do`"},
        {R"(["play_music","jazz"])", R"({"do":"play_music","style":"jazz"})"},
        {R"(["play_music","jazz",null])", R"({"do":"play_music","style":"jazz"})"},
        {R"(["play_music","jazz","3"])", R"({"do":"play_music","style":"jazz","track":"3"})"},
        {R"(["play_music"])", "invalid length 0, expected struct variant MediaCommand::PlayMusic with 2 elements"},
        {R"(["play_music","jazz","3","x"])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["play_video"])", "invalid length 0, expected struct variant MediaCommand::PlayVideo with 1 element"},
        {R"(["play_video","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["status"])", R"({"do":"status"})"},
        {R"(["status",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["stop_music",null])", "invalid length 1, expected 0 elements in sequence"},
        {R"([])", "missing field `do`"},
        {R"("status")", "invalid type: string \"status\", expected internally tagged enum MediaCommand"},
        {R"(true)", "invalid type: boolean `true`, expected internally tagged enum MediaCommand"},
    };
    // Errors name the type being decoded, so a bare "status" must complain about MediaCommand
    // here, just as the device command table expects DeviceCommand.
    for (const auto& c : cases) EXPECT_EQ(round<MediaCommand>(c.text), c.result) << c.text;
}

// A done reply without output is written with "output":null, unlike the optional members of
// commands, which are left out. Output is a text that may itself contain JSON: the string
// "{\"music\":null}" passes through unchanged, while a real object or a number is refused.
TEST(CommandReplyCodec, EdgeCases) {
    // The integer tags shown are 1 for failed and 2 for unsupported; 3 and 99 read as unknown. A
    // failed reply needs its reason, so both a missing and a null reason are errors, whereas
    // ["done"] is complete because its only field may be absent. Members of another kind are
    // dropped, such as a reason sent with done.
    Case cases[] = {
        {R"({"status":"done"})", R"({"status":"done","output":null})"},
        {R"({"status":"done","output":null})", R"({"status":"done","output":null})"},
        {R"({"output":"{\"music\":null}","status":"done"})", R"({"status":"done","output":"{\"music\":null}"})"},
        {R"({"status":"done","output":{}})", "invalid type: map, expected a string"},
        {R"({"status":"done","output":5})", "invalid type: integer `5`, expected a string"},
        {R"({"status":"done","output":"a","output":"a"})", "duplicate field `output`"},
        {R"({"status":"done","reason":"x"})", R"({"status":"done","output":null})"},
        {R"({"status":"failed"})", "missing field `reason`"},
        {R"({"status":"failed","reason":null})", "invalid type: unit value, expected a string"},
        {R"({"status":"failed","reason":"없다","output":"x"})", R"({"status":"failed","reason":"없다"})"},
        {R"({"status":"unsupported","reason":"x"})", R"({"status":"unsupported"})"},
        {R"({"status":"pending"})", R"({"status":"unknown"})"},
        {R"({"status":"Done"})", R"({"status":"unknown"})"},
        {R"({"status":"unknown"})", R"({"status":"unknown"})"},
        {R"({"status":1,"reason":"r"})", R"({"status":"failed","reason":"r"})"},
        {R"({"status":2})", R"({"status":"unsupported"})"},
        {R"({"status":3})", R"({"status":"unknown"})"},
        {R"({"status":99})", R"({"status":"unknown"})"},
        {R"({"status":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"status":null})", "invalid type: unit value, expected variant identifier"},
        {R"({"output":"x"})", "missing field `status`"},
        {R"({"status":"done","status":"done"})", "duplicate field `status`"},
        {R"(["done"])", R"({"status":"done","output":null})"},
        {R"(["done","x"])", R"({"status":"done","output":"x"})"},
        {R"(["done","x","y"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["failed"])", "invalid length 0, expected struct variant CommandReply::Failed with 1 element"},
        {R"(["failed","r"])", R"({"status":"failed","reason":"r"})"},
        {R"(["failed","r","s"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["unsupported"])", R"({"status":"unsupported"})"},
        {R"(["unsupported",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"([])", "missing field `status`"},
        {R"("done")", "invalid type: string \"done\", expected internally tagged enum CommandReply"},
    };
    for (const auto& c : cases) EXPECT_EQ(round<CommandReply>(c.text), c.result) << c.text;
}

// Neither text is examined at this stage: "not hex!" is accepted as a signature and any string as
// an order. An order given as an object is refused, because the signature covers exact characters
// that an object would not preserve.
TEST(SignedMoveCodec, EdgeCases) {
    // This record has no tag, so in the array form the length counts from the first element: ["o"]
    // is length 1 here, where a tagged kind with one element would report 0.
    Case cases[] = {
        {R"({"order":"{\"kiosk\":1}","signature":"abcde"})", R"({"order":"{\"kiosk\":1}","signature":"abcde"})"},
        {R"({"signature":"not hex!","order":"o"})", R"({"order":"o","signature":"not hex!"})"},
        {R"({"order":"o","signature":"s","extra":{"a":1}})", R"({"order":"o","signature":"s"})"},
        {R"({"order":"o"})", "missing field `signature`"},
        {R"({"signature":"s"})", "missing field `order`"},
        {R"({"order":"o","order":"o","signature":"s"})", "duplicate field `order`"},
        {R"({"order":{"kiosk":"KSK-7QF2K3M9"},"signature":"s"})", "invalid type: map, expected a string"},
        {R"({"order":"o","signature":null})", "invalid type: unit value, expected a string"},
        {R"(["o","s"])", R"({"order":"o","signature":"s"})"},
        {R"(["o"])", "invalid length 1, expected struct SignedMove with 2 elements"},
        {R"(["o","s","x"])", "invalid length 3, expected 2 elements in sequence"},
        {R"("o")", "invalid type: string \"o\", expected struct SignedMove"},
    };
    // The members come back with order first and signature second, whichever way round they were
    // sent.
    for (const auto& c : cases) EXPECT_EQ(round<SignedMove>(c.text), c.result) << c.text;
}

// Unlike the tables above, these texts are read directly by parse_move_order, so errors about the
// text itself carry a line and column.
TEST(MoveOrderCodec, EdgeCases) {
    // Kept without braces so that rows can append members or cut the list off. The cuts search for
    // a comma followed by a member name, so the order of names matters: cutting at issued_at keeps
    // kiosk, device and server. If a searched name were changed, find would return npos and substr
    // would keep the whole list, so the row would no longer test its case.
    const std::string members = R"("kiosk":"KSK-7QF2K3M9","device":")" + kKey +
                                R"(","server":"wss://fleet2.example.com/","issued_at":1000,"expires_at":2000)";
    // With its braces this is 174 characters long. Text directly after it is therefore reported at
    // column 175, and the x after one space at column 176; changing a value in members shifts both
    // numbers.
    const std::string order = "{" + members + "}";
    // Values are checked as they are met, ahead of the test for missing members: a lower-case
    // kiosk id or a device key starting with 04 is reported although the rest of the order is
    // absent. The times must be whole numbers within i64, so 9223372036854775808 fails and
    // -9223372036854775808 passes. In the array form releases keeps the fourth place and needs a
    // null when unused; without it the number 1 lands there and is refused as a non-string.
    struct OrderCase {
        std::string text;
        // The marker "<ok>" stands for a successful parse; otherwise the whole error text is
        // given.
        std::string error;
    } cases[] = {
        {order, "<ok>"},
        {" \t\r\n" + order + " \n", "<ok>"},
        {"{" + members + R"(,"releases":null})", "<ok>"},
        {"{" + members + R"(,"releases":"https://releases.example.com"})", "<ok>"},
        {"{" + members + R"(,"x":[1]})", "<ok>"},
        {order + order, "trailing characters at line 1 column 175"},
        {order + " x", "trailing characters at line 1 column 176"},
        {"{" + members + R"(,"releases":5})", "invalid type: integer `5`, expected a string"},
        {R"({"issued_at":1.0,)" + members.substr(0, members.find(",\"issued_at\"")) + R"(,"expires_at":2})",
         "invalid type: floating point `1.0`, expected i64"},
        {"{" + members.substr(0, members.find(",\"expires_at\"")) + R"(,"expires_at":"2000"})",
         "invalid type: string \"2000\", expected i64"},
        {"{" + members.substr(0, members.find(",\"expires_at\"")) + R"(,"expires_at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"{" + members.substr(0, members.find(",\"expires_at\"")) + R"(,"expires_at":-9223372036854775808})", "<ok>"},
        {R"({"kiosk":"ksk-7qf2k3m9"})", "키오스크 ID 형식이 아니다: \"ksk-7qf2k3m9\" (예: KSK-7QF2K3M9)"},
        {R"({"device":"04)" + std::string(64, '1') + R"("})",
         "기기 공개키 형식이 아니다 (P-256 SEC1 압축 33바이트, 16진수)"},
        {R"({"server":"s","server":"s"})", "duplicate field `server`"},
        {R"({})", "missing field `kiosk`"},
        {"{" + members.substr(0, members.find(",\"server\"")) + "}", "missing field `server`"},
        {R"(["KSK-7QF2K3M9",")" + kKey + R"(","wss://x",null,1,2])", "<ok>"},
        {R"(["KSK-7QF2K3M9",")" + kKey + R"(","wss://x",1,2])", "invalid type: integer `1`, expected a string"},
        {R"(["KSK-7QF2K3M9",")" + kKey + R"(","wss://x",null,1])",
         "invalid length 5, expected struct MoveOrder with 6 elements"},
        {R"("order")", "invalid type: string \"order\", expected struct MoveOrder"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = parse_move_order(c.text);
        // The field values are not compared in this loop, only success or the exact error; the
        // checks after it look at the values of the plain order.
        EXPECT_EQ(r ? "<ok>" : r.error().text(), c.error) << c.text;
    }
    auto r = parse_move_order(order);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kiosk.str(), "KSK-7QF2K3M9");
    EXPECT_EQ(r->device.to_hex(), kKey);
    EXPECT_EQ(r->server, "wss://fleet2.example.com/");
    // Releases is optional, and leaving it out gives an empty value and not an empty text.
    EXPECT_FALSE(r->releases);
    EXPECT_EQ(r->issued_at, 1000);
    EXPECT_EQ(r->expires_at, 2000);
    // An explicit null must give an order equal to one without the member, so later code need not
    // tell the two apart.
    EXPECT_EQ(*parse_move_order("{" + members + R"(,"releases":null})"), *r);
}

// The order text reaches the kiosk exactly as signed, however the operator tool laid it out,
// so the launcher's check over those characters still holds after the relay.
TEST(SignedMoveCodec, RelayedOrderKeepsItsSignature) {
    // A fresh key pair is made on each run, so the test relies on no stored signature and has to
    // sign and verify within itself.
    const auto signer = crypto::ed25519_generate();
    // The layout is deliberately awkward: blanks at both ends, a tab and a line break, members out
    // of their usual order, an unknown note, and é written as an escape. Parsing this order and
    // writing it again would change those characters, and the signature would no longer match.
    const std::string order_text =
        " {\"server\" : \"wss://fleet2.example.com\",\n\t\"kiosk\":\"KSK-7QF2K3M9\", \"device\":\"" + kKey +
        "\",\"expires_at\":2000,\"issued_at\":1000, \"note\":\"\\u00e9/\\\\\"} ";
    // The signed message is the tag followed by the order's characters. The tag is not part of the
    // order text, so whoever verifies must put the same bytes in front again.
    Bytes message(labels::server_move_tag.begin(), labels::server_move_tag.end());
    message.insert(message.end(), order_text.begin(), order_text.end());
    const std::string signature = hex_encode(crypto::ed25519_sign(signer, message));

    // The operator's request carries the order as a JSON string, written by an oracle.
    nlohmann::ordered_json command;
    command["order"] = {{"signature", signature}, {"order", order_text}};
    command["do"] = "move_server";
    const std::string request = command.dump();
    auto doc = json::parse(request);
    ASSERT_TRUE(doc);
    auto read = json::decode_value<DeviceCommand>(doc->root);
    ASSERT_TRUE(read) << read.error().text();
    // After one round of escaping and unescaping, the text must be identical character for
    // character, including the backslashes that belong to the order itself.
    EXPECT_EQ(std::get<DeviceCommandMoveServer>(*read).order.order, order_text);

    // The command decoded from the request is encoded again under id 5, so the order text is
    // escaped a second time by the project's own writer.
    const std::string frame = encode_device_down(DeviceDownCommand{5, *read});
    // A separate JSON library reads the frame, so a matching mistake in the project's writer and
    // reader could not hide a changed character.
    auto seen = nlohmann::json::parse(frame);
    const std::string relayed = seen["command"]["order"]["order"];
    EXPECT_EQ(relayed, order_text);
    EXPECT_EQ(seen["command"]["order"]["signature"], signature);
    // The message is rebuilt from the relayed text and not from order_text, so the verification
    // below depends on what was really carried in the frame.
    Bytes relayed_message(labels::server_move_tag.begin(), labels::server_move_tag.end());
    relayed_message.insert(relayed_message.end(), relayed.begin(), relayed.end());
    // The result is dereferenced without a check; the preceding comparison with signature covers
    // the text being decoded here.
    auto sig = *hex_decode(seen["command"]["order"]["signature"].get<std::string>());
    EXPECT_TRUE(crypto::ed25519_verify(signer.public_key, relayed_message, sig));
    // Only the audit description reads the order; the relay does not depend on it.
    auto described = parse_move_order(relayed);
    // Blanks around the order and the unknown note do not stop it from being parsed, so a laid-out
    // text remains readable as well as verifiable.
    ASSERT_TRUE(described) << described.error().text();
    EXPECT_EQ(described->server, "wss://fleet2.example.com");
    // Position 0 means the frame must begin with exactly this text. It fixes kind, id and command
    // in that order, the tag first inside the command, and order ahead of signature although the
    // request had them the other way round.
    EXPECT_EQ(frame.find(R"({"kind":"command","id":5,"command":{"do":"move_server","order":{"order":")"), 0u);
}

}  // namespace
}  // namespace hv::proto
