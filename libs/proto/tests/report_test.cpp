/*
 * Pins the JSON wire behaviour of the report types: which texts decode, the exact canonical text
 * written back, and the exact failure text otherwise. Most tests are tables of input and expected
 * strings; `check_cases` sends each row through `back`, which parses, decodes and re-encodes, so
 * one string comparison covers both success and failure. Small builders splice raw JSON fragments
 * into a minimal document, so a row shows just the member under test. The last tests call the
 * decoders directly, to check typed values, a full report inside a device frame, repeated round
 * trips and the finite-number check.
 */
#include "hv/proto/report.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "hv/proto/agent_status.hpp"
#include "hv/proto/device.hpp"

namespace hv::proto {
namespace {

// A value inside a message: read from the buffered value, so nested tags may be integers.
// Gives the canonical text the server would write back, or the failure text.
template <class T>
std::string back(std::string_view text) {
    // The text becomes a document tree before the type is looked at, so broken JSON syntax would
    // be reported here and a wrong member further down. Both leave through the same returned
    // string, which is why a row needs no flag saying whether it expects success.
    auto doc = hv::json::parse(text);
    if (!doc) return doc.error().text();
    auto r = hv::json::decode_value<T>(doc->root);
    if (!r) return r.error().text();
    // Encoding the decoded value, not the input, is what makes the result canonical: member order,
    // dropped unknown members and filled-in defaults all come from the type. For example
    // `{"last":null,"server":"s","kiosk":"KSK-00000000"}` comes back with five members in fixed
    // order and no `kiosk`.
    return hv::json::encode(*r);
}

// One table row. The strings are owned because many rows are concatenated from temporaries while
// the array is being initialised; a `string_view` here would dangle once that initialiser
// finished.
struct Case {
    std::string input;
    std::string expected;  // the canonical text written back, or the failure text
};

// `T` appears in no parameter, so callers must name it, as in `check_cases<MoveTrial>(trials)`.
// The same table shape then serves every report type.
template <class T>
void check_cases(std::span<const Case> cases) {
    // `EXPECT_EQ` rather than `ASSERT_EQ` lets the remaining rows run after a mismatch, and the
    // streamed input identifies the failing row, since the table has no row names.
    for (const auto& c : cases) EXPECT_EQ(back<T>(c.input), c.expected) << c.input;
}

// Builds the expected refusal for a badly formed release version. The wording is compared byte for
// byte, so a change to the message in the decoder has to be made here too. The rejected text is
// echoed between quotes: an empty version shows as `""`, and `-2` shows as `"-2"`.
std::string version_refusal(std::string_view text) {
    return "릴리스 버전 형식이 아니다: \"" + std::string(text) +
           "\" (영문·숫자·`.`·`-`·`_`, 영문이나 숫자로 시작, 40자까지. 예: 2026.11.09-1)";
}

// The longest version accepted: 40 characters, beginning with a letter. Paired with `v41` it pins
// both sides of the length limit, so an off-by-one in either direction fails a row.
const std::string v40(40, 'a');
// One character over the limit and otherwise well formed, so length is the sole reason for its
// refusal.
const std::string v41(41, 'a');

// ---- server move ----------------------------------------------------------------------------

const std::string server_only = R"({"server":"s","releases":null,"moved":null,"trial":null,"last":null})";

// Covers the simplest report: one required string and four members that may be absent or null.
// Absent and null are read alike here, and both are written back as null, unlike `iot_api` in the
// launcher report. An empty string is kept as a value: `"releases":""` is not turned into null.
TEST(ServerReport, PresenceNullAndIntegers) {
    // The integer rows walk the edges of a signed 64-bit value: -9223372036854775808 is accepted,
    // while 9223372036854775808, one past the maximum, is an invalid value. A fraction or a quoted
    // number is instead an invalid type. `Server` with a capital counts as an unknown member, so
    // the failure names the missing `server`.
    const Case cases[] = {
        {R"({"server":"s"})", server_only},
        {R"({"server":"s","releases":null,"moved":null,"trial":null,"last":null})", server_only},
        {R"({"last":null,"server":"s","kiosk":"KSK-00000000"})", server_only},
        {R"({"server":"s","releases":""})", R"({"server":"s","releases":"","moved":null,"trial":null,"last":null})"},
        {R"({"server":"s","moved":0})", R"({"server":"s","releases":null,"moved":0,"trial":null,"last":null})"},
        {R"({"server":"s","moved":-5})", R"({"server":"s","releases":null,"moved":-5,"trial":null,"last":null})"},
        {R"({"server":"s","moved":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"server":"s","moved":"5"})", "invalid type: string \"5\", expected i64"},
        {R"({"server":"s","moved":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"server":"s","moved":-9223372036854775808})",
         R"({"server":"s","releases":null,"moved":-9223372036854775808,"trial":null,"last":null})"},
        {R"({"releases":"r"})", "missing field `server`"},
        {R"({"server":null})", "invalid type: unit value, expected a string"},
        {R"({"server":5})", "invalid type: integer `5`, expected a string"},
        {R"({"server":"s","moved":1,"moved":1})", "duplicate field `moved`"},
        {R"({"Server":"s"})", "missing field `server`"},
        {R"("s")", "invalid type: string \"s\", expected struct ServerReport"},
        {R"(null)", "invalid type: unit value, expected struct ServerReport"},
        // array form: trailing optional members may be left off
        {R"(["s"])", server_only},
        {R"(["s","r",7,null,null])", R"({"server":"s","releases":"r","moved":7,"trial":null,"last":null})"},
        {R"([])", "invalid length 0, expected struct ServerReport with 5 elements"},
        {R"(["s",null,null,null,null,null])", "invalid length 6, expected 5 elements in sequence"},
    };
    check_cases<ServerReport>(cases);
}

// Checks the two records nested in a server report, each decoded on its own. Both hold required
// integers, where null is a type error and absence is a missing field, so the two failures must
// keep different texts.
TEST(ServerReport, MoveTrialAndOutcome) {
    // Leaves out `releases` and `progress`, the two optional members. `trial_back` is the same
    // record with both written as null in their canonical places, so the first row proves that
    // defaults are filled in.
    const std::string trial = R"({"server":"n","issued_at":1,"started_at":2,"deadline":3})";
    const std::string trial_back =
        R"({"server":"n","releases":null,"issued_at":1,"started_at":2,"deadline":3,"progress":null})";
    // A number written with an exponent is a floating point value even when it is whole: `1e3` is
    // refused for `issued_at` and quoted as `1000.0`. In array form `releases` sits before
    // required members, so its place must be held by null; the trailing `progress` can simply be
    // left off, which makes five elements enough and four too few.
    const Case trials[] = {
        {trial, trial_back},
        {R"({"deadline":3,"progress":null,"started_at":2,"issued_at":1,"server":"n"})", trial_back},
        {R"({"server":"n","issued_at":1,"started_at":2})", "missing field `deadline`"},
        {R"({"server":"n","issued_at":1,"started_at":2,"deadline":null})", "invalid type: unit value, expected i64"},
        {R"({"server":"n","issued_at":1e3,"started_at":2,"deadline":3})",
         "invalid type: floating point `1000.0`, expected i64"},
        {R"(["n",null,1,2,3])", trial_back},
        {R"(["n","r",1,2,3,"p"])",
         R"({"server":"n","releases":"r","issued_at":1,"started_at":2,"deadline":3,"progress":"p"})"},
        {R"(["n",null,1,2])", "invalid length 4, expected struct MoveTrial with 6 elements"},
        {R"(5)", "invalid type: integer `5`, expected struct MoveTrial"},
    };
    check_cases<MoveTrial>(trials);

    // `result` is pasted in as raw JSON, so a row can pass a string with its quotes, an object, a
    // number or an array. `outcome_back` adds the quotes itself and takes a bare name, because the
    // written form is a plain string whatever shape was read.
    auto outcome = [](std::string result) {
        return R"({"server":"n","issued_at":1,"result":)" + result + R"(,"at":9})";
    };
    auto outcome_back = [](std::string result) {
        return R"({"server":"n","releases":null,"issued_at":1,"result":")" + result + R"(","detail":null,"at":9})";
    };
    // A name outside the known set is not an error: `Moved` and `moved ` (trailing space) both
    // become `unknown`, and the original spelling is lost on writing. A wrong JSON type still
    // fails. The single-key map form is also read: `{"refused":null}` and `{"refused":{}}` give
    // `refused`, a payload of `1` fails as not a unit, and a map with no keys or two keys is
    // refused before any name matters.
    const Case outcomes[] = {
        {outcome(R"("moved")"), outcome_back("moved")},
        {outcome(R"("reverted")"), outcome_back("reverted")},
        {outcome(R"("refused")"), outcome_back("refused")},
        {outcome(R"("Moved")"), outcome_back("unknown")},
        {outcome(R"("moved ")"), outcome_back("unknown")},
        {outcome(R"("unknown")"), outcome_back("unknown")},
        {outcome(R"({"refused":null})"), outcome_back("refused")},
        {outcome(R"({"refused":{}})"), outcome_back("refused")},
        {outcome(R"({"refused":1})"), "invalid type: integer `1`, expected unit"},
        {outcome(R"({})"), "invalid value: map, expected map with a single key"},
        {outcome(R"({"moved":null,"refused":null})"), "invalid value: map, expected map with a single key"},
        {outcome("0"), "invalid type: integer `0`, expected string or map"},
        {outcome("null"), "invalid type: unit value, expected string or map"},
        {outcome("true"), "invalid type: boolean `true`, expected string or map"},
        {outcome(R"(["moved"])"), "invalid type: sequence, expected string or map"},
        {R"({"server":"n","issued_at":1,"at":9})", "missing field `result`"},
        {R"({"server":"n","issued_at":1,"result":"moved"})", "missing field `at`"},
        {R"({"server":"n","issued_at":1,"result":"moved","detail":null,"at":9})", outcome_back("moved")},
        {R"(["n",null,1,"moved",null,9])", outcome_back("moved")},
        {R"(["n",null,1,"moved",null])", "invalid length 5, expected struct MoveOutcome with 6 elements"},
        {R"(["n",null,1,"moved",null,9,0])", "invalid length 7, expected 6 elements in sequence"},
    };
    check_cases<MoveOutcome>(outcomes);
}

// ---- apply, update and media-sync progress --------------------------------------------------

TEST(ProgressReport, ApplyReport) {
    // `phase` is wrapped in quotes here but `detail` is inserted raw, so a text detail must bring
    // its own quotes, as in `back_of("rolled_back", "\"d\"")`, while the default `null` stays a
    // JSON null.
    auto back_of = [](std::string phase, std::string detail = "null") {
        return R"({"version":"1.0","phase":")" + phase + R"(","detail":)" + detail + "}";
    };
    // Phase names belong to their own type: `idle` is known to `MediaSync` but reads as `unknown`
    // here. The version is checked as part of decoding, so the empty and the 41-character versions
    // fail the whole record although their phase is good, and the 40-character one passes. In
    // array form two elements are enough, because only the trailing `detail` is optional.
    const Case cases[] = {
        {R"({"version":"1.0","phase":"applied"})", back_of("applied")},
        {R"({"phase":"checking","version":"1.0","x":[{"y":1}]})", back_of("checking")},
        {R"({"version":"1.0","phase":"rolled_back","detail":"d"})", back_of("rolled_back", "\"d\"")},
        {R"({"version":"1.0","phase":"Applied"})", back_of("unknown")},
        {R"({"version":"1.0","phase":"idle"})", back_of("unknown")},
        {R"({"version":"1.0","phase":{"applied":null}})", back_of("applied")},
        {R"({"version":"1.0","phase":{"applied":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"version":"1.0","phase":0})", "invalid type: integer `0`, expected string or map"},
        {R"({"phase":"applied"})", "missing field `version`"},
        {R"({"version":null,"phase":"applied"})", "invalid type: unit value, expected a string"},
        {R"({"version":"1.0"})", "missing field `phase`"},
        {R"({"version":"1.0","phase":null})", "invalid type: unit value, expected string or map"},
        {R"({"version":"","phase":"applied"})", version_refusal("")},
        {R"({"version":")" + v41 + R"(","phase":"applied"})", version_refusal(v41)},
        {R"({"version":")" + v40 + R"(","phase":"applied"})",
         R"({"version":")" + v40 + R"(","phase":"applied","detail":null})"},
        {R"({"version":"1.0","phase":"applied","detail":"d","detail":"d"})", "duplicate field `detail`"},
        {R"(["1.0","applied"])", back_of("applied")},
        {R"(["1.0"])", "invalid length 1, expected struct ApplyReport with 3 elements"},
        {R"(["1.0","applied",null,null])", "invalid length 4, expected 3 elements in sequence"},
        {R"("1.0")", "invalid type: string \"1.0\", expected struct ApplyReport"},
    };
    check_cases<ApplyReport>(cases);
}

// Differs from `ApplyReport` in that an optional member, `started_at`, stands before the required
// `phase`. That changes both the array rule and the length quoted in its failures.
TEST(ProgressReport, LauncherUpdate) {
    // `started` is inserted raw, so it can be `null` or a number such as `-1`; `phase` gets its
    // quotes here.
    auto back_of = [](std::string phase, std::string started = "null") {
        return R"({"version":"2.0","started_at":)" + started + R"(,"phase":")" + phase + R"(","detail":null})";
    };
    // A negative `started_at` is accepted, so decoding applies no range rule to times beyond the
    // integer type. `checking` is a valid phase for an apply report but not for an update, so it
    // reads as `unknown`. `-2` is refused although a hyphen may appear in a version, because the
    // first character must be a letter or a digit.
    const Case cases[] = {
        {R"({"version":"2.0","phase":"handed"})", back_of("handed")},
        {R"({"version":"2.0","phase":"fetching","started_at":-1})", back_of("fetching", "-1")},
        {R"({"version":"2.0","phase":"handing","started_at":null})", back_of("handing")},
        {R"({"version":"2.0","phase":"failed"})", back_of("failed")},
        {R"({"version":"2.0","phase":"unsupported"})", back_of("unsupported")},
        {R"({"version":"2.0","phase":"Failed"})", back_of("unknown")},
        {R"({"version":"2.0","phase":"checking"})", back_of("unknown")},
        {R"({"version":"2.0","phase":"handed","started_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"phase":"handed"})", "missing field `version`"},
        {R"({"version":"2.0"})", "missing field `phase`"},
        {R"({"version":"2.0","phase":null})", "invalid type: unit value, expected string or map"},
        {R"({"version":"-2","phase":"handed"})", version_refusal("-2")},
        {R"(["2.0",null,"handed"])", back_of("handed")},
        {R"(["2.0",null,"handed","d"])", R"({"version":"2.0","started_at":null,"phase":"handed","detail":"d"})"},
        // the count names the first missing required member, `phase`
        {R"(["2.0"])", "invalid length 2, expected struct LauncherUpdate with 4 elements"},
        {R"(["2.0",null])", "invalid length 2, expected struct LauncherUpdate with 4 elements"},
        {R"(["2.0",null,"handed",null,null])", "invalid length 5, expected 4 elements in sequence"},
        {R"(true)", "invalid type: boolean `true`, expected struct LauncherUpdate"},
    };
    check_cases<LauncherUpdate>(cases);
}

// Only `phase` is required. The counters and the flag have real defaults (0 and false) instead of
// null, so for them absence and null are different: absence gives the default, null is a type
// error.
TEST(ProgressReport, MediaSync) {
    // The written form when the input holds nothing but a phase, so it also records the default of
    // each of the other nine members.
    auto back_of = [](std::string phase) {
        return R"({"current":null,"wanted":null,"phase":")" + phase +
               R"(","started_at":null,"done_bytes":0,"total_bytes":0,"done_files":0,"total_files":0,"problem":null,"follows_target":false})";
    };
    // Supplies the required `phase` so that a failure can come only from the member under test.
    // The argument may hold several members separated by commas, which the duplicate and the
    // all-members rows rely on.
    auto with = [](std::string member) { return R"({"phase":"fetching",)" + member + "}"; };
    // Byte counts are 64-bit and file counts 32-bit: 4294967296 is fine for `done_bytes` but one
    // too large for `done_files`, whose top value 4294967295 is accepted in the long row. Array
    // lengths refer to the position of the first missing required member, so both `[]` and
    // `[null,null]` report length 2, where `phase` would be. No conversion to a boolean is made
    // from `0` or `"true"`.
    const Case cases[] = {
        {R"({"phase":"idle"})", back_of("idle")},
        {R"({"phase":"checking"})", back_of("checking")},
        {R"({"phase":"fetching"})", back_of("fetching")},
        {R"({"phase":"switching"})", back_of("switching")},
        {R"({"phase":"synced"})", back_of("synced")},
        {R"({"phase":"failed"})", back_of("failed")},
        {R"({"phase":"Synced"})", back_of("unknown")},
        {R"({"phase":"rolled_back"})", back_of("unknown")},
        {R"({"phase":{"idle":null}})", back_of("idle")},
        {R"({})", "missing field `phase`"},
        {with(R"("done_bytes":-1)"), "invalid value: integer `-1`, expected u64"},
        {with(R"("done_bytes":null)"), "invalid type: unit value, expected u64"},
        {with(R"("done_files":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with(R"("total_files":5.0)"), "invalid type: floating point `5.0`, expected u32"},
        {with(R"("total_bytes":"5")"), "invalid type: string \"5\", expected u64"},
        {with(R"("follows_target":null)"), "invalid type: unit value, expected a boolean"},
        {with(R"("follows_target":0)"), "invalid type: integer `0`, expected a boolean"},
        {with(R"("follows_target":"true")"), "invalid type: string \"true\", expected a boolean"},
        {with(R"("wanted":"")"), version_refusal("")},
        {with(R"("wanted":")" + v41 + "\""), version_refusal(v41)},
        {with(R"("current":"a b")"), version_refusal("a b")},
        {with(R"("wanted":null,"wanted":null)"), "duplicate field `wanted`"},
        {with(
             R"("started_at":-1,"done_bytes":4294967296,"done_files":4294967295,"total_bytes":18446744073709551615,"total_files":2,"problem":"p","follows_target":true,"current":"m1","wanted":"m2")"),
         R"({"current":"m1","wanted":"m2","phase":"fetching","started_at":-1,"done_bytes":4294967296,"total_bytes":18446744073709551615,"done_files":4294967295,"total_files":2,"problem":"p","follows_target":true})"},
        {R"([null,null,"idle"])", back_of("idle")},
        {R"([])", "invalid length 2, expected struct MediaSync with 10 elements"},
        {R"([null,null])", "invalid length 2, expected struct MediaSync with 10 elements"},
        {R"([null,null,"idle",null,0,0,0,0,null,false,0])", "invalid length 11, expected 10 elements in sequence"},
        {R"("idle")", "invalid type: string \"idle\", expected struct MediaSync"},
    };
    check_cases<MediaSync>(cases);
}

// No member is required here, so `{}` and `[]` both decode to a report of nulls. The checks
// therefore centre on nested values, whose failures come out with their own text and no mention of
// the outer member.
TEST(ProgressReport, PatchReport) {
    const std::string empty =
        R"({"target":null,"staged":null,"problem":null,"current":null,"previous":null,"apply":null})";
    // `slot` is raw JSON, so the caller passes the complete written object for the slot.
    auto current = [](std::string slot) {
        return R"({"target":null,"staged":null,"problem":null,"current":)" + slot + R"(,"previous":null,"apply":null})";
    };
    // The slot's `kind` decides which other members matter. `bundled` drops a `version` given with
    // it, `release` requires one, and an unrecognised kind is written as `unknown`. The kind may
    // also be a number that counts the variants, so `1` selects `release`. This differs from the
    // phase enums, which refuse numbers with "expected string or map".
    const Case cases[] = {
        {R"({})", empty},
        {R"([])", empty},
        {R"({"apply":null,"x":1})", empty},
        {R"({"apply":{"version":"1.0"}})", "missing field `phase`"},
        {R"({"apply":{"version":"1.0","phase":"applied"},"previous":{"kind":"bundled"},"target":"1.0","staged":"1.1","problem":"p"})",
         R"({"target":"1.0","staged":"1.1","problem":"p","current":null,"previous":{"kind":"bundled"},"apply":{"version":"1.0","phase":"applied","detail":null}})"},
        {R"({"current":{"version":"1.0","kind":"release"}})", current(R"({"kind":"release","version":"1.0"})")},
        {R"({"current":{"kind":"bundled","version":"1.0"}})", current(R"({"kind":"bundled"})")},
        {R"({"current":{"kind":"beta"}})", current(R"({"kind":"unknown"})")},
        {R"({"current":{"kind":1,"version":"1.0"}})", current(R"({"kind":"release","version":"1.0"})")},
        {R"({"current":{"kind":null}})", "invalid type: unit value, expected variant identifier"},
        {R"({"current":{"kind":"release"}})", "missing field `version`"},
        {R"({"current":{"kind":"release","version":""}})", version_refusal("")},
        {R"({"target":"a b"})", version_refusal("a b")},
        {R"({"target":".1"})", version_refusal(".1")},
        {R"({"staged":")" + v41 + "\"}", version_refusal(v41)},
        {R"({"target":"1.0","target":"1.0"})", "duplicate field `target`"},
        {R"([null,null,null,null,null,null,null])", "invalid length 7, expected 6 elements in sequence"},
        {R"(0)", "invalid type: integer `0`, expected struct PatchReport"},
    };
    check_cases<PatchReport>(cases);
}

// ---- agent status ---------------------------------------------------------------------------

const std::string answered_min =
    R"({"state":"answered","agent_version":"a","release":null,"role":null,"note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,"launcher":null,"agent_staging":null,"agent_refused":null,"console_return":null})";

// An answered report holding one member besides `agent_version`.
std::string answered(std::string member) { return R"({"state":"answered","agent_version":"a",)" + member + "}"; }

// The written form of the minimal answer with one member holding `written`.
std::string answered_with(const std::string& key, const std::string& written) {
    // Works on a copy of the minimal text, so the expected string keeps all the other members at
    // their defaults and in canonical order.
    std::string out = answered_min;
    // `drift` is the one optional member whose default is an empty list instead of null. The
    // opening quote in the search text matters: it keeps `"trial":null` from matching inside
    // `"last_trial":null`.
    const std::string from = "\"" + key + "\":" + (key == "drift" ? "[]" : "null");
    // The key must be a member that `answered_min` writes with its default. For another key `find`
    // gives `npos` and `replace` throws `std::out_of_range`, so a misspelt key stops the test
    // instead of yielding a wrong expectation.
    out.replace(out.find(from), from.size(), "\"" + key + "\":" + written);
    return out;
}

// The report is a tagged union: `state` picks the variant and the other members are then read for
// that variant. The tag may come after them, as the second row shows, so nothing can be judged
// until the whole object has been collected.
TEST(AgentReport, StatesAndTags) {
    // Numeric tags count the variants: 0 is `answered`, 1 is `unanswered`, and 2 or 7 fall to
    // `unknown`; -1 and `1.0` are not identifiers at all. Once the state is `unknown` the rest of
    // the object is ignored, even `agent_version` holding 5. Arrays are stricter: the tag is taken
    // off first and the remainder counted, so `["answered"]` reports length 0 and `["unknown",1]`
    // is refused for one extra element.
    const Case cases[] = {
        {R"({"state":"answered","agent_version":"a"})", answered_min},
        {R"({"agent_version":"a","x":{"y":[1]},"state":"answered"})", answered_min},
        {R"({"state":"answered","agent_version":""})",
         R"({"state":"answered","agent_version":"","release":null,"role":null,"note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,"launcher":null,"agent_staging":null,"agent_refused":null,"console_return":null})"},
        {R"({"state":"answered"})", "missing field `agent_version`"},
        {R"({"state":"answered","agent_version":null})", "invalid type: unit value, expected a string"},
        {R"({"state":"Answered","agent_version":"a"})", R"({"state":"unknown"})"},
        {R"({"state":"unknown","agent_version":5,"drift":null})", R"({"state":"unknown"})"},
        {R"({"state":"asleep"})", R"({"state":"unknown"})"},
        {R"({"state":0,"agent_version":"a"})", answered_min},
        {R"({"state":1,"reason":"r"})", R"({"state":"unanswered","reason":"r"})"},
        {R"({"state":2,"reason":"r"})", R"({"state":"unknown"})"},
        {R"({"state":7})", R"({"state":"unknown"})"},
        {R"({"state":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"state":null})", "invalid type: unit value, expected variant identifier"},
        {R"({"state":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"state":1.0,"reason":"r"})", "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"agent_version":"a"})", "missing field `state`"},
        {R"({"state":"answered","agent_version":"a","state":"answered"})", "duplicate field `state`"},
        {R"({"state":"unanswered","reason":"r","x":1})", R"({"state":"unanswered","reason":"r"})"},
        {R"({"state":"unanswered"})", "missing field `reason`"},
        {R"({"state":"unanswered","reason":null})", "invalid type: unit value, expected a string"},
        {R"({"state":"unanswered","reason":"r","reason":"r"})", "duplicate field `reason`"},
        {R"("answered")", "invalid type: string \"answered\", expected internally tagged enum AgentReport"},
        // array form
        {R"(["answered","a"])", answered_min},
        {R"([0,"a"])", answered_min},
        {R"(["answered"])", "invalid length 0, expected struct AgentStatus with 14 elements"},
        {R"(["unanswered","r"])", R"({"state":"unanswered","reason":"r"})"},
        {R"(["unanswered"])", "invalid length 0, expected struct variant AgentReport::Unanswered with 1 element"},
        {R"(["unanswered","r","s"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["unknown"])", R"({"state":"unknown"})"},
        {R"(["unknown",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"([])", "missing field `state`"},
    };
    check_cases<AgentReport>(cases);
}

// Places one member at a time beside the required `agent_version`. Rows that expect `answered_min`
// show input that leaves no trace, such as an explicit null or the unknown name `Release`, whose
// empty value would have been refused under `release`.
TEST(AgentReport, StatusMembers) {
    // Versions follow the same grammar as in the other reports, whichever member holds them.
    // `role` accepts a string or a single-key map but no number. `drift` may be absent or empty
    // but not null, and its items may be objects or arrays, mixed in one list:
    // `{"count":18446744073709551615,"setting":"s"}` and `["t",2]` are both written back as
    // objects. One bad item fails the whole list.
    const Case cases[] = {
        {answered(R"("release":"")"), version_refusal("")},
        {answered(R"("release":")" + v41 + "\""), version_refusal(v41)},
        {answered(R"("trial":"")"), version_refusal("")},
        {answered(R"("agent_staging":")" + v41 + "\""), version_refusal(v41)},
        {answered(R"("release":null)"), answered_min},
        {answered(R"("release":")" + v40 + "\""), answered_with("release", "\"" + v40 + "\"")},
        {answered(R"("role":"Trial")"), answered_with("role", R"("unknown")")},
        {answered(R"("role":"bundled")"), answered_with("role", R"("bundled")")},
        {answered(R"("role":null)"), answered_min},
        {answered(R"("role":{"previous":null})"), answered_with("role", R"("previous")")},
        {answered(R"("role":{"trial":{}})"), answered_with("role", R"("trial")")},
        {answered(R"("role":{"trial":1})"), "invalid type: integer `1`, expected unit"},
        {answered(R"("role":{"trial":null,"current":null})"), "invalid value: map, expected map with a single key"},
        {answered(R"("role":1)"), "invalid type: integer `1`, expected string or map"},
        {answered(R"("drift":null)"), "invalid type: unit value, expected a sequence"},
        {answered(R"("drift":[])"), answered_min},
        {answered(R"("drift":{})"), "invalid type: map, expected a sequence"},
        {answered(R"("drift":[{"setting":"s"}])"), "missing field `count`"},
        {answered(R"("drift":[{"setting":"s","count":-1}])"), "invalid value: integer `-1`, expected u64"},
        {answered(R"("drift":[{"setting":"s","count":1.5}])"), "invalid type: floating point `1.5`, expected u64"},
        {answered(R"("drift":[{"count":18446744073709551615,"setting":"s"},["t",2]])"),
         answered_with("drift", R"([{"setting":"s","count":18446744073709551615},{"setting":"t","count":2}])")},
        {answered(R"("drift":[["t"]])"), "invalid length 1, expected struct Drift with 2 elements"},
        {answered(R"("note":"n","note":"n")"), "duplicate field `note`"},
        {answered(R"("untrusted":5)"), "invalid type: integer `5`, expected a string"},
        {answered(R"("Release":"")"), answered_min},
    };
    check_cases<AgentReport>(cases);
}

// Tests the seat alone first, then inside an agent report, to show that nesting changes neither
// the defaults nor the failure texts.
TEST(AgentReport, LauncherSeat) {
    // `current` defaults to the bundled slot rather than to null, while the other members default
    // to null.
    const std::string seat_empty =
        R"({"current":{"kind":"bundled"},"previous":null,"trial":null,"last_trial":null,"refused":null,"staging":null,"running":null})";
    // Because `current` has a default but is not nullable, leaving it out works and writing null
    // fails, both by name and as the first array element. `previous` does take null in the second
    // array position. To set a later member in array form, a real slot must therefore be given
    // first, as in `[{"kind":"bundled"},null,"3.1"]`.
    const Case cases[] = {
        {R"({})", seat_empty},
        {R"([])", seat_empty},
        {R"({"current":null})", "invalid type: unit value, expected internally tagged enum AppSlot"},
        {R"({"current":{"kind":"release","version":"3.0"},"previous":{"kind":"bundled"},"trial":"3.1","staging":"3.2"})",
         R"({"current":{"kind":"release","version":"3.0"},"previous":{"kind":"bundled"},"trial":"3.1","last_trial":null,"refused":null,"staging":"3.2","running":null})"},
        {R"([{"kind":"bundled"},null,"3.1"])",
         R"({"current":{"kind":"bundled"},"previous":null,"trial":"3.1","last_trial":null,"refused":null,"staging":null,"running":null})"},
        {R"([null])", "invalid type: unit value, expected internally tagged enum AppSlot"},
        {R"([{"kind":"bundled"},null,null,null,null,null,null,null])",
         "invalid length 8, expected 7 elements in sequence"},
        {R"({"staging":""})", version_refusal("")},
        {R"({"last_trial":{"version":"","result":"confirmed","at":1}})", version_refusal("")},
        {R"("x")", "invalid type: string \"x\", expected struct LauncherSeat"},
    };
    check_cases<LauncherSeat>(cases);

    // a refused version deep in the seat fails the whole agent report
    EXPECT_EQ(back<AgentReport>(answered(R"("launcher":{"last_trial":{"version":"","result":"reverted","at":1}})")),
              version_refusal(""));
    // An empty array is a seat that is present with all defaults, so `launcher` is written as the
    // full default object, where an absent launcher would be written as null.
    EXPECT_EQ(
        back<AgentReport>(answered(R"("launcher":[])")),
        R"({"state":"answered","agent_version":"a","release":null,"role":null,"note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,"launcher":)" +
            seat_empty + R"(,"agent_staging":null,"agent_refused":null,"console_return":null})");
}

// Sets two kinds of enum side by side. `role` is a plain name, so the number 4 is a type error;
// `slot` is a tagged object and is required, so null is refused with the name of its type.
TEST(AgentReport, RunningLauncher) {
    const Case cases[] = {
        {R"({"role":"current","slot":{"kind":"bundled"}})",
         R"({"role":"current","slot":{"kind":"bundled"},"note":null})"},
        {R"({"slot":{"version":"1.0","kind":"release"},"note":"n","role":"previous"})",
         R"({"role":"previous","slot":{"kind":"release","version":"1.0"},"note":"n"})"},
        {R"({"role":"current"})", "missing field `slot`"},
        {R"({"slot":{"kind":"bundled"}})", "missing field `role`"},
        {R"({"role":null,"slot":{"kind":"bundled"}})", "invalid type: unit value, expected string or map"},
        {R"({"role":"current","slot":null})", "invalid type: unit value, expected internally tagged enum AppSlot"},
        {R"({"role":4,"slot":{"kind":"bundled"}})", "invalid type: integer `4`, expected string or map"},
        {R"(["trial",{"kind":"bundled"}])", R"({"role":"trial","slot":{"kind":"bundled"},"note":null})"},
        {R"(["trial"])", "invalid length 1, expected struct RunningLauncher with 3 elements"},
    };
    check_cases<RunningLauncher>(cases);
}

// Four small records that appear inside agent reports. They look alike but differ in which members
// are required, so each has its own table.
TEST(AgentReport, TrialsDriftAndConsole) {
    // `detail` is optional here and sits before the required `at`, so an array must carry all four
    // elements, with null in the third place. An unrecognised result such as `Reverted` is kept as
    // `unknown`, but a null result is a failure. Times are whole numbers: `1.0` is refused
    // although its value is integral.
    const Case outcomes[] = {
        {R"({"version":"1.0","result":"confirmed","at":1})",
         R"({"version":"1.0","result":"confirmed","detail":null,"at":1})"},
        {R"({"version":"1.0","result":"Reverted","at":1})",
         R"({"version":"1.0","result":"unknown","detail":null,"at":1})"},
        {R"({"at":-1,"detail":"d","result":"reverted","version":"1.0"})",
         R"({"version":"1.0","result":"reverted","detail":"d","at":-1})"},
        {R"({"version":"1.0","result":"confirmed"})", "missing field `at`"},
        {R"({"version":"1.0","result":"confirmed","at":1.0})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"version":"1.0","at":1})", "missing field `result`"},
        {R"({"version":"1.0","result":null,"at":1})", "invalid type: unit value, expected string or map"},
        {R"({"version":"","result":"confirmed","at":1})", version_refusal("")},
        {R"(["1.0","confirmed",null,1])", R"({"version":"1.0","result":"confirmed","detail":null,"at":1})"},
        {R"(["1.0","confirmed",null])", "invalid length 3, expected struct TrialOutcome with 4 elements"},
        {R"({"version":"1.0","result":"confirmed","at":1,"at":1})", "duplicate field `at`"},
    };
    check_cases<TrialOutcome>(outcomes);

    // In contrast to an outcome, a refusal must say why: `detail` is required, so null and absence
    // both fail, with different texts.
    const Case refusals[] = {
        {R"({"version":"1.0","detail":"d","at":2,"x":null})", R"({"version":"1.0","detail":"d","at":2})"},
        {R"({"version":"1.0","detail":null,"at":2})", "invalid type: unit value, expected a string"},
        {R"({"version":"1.0","at":2})", "missing field `detail`"},
        {R"({"version":")" + v41 + R"(","detail":"d","at":2})", version_refusal(v41)},
        {R"(["1.0","d"])", "invalid length 2, expected struct TrialRefusal with 3 elements"},
        {R"(["1.0","d",2])", R"({"version":"1.0","detail":"d","at":2})"},
    };
    check_cases<TrialRefusal>(refusals);

    // A count of zero is a legal value and is written back as it came, so nothing treats it as
    // absence of drift.
    const Case drifts[] = {
        {R"({"setting":"s","count":0})", R"({"setting":"s","count":0})"},
        {R"({"count":1})", "missing field `setting`"},
        {R"(["s"])", "invalid length 1, expected struct Drift with 2 elements"},
    };
    check_cases<Drift>(drifts);

    // `session` is an unsigned 32-bit number: 4294967295 passes and 4294967296 does not. `error`
    // comes last and is optional, so three array elements suffice; two stop at the required
    // `attempt`.
    const Case returns[] = {
        {R"({"at":1,"session":2,"attempt":0})", R"({"at":1,"session":2,"attempt":0,"error":null})"},
        {R"({"at":1,"session":4294967295,"attempt":1,"error":"e"})",
         R"({"at":1,"session":4294967295,"attempt":1,"error":"e"})"},
        {R"({"at":1,"session":4294967296,"attempt":1})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"at":1,"session":-1,"attempt":1})", "invalid value: integer `-1`, expected u32"},
        {R"({"at":1.5,"session":1,"attempt":1})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"at":1,"session":1})", "missing field `attempt`"},
        {R"([1,2,3])", R"({"at":1,"session":2,"attempt":3,"error":null})"},
        {R"([1,2])", "invalid length 2, expected struct ConsoleReturn with 4 elements"},
    };
    check_cases<ConsoleReturn>(returns);
}

// ---- the launcher report --------------------------------------------------------------------

const std::string host = R"({"hostname":"h","os":"w"})";
// Written exactly as the encoder writes it, and 1.5 has an exact binary form, so this text can
// stand in both inputs and expected outputs.
const std::string metrics = R"({"cpu_pct":1.5,"mem_used_mb":1,"mem_total_mb":2,"disk_free_mb":3,"uptime_s":4})";
// A missing IoT address is left out, not written as null: null is a launcher saying it has none.
const std::string nulls =
    R"("app":null,"patch":null,"agent":null,"launcher_update":null,"agent_update":null,"server":null,"media":null)";
// The same members as `nulls` with `iot_api` added. Fed in as input, the two must give results
// that differ in that one member and nowhere else.
const std::string every_null =
    R"("app":null,"patch":null,"iot_api":null,"agent":null,"launcher_update":null,"agent_update":null,"server":null,"media":null)";
// Serves both as the smallest expected output and as an input that must come back unchanged. It is
// assembled from `host`, `metrics` and `nulls`, so it must stay below them: these globals are
// initialised in order of definition, and moving it up would concatenate strings not yet
// constructed.
const std::string report_min =
    R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":)" + metrics + "," + nulls + "}";

// The three required members and one more.
std::string report_with(const std::string& member) {
    // The extra text goes after the required members and may hold more than one member. A row can
    // therefore pass a second `host` to provoke the duplicate failure, or two unknown members with
    // the same name.
    return R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":)" + metrics + "," + member + "}";
}
// The written form of the smallest report with one optional member holding `written`.
std::string report_back(const std::string& key, const std::string& written) {
    std::string out = report_min;
    // The minimal report leaves `iot_api` out, so there is no null to replace and the member has
    // to be inserted. Its canonical place is directly before `agent`; the closing quote and colon
    // in the search keep `"agent_update"` from matching.
    if (key == "iot_api") return out.insert(out.find("\"agent\":"), "\"iot_api\":" + written + ",");
    // Searches for the null form, so the key must be one of the members listed in `nulls`. An
    // unlisted key is not found and the `replace` below throws.
    const std::string from = "\"" + key + "\":null";
    out.replace(out.find(from), from.size(), "\"" + key + "\":" + written);
    return out;
}
// A report whose metrics hold `member` in place of cpu_pct.
std::string metrics_with(const std::string& member) {
    // The other four metrics follow the given text, so a row that adds `"mem_total_mb":5` creates
    // a duplicate with the one already here, and an unknown `zz` can be slipped in beside
    // `cpu_pct`.
    return R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":{)" + member +
           R"(,"mem_used_mb":1,"mem_total_mb":2,"disk_free_mb":3,"uptime_s":4}})";
}
// Both arguments are the exact digits expected in the output, which need not be those sent: an
// input of `12` for the processor load is written as `12.0`.
std::string metrics_back(const std::string& cpu, const std::string& total = "2") {
    return R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":{"cpu_pct":)" + cpu +
           R"(,"mem_used_mb":1,"mem_total_mb":)" + total + R"(,"disk_free_mb":3,"uptime_s":4},)" + nulls + "}";
}

// Walks the eight optional members one at a time with an explicit null, then the three required
// ones missing and null. Only `iot_api` keeps its null in the output; the others give the same
// text whether null or absent.
TEST(LauncherReport, PresenceAndNull) {
    // Duplicates are checked for known names only: two `zzz` members are skipped, two `iot_api`
    // members fail. `launcher_version` is free text, so an empty one passes here, while an empty
    // `wanted` deep in `media` is refused as a version. An empty `iot_api` is kept too, as a third
    // state apart from null and absent.
    const Case cases[] = {
        {report_min, report_min},
        {R"({"metrics":)" + metrics + R"(,"host":)" + host + R"(,"launcher_version":"1.0"})", report_min},
        {report_with(nulls), report_min},
        {report_with(every_null), report_back("iot_api", "null")},
        {report_with(R"("app":null)"), report_min},
        {report_with(R"("patch":null)"), report_min},
        // A launcher that says it has no IoT address stays apart from one that does not say.
        {report_with(R"("iot_api":null)"), report_back("iot_api", "null")},
        {report_with(R"("agent":null)"), report_min},
        {report_with(R"("launcher_update":null)"), report_min},
        {report_with(R"("agent_update":null)"), report_min},
        {report_with(R"("server":null)"), report_min},
        {report_with(R"("media":null)"), report_min},
        {R"({"host":)" + host + R"(,"metrics":)" + metrics + "}", "missing field `launcher_version`"},
        {R"({"launcher_version":"1.0","metrics":)" + metrics + "}", "missing field `host`"},
        {R"({"launcher_version":"1.0","host":)" + host + "}", "missing field `metrics`"},
        {R"({"launcher_version":null,"host":)" + host + R"(,"metrics":)" + metrics + "}",
         "invalid type: unit value, expected a string"},
        {R"({"launcher_version":"1.0","host":null,"metrics":)" + metrics + "}",
         "invalid type: unit value, expected struct HostInfo"},
        {R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":null})",
         "invalid type: unit value, expected struct HostMetrics"},
        // names are compared exactly: "Host" is an unknown member, so `host` is missing
        {R"({"launcher_version":"1.0","Host":)" + host + R"(,"metrics":)" + metrics + "}", "missing field `host`"},
        {report_with(R"("zzz":{"deep":[[1,{"x":null}]]},"zzz":1)"), report_min},
        {report_with(R"("host":)" + host), "duplicate field `host`"},
        {report_with(R"("iot_api":"a","iot_api":"a")"), "duplicate field `iot_api`"},
        {report_with(R"("iot_api":"")"), report_back("iot_api", R"("")")},
        {report_with(R"("iot_api":"https://iot.example/v1")"), report_back("iot_api", R"("https://iot.example/v1")")},
        {report_with(R"("iot_api":5)"), "invalid type: integer `5`, expected a string"},
        {R"({"launcher_version":"","host":)" + host + R"(,"metrics":)" + metrics + "}",
         R"({"launcher_version":"","host":)" + host + R"(,"metrics":)" + metrics + "," + nulls + "}"},
        {R"("1.0")", "invalid type: string \"1.0\", expected struct LauncherReport"},
        // a refusal anywhere inside fails the whole report
        {report_with(R"("patch":{"apply":{"version":"1.0"}})"), "missing field `phase`"},
        {report_with(R"("media":{"phase":"idle","wanted":""})"), version_refusal("")},
    };
    check_cases<LauncherReport>(cases);
}

// Looks at the decoded value itself, which has two layers: the outer one tells whether the
// launcher said anything, the inner one whether it has an address. The written text alone would
// not show which layer is empty.
TEST(LauncherReport, AMissingIotAddressIsNotTheLaunchersNone) {
    auto read = [](const std::string& text) { return hv::json::decode<LauncherReport>(text).value().iot_api; };
    // Comparing with `std::nullopt` tests the outer layer, so this holds only when the member was
    // absent.
    EXPECT_EQ(read(report_min), std::nullopt);
    // `std::in_place` is needed to build a filled outer value around an empty inner one. Passing
    // `std::nullopt` alone would make the outer value empty, which is the state of the line above.
    EXPECT_EQ(read(report_with(R"("iot_api":null)")), ReportedIotApi(std::in_place, std::nullopt));
    EXPECT_EQ(read(report_with(R"("iot_api":"https://iot")")), std::optional<std::string>("https://iot"));
}

// Runs the nested host and metrics through whole launcher reports instead of decoding them alone,
// so the expected text also shows that a nested failure surfaces unchanged.
TEST(LauncherReport, HostAndMetrics) {
    // `cpu_pct` is a 32-bit float. It accepts whole numbers, and 0.1 is written back as `0.1`, not
    // as its longer double expansion. 1e39 is beyond the float range: it decodes without failure
    // but is written as null, which this same member refuses on input. For the 64-bit counters,
    // 18446744073709551615 passes; one more no longer fits an integer, is read as floating point
    // and is quoted as `18446744073709552000.0`.
    const Case cases[] = {
        {R"({"launcher_version":"1.0","host":{"os":"w","hostname":"h","x":1},"metrics":)" + metrics + "}", report_min},
        {R"({"launcher_version":"1.0","host":{"hostname":"h"},"metrics":)" + metrics + "}", "missing field `os`"},
        {R"({"launcher_version":"1.0","host":{"hostname":null,"os":"w"},"metrics":)" + metrics + "}",
         "invalid type: unit value, expected a string"},
        {R"({"launcher_version":"1.0","host":["h","w"],"metrics":)" + metrics + "}", report_min},
        {R"({"launcher_version":"1.0","host":["h"],"metrics":)" + metrics + "}",
         "invalid length 1, expected struct HostInfo with 2 elements"},
        {metrics_with(R"("cpu_pct":12)"), metrics_back("12.0")},
        {metrics_with(R"("cpu_pct":0.1)"), metrics_back("0.1")},
        {metrics_with(R"("cpu_pct":-0.5)"), metrics_back("-0.5")},
        {metrics_with(R"("cpu_pct":1e39)"), metrics_back("null")},
        {metrics_with(R"("cpu_pct":null)"), "invalid type: unit value, expected f32"},
        {metrics_with(R"("cpu_pct":"12")"), "invalid type: string \"12\", expected f32"},
        {metrics_with(R"("cpu_pct":1,"zz":1)"), metrics_back("1.0")},
        {metrics_with(R"("cpu_pct":1,"mem_total_mb":5)"), "duplicate field `mem_total_mb`"},
        {R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":{"cpu_pct":1}})", "missing field `mem_used_mb`"},
        {R"({"launcher_version":"1.0","host":)" + host +
             R"(,"metrics":{"cpu_pct":1,"mem_used_mb":1,"mem_total_mb":18446744073709551615,"disk_free_mb":3,"uptime_s":4}})",
         metrics_back("1.0", "18446744073709551615")},
        {R"({"launcher_version":"1.0","host":)" + host +
             R"(,"metrics":{"cpu_pct":1,"mem_used_mb":1,"mem_total_mb":-1,"disk_free_mb":3,"uptime_s":4}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"launcher_version":"1.0","host":)" + host +
             R"(,"metrics":{"cpu_pct":1,"mem_used_mb":1,"mem_total_mb":1.5,"disk_free_mb":3,"uptime_s":4}})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"launcher_version":"1.0","host":)" + host +
             R"(,"metrics":{"cpu_pct":1,"mem_used_mb":1,"mem_total_mb":1e3,"disk_free_mb":3,"uptime_s":4}})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"launcher_version":"1.0","host":)" + host +
             R"(,"metrics":{"cpu_pct":1,"mem_used_mb":1,"mem_total_mb":18446744073709551616,"disk_free_mb":3,"uptime_s":4}})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":[1.5,1,2,3,4]})", report_min},
        {R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":[1.5,1,2,3]})",
         "invalid length 4, expected struct HostMetrics with 5 elements"},
        {R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":[1.5,1,2,3,4,5]})",
         "invalid length 6, expected 5 elements in sequence"},
        {R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":"m"})",
         "invalid type: string \"m\", expected struct HostMetrics"},
    };
    check_cases<LauncherReport>(cases);
}

// Covers the application's state, its optional version, a restart counter that defaults to 0 and
// an optional `problem`. These sit one level inside a report, so the expectations are built
// through `report_back`.
TEST(LauncherReport, AppReportAndState) {
    // `members` is the inside of the object without its braces. Rows that need an array or a bare
    // string for `app` bypass this helper and call `report_with` directly.
    auto app = [](std::string members) { return report_with(R"("app":{)" + members + "}"); };
    // `state` is quoted by the helper, while `version` and `restarts` are raw, so a version must
    // bring its own quotes. `problem` is not part of this form, since it is written only when it
    // holds a value.
    auto app_back = [](std::string state, std::string version = "null", std::string restarts = "0") {
        return report_back(
            "app", R"({"state":")" + state + R"(","version":)" + version + R"(,"restarts_24h":)" + restarts + "}");
    };
    // `version` and `problem` are both optional but are written differently: a missing version
    // becomes null, a missing or null problem leaves no member at all. `restarts_24h` may be
    // absent but not null. State names must match to the character, so ` running` with a leading
    // space is `unknown`, and in the map form an empty object counts as no payload but an empty
    // array does not. Arrays have four places, the last being `problem`.
    const Case cases[] = {
        {app(R"("state":"running","version":"7.1")"), app_back("running", R"("7.1")")},
        {app(R"("state":"starting")"), app_back("starting")},
        {app(R"("state":"crash_looping","restarts_24h":9)"), app_back("crash_looping", "null", "9")},
        {app(R"("state":"not_installed","version":null)"), app_back("not_installed")},
        {app(R"("state":"running","version":"")"), app_back("running", R"("")")},
        {app(R"("state":"running","restarts_24h":4294967295)"), app_back("running", "null", "4294967295")},
        {app(R"("state":"running","restarts_24h":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {app(R"("state":"running","restarts_24h":-1)"), "invalid value: integer `-1`, expected u32"},
        {app(R"("state":"running","restarts_24h":3.0)"), "invalid type: floating point `3.0`, expected u32"},
        {app(R"("state":"running","restarts_24h":null)"), "invalid type: unit value, expected u32"},
        {app(R"("version":"7.1")"), "missing field `state`"},
        {app(R"("state":null)"), "invalid type: unit value, expected string or map"},
        {app(R"("state":"Running")"), app_back("unknown")},
        {app(R"("state":"unknown")"), app_back("unknown")},
        {app(R"("state":" running")"), app_back("unknown")},
        {app(R"("state":{"running":null})"), app_back("running")},
        {app(R"("state":{"running":{}})"), app_back("running")},
        {app(R"("state":{"running":null,"starting":null})"), "invalid value: map, expected map with a single key"},
        {app(R"("state":{})"), "invalid value: map, expected map with a single key"},
        {app(R"("state":{"running":[]})"), "invalid type: sequence, expected unit"},
        {app(R"("state":1)"), "invalid type: integer `1`, expected string or map"},
        {app(R"("state":["running"])"), "invalid type: sequence, expected string or map"},
        {app(R"("state":"running","pid":12,"State":"x")"), app_back("running")},
        {report_with(R"("app":["running"])"), app_back("running")},
        {report_with(R"("app":["running","7.1",2])"), app_back("running", R"("7.1")", "2")},
        {report_with(R"("app":[])"), "invalid length 0, expected struct AppReport with 4 elements"},
        {report_with(R"("app":["running",null,0,null,0])"), "invalid length 5, expected 4 elements in sequence"},
        // Why the application does not run, where the launcher knows; left out when it does not.
        {app(R"("state":"not_installed","problem":"키오스크 앱 실행 파일이 없다: C:\\k\\hv-kiosk.exe")"),
         report_back(
             "app",
             R"({"state":"not_installed","version":null,"restarts_24h":0,"problem":"키오스크 앱 실행 파일이 없다: C:\\k\\hv-kiosk.exe"})")},
        {app(R"("state":"running","problem":null)"), app_back("running")},
        {app(R"("state":"running","problem":5)"), "invalid type: integer `5`, expected a string"},
        {report_with(R"("app":"running")"), "invalid type: string \"running\", expected struct AppReport"},
    };
    check_cases<LauncherReport>(cases);
}

// Positions follow the canonical order: version, host, metrics, app, patch, `iot_api`, then the
// rest. Length matters for meaning as well as validity, because an array that stops before the
// sixth place has not said anything about the IoT address.
TEST(LauncherReport, ArrayForm) {
    // The first two rows show this: three elements give the minimal report, while eleven with
    // trailing nulls give one that carries `"iot_api":null`. In the third row the array ends at
    // the address, so the five members after it take their defaults. Fewer than three elements or
    // more than eleven are refused.
    const Case cases[] = {
        {"[\"1.0\"," + host + "," + metrics + "]", report_min},
        {"[\"1.0\"," + host + "," + metrics + ",null,null,null,null,null,null,null,null]",
         report_back("iot_api", "null")},
        {"[\"1.0\"," + host + "," + metrics + R"(,{"state":"running"},null,"https://i"])",
         R"({"launcher_version":"1.0","host":)" + host + R"(,"metrics":)" + metrics +
             R"(,"app":{"state":"running","version":null,"restarts_24h":0},"patch":null,"iot_api":"https://i","agent":null,"launcher_update":null,"agent_update":null,"server":null,"media":null})"},
        {"[\"1.0\"," + host + "]", "invalid length 2, expected struct LauncherReport with 11 elements"},
        {"[\"1.0\"]", "invalid length 1, expected struct LauncherReport with 11 elements"},
        {"[]", "invalid length 0, expected struct LauncherReport with 11 elements"},
        {"[\"1.0\"," + host + "," + metrics + ",null,null,null,null,null,null,null,null,null]",
         "invalid length 12, expected 11 elements in sequence"},
    };
    check_cases<LauncherReport>(cases);
}

// Every part of a report filled, members shuffled, nested tags last, unknown members and a
// phase name from a newer kiosk.
const std::string report_frame = R"({
  "media": {"follows_target": true, "problem": null, "phase": "synced", "wanted": "m-2", "current": "m-2",
            "done_bytes": 10, "total_bytes": 10, "done_files": 1, "total_files": 1, "started_at": 5, "extra": 1},
  "server": {"last": {"at": 8, "detail": "ok", "result": "moved", "issued_at": 6, "releases": null, "server": "wss://b"},
             "trial": null, "moved": 8, "releases": "https://r", "server": "wss://b", "kiosk": "KSK-00000000"},
  "agent_update": {"phase": "warming", "version": "a-2", "started_at": 3},
  "launcher_update": {"detail": null, "phase": "handed", "started_at": 2, "version": "l-2"},
  "agent": {"drift": [{"count": 2, "setting": "power"}], "launcher": {"running": {"slot": {"version": "l-1", "kind": "release"},
            "role": "current"}, "current": {"version": "l-1", "kind": "release"}},
            "console_return": {"attempt": 1, "session": 2, "at": 4}, "role": "bundled",
            "agent_version": "a-1", "future": [1, 2], "state": "answered"},
  "iot_api": "https://iot",
  "patch": {"apply": {"phase": "applied", "version": "2026.11.09-1"}, "previous": {"kind": "bundled"},
            "current": {"version": "2026.11.09-1", "kind": "release"}, "target": "2026.11.09-1"},
  "app": {"restarts_24h": 1, "version": "2026.11.09-1", "state": "running", "pid": 42},
  "metrics": {"uptime_s": 4, "disk_free_mb": 3, "mem_total_mb": 2, "mem_used_mb": 1, "cpu_pct": 12},
  "host": {"os": "Windows 11", "hostname": "KIOSK-01", "domain": "x"},
  "launcher_version": "0.9.1",
  "seen_by": "proxy"
})";

// The one correct rendering of `report_frame`. Unknown members such as `pid`, `domain`, `extra`
// and `seen_by` are gone, omitted optional members appear as null, the load `12` has become
// `12.0`, and the unrecognised phase `warming` has become `unknown`. Adding a member to a report
// type that is written by default changes this text.
const std::string report_canonical =
    R"({"launcher_version":"0.9.1","host":{"hostname":"KIOSK-01","os":"Windows 11"},)"
    R"("metrics":{"cpu_pct":12.0,"mem_used_mb":1,"mem_total_mb":2,"disk_free_mb":3,"uptime_s":4},)"
    R"("app":{"state":"running","version":"2026.11.09-1","restarts_24h":1},)"
    R"("patch":{"target":"2026.11.09-1","staged":null,"problem":null,"current":{"kind":"release","version":"2026.11.09-1"},"previous":{"kind":"bundled"},"apply":{"version":"2026.11.09-1","phase":"applied","detail":null}},)"
    R"("iot_api":"https://iot",)"
    R"("agent":{"state":"answered","agent_version":"a-1","release":null,"role":"bundled","note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[{"setting":"power","count":2}],"untrusted":null,)"
    R"("launcher":{"current":{"kind":"release","version":"l-1"},"previous":null,"trial":null,"last_trial":null,"refused":null,"staging":null,"running":{"role":"current","slot":{"kind":"release","version":"l-1"},"note":null}},)"
    R"("agent_staging":null,"agent_refused":null,"console_return":{"at":4,"session":2,"attempt":1,"error":null}},)"
    R"("launcher_update":{"version":"l-2","started_at":2,"phase":"handed","detail":null},)"
    R"("agent_update":{"version":"a-2","started_at":3,"phase":"unknown","detail":null},)"
    R"("server":{"server":"wss://b","releases":"https://r","moved":8,"trial":null,"last":{"server":"wss://b","releases":null,"issued_at":6,"result":"moved","detail":"ok","at":8}},)"
    R"("media":{"current":"m-2","wanted":"m-2","phase":"synced","started_at":5,"done_bytes":10,"total_bytes":10,"done_files":1,"total_files":1,"problem":null,"follows_target":true}})";

// Reads straight from text with `decode`, where the tables go through a parsed tree, so this also
// exercises the other entry point on a report with all its sections present.
TEST(LauncherReport, CanonicalRoundTrip) {
    auto first = hv::json::decode<LauncherReport>(report_frame);
    // Must be fatal: the lines below dereference the result, and that is valid only after a
    // successful decode.
    ASSERT_TRUE(first) << first.error().text();
    const std::string written = hv::json::encode(*first);
    EXPECT_EQ(written, report_canonical);
    auto second = hv::json::decode<LauncherReport>(written);
    ASSERT_TRUE(second) << second.error().text();
    // Value equality catches a loss that two equal texts could hide. It holds despite the
    // unrecognised phase, because that name is reduced to `unknown` in the first read, before
    // anything is compared.
    EXPECT_EQ(*second, *first);
    // The canonical text is a fixed point: once written, reading and writing it again changes
    // nothing. Text comparison of reports depends on this.
    EXPECT_EQ(hv::json::encode(*second), written);
}

// Checks that wrapping the report in a device message alters nothing in it. `kind`, which selects
// the message type, is deliberately last, so `report` and `seq` arrive before the decoder can know
// what they belong to.
TEST(LauncherReport, CanonicalRoundTripInsideAFrame) {
    const std::string frame = R"({"seq":3,"report":)" + report_frame + R"(,"x":1,"kind":"report"})";
    auto up = decode_device_up(frame);
    ASSERT_TRUE(up) << up.error().text();
    // A reference into `up`, valid as long as `up` is neither moved from nor reassigned. If the
    // decoder had chosen another message type, `std::get` would throw and end the test.
    const auto& message = std::get<DeviceUpReport>(*up);
    // The report member can be empty in a message that decoded, so it is tested before being
    // dereferenced.
    ASSERT_TRUE(message.report);
    EXPECT_EQ(hv::json::encode(*message.report), report_canonical);
    // `kind` and `seq` move to the front and the unknown `x` is dropped, so the frame follows the
    // same canonical rules as the report inside it.
    EXPECT_EQ(hv::json::encode(*up), R"({"kind":"report","seq":3,"report":)" + report_canonical + "}");
    auto again = decode_device_up(hv::json::encode(*up));
    ASSERT_TRUE(again) << again.error().text();
    // Compares encodings instead of values. Combined with the exact text checked above, this shows
    // that the whole frame is stable after one pass.
    EXPECT_EQ(hv::json::encode(*again), hv::json::encode(*up));
}

// The bad version sits four levels down: report, agent, launcher, last trial. The frame is
// rejected as a whole rather than delivered with that part left out, and the error text is the
// same as for the record decoded alone, with no path added.
TEST(LauncherReport, RefusalDeepInsideFailsTheWholeFrame) {
    const std::string frame =
        R"({"kind":"report","seq":1,"report":)" +
        report_with(
            R"("agent":{"state":"answered","agent_version":"a","launcher":{"last_trial":{"version":"","result":"reverted","at":1}}})") +
        "}";
    auto up = decode_device_up(frame);
    // Fatal because `error()` on the next line is meaningful only for a failed decode.
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().text(), version_refusal(""));
}

// Decoding accepts a load too large for a float, so `report_is_finite` is a separate step for a
// caller who needs the report to survive being written and read again.
TEST(LauncherReport, FiniteCheck) {
    // The text is kept as a string so that it reaches the decoder exactly as typed. The boundary
    // lies between 3.4028234e38, which still fits a 32-bit float, and 3.5e38, which rounds to
    // infinity; `-1e39` shows that the negative side is checked as well.
    struct FiniteCase {
        std::string cpu;
        bool finite;
    } cases[] = {
        {"12", true},    {"0", true},      {"-1.5", true},    {"3.4028234e38", true},
        {"1e39", false}, {"-1e39", false}, {"3.5e38", false},
    };
    for (const auto& c : cases) {
        auto r = hv::json::decode<LauncherReport>(metrics_with(R"("cpu_pct":)" + c.cpu));
        // Success is required even for the non-finite rows: the overflow shows up in the value,
        // not as a decode error.
        ASSERT_TRUE(r) << c.cpu << ": " << r.error().text();
        EXPECT_EQ(report_is_finite(*r), c.finite) << c.cpu;
    }
    auto r = hv::json::decode<LauncherReport>(report_frame);
    ASSERT_TRUE(r);
    EXPECT_TRUE(report_is_finite(*r));
    // JSON has no spelling for NaN, so this case cannot come from text and is set by hand on a
    // report that was finite a moment before.
    r->metrics.cpu_pct = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(report_is_finite(*r));
    // what a non-finite value would become: null, which no reader takes back
    const std::string written = hv::json::encode(*r);
    // Searches for the member alone, since the rest of the report's text is already pinned
    // elsewhere.
    EXPECT_NE(written.find(R"("cpu_pct":null)"), std::string::npos);
    // Closes the argument for the check: the encoder produces text without complaint, but reading
    // it back fails on `cpu_pct`, so the whole report would be lost to its receiver over one
    // number.
    EXPECT_EQ(hv::json::decode<LauncherReport>(written).error().text(), "invalid type: unit value, expected f32");
}

}  // namespace
}  // namespace hv::proto
