#include "hv/proto/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "hv/proto/agent_status.hpp"

namespace hv::proto {
namespace {

// A value inside a message: read from the buffered value, so nested tags may be integers.
// Gives the canonical text the server would write back, or the failure text.
template <class T>
std::string back(std::string_view text) {
    auto doc = hv::json::parse(text);
    if (!doc) return doc.error().text();
    auto r = hv::json::decode_value<T>(doc->root);
    if (!r) return r.error().text();
    return hv::json::encode(*r);
}

struct Case {
    std::string input;
    std::string expected;  // the canonical text written back, or the failure text
};

template <class T>
void check_cases(std::span<const Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(back<T>(c.input), c.expected) << c.input;
}

std::string version_refusal(std::string_view text) {
    return "릴리스 버전 형식이 아니다: \"" + std::string(text) +
           "\" (영문·숫자·`.`·`-`·`_`, 영문이나 숫자로 시작, 40자까지. 예: 2026.11.09-1)";
}

const std::string v40(40, 'a');
const std::string v41(41, 'a');

// ---- server move ----------------------------------------------------------------------------

const std::string server_only = R"({"server":"s","releases":null,"moved":null,"trial":null,"last":null})";

TEST(ServerReport, PresenceNullAndIntegers) {
    const Case cases[] = {
        {R"({"server":"s"})", server_only},
        {R"({"server":"s","releases":null,"moved":null,"trial":null,"last":null})", server_only},
        {R"({"last":null,"server":"s","kiosk":"KSK-00000000"})", server_only},
        {R"({"server":"s","releases":""})",
         R"({"server":"s","releases":"","moved":null,"trial":null,"last":null})"},
        {R"({"server":"s","moved":0})",
         R"({"server":"s","releases":null,"moved":0,"trial":null,"last":null})"},
        {R"({"server":"s","moved":-5})",
         R"({"server":"s","releases":null,"moved":-5,"trial":null,"last":null})"},
        {R"({"server":"s","moved":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"server":"s","moved":"5"})", "invalid type: string \"5\", expected i64"},
        {R"({"server":"s","moved":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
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
        {R"(["s","r",7,null,null])",
         R"({"server":"s","releases":"r","moved":7,"trial":null,"last":null})"},
        {R"([])", "invalid length 0, expected struct ServerReport with 5 elements"},
        {R"(["s",null,null,null,null,null])", "invalid length 6, expected 5 elements in sequence"},
    };
    check_cases<ServerReport>(cases);
}

TEST(ServerReport, MoveTrialAndOutcome) {
    const std::string trial = R"({"server":"n","issued_at":1,"started_at":2,"deadline":3})";
    const std::string trial_back =
        R"({"server":"n","releases":null,"issued_at":1,"started_at":2,"deadline":3,"progress":null})";
    const Case trials[] = {
        {trial, trial_back},
        {R"({"deadline":3,"progress":null,"started_at":2,"issued_at":1,"server":"n"})", trial_back},
        {R"({"server":"n","issued_at":1,"started_at":2})", "missing field `deadline`"},
        {R"({"server":"n","issued_at":1,"started_at":2,"deadline":null})",
         "invalid type: unit value, expected i64"},
        {R"({"server":"n","issued_at":1e3,"started_at":2,"deadline":3})",
         "invalid type: floating point `1000.0`, expected i64"},
        {R"(["n",null,1,2,3])", trial_back},
        {R"(["n","r",1,2,3,"p"])",
         R"({"server":"n","releases":"r","issued_at":1,"started_at":2,"deadline":3,"progress":"p"})"},
        {R"(["n",null,1,2])", "invalid length 4, expected struct MoveTrial with 6 elements"},
        {R"(5)", "invalid type: integer `5`, expected struct MoveTrial"},
    };
    check_cases<MoveTrial>(trials);

    auto outcome = [](std::string result) {
        return R"({"server":"n","issued_at":1,"result":)" + result + R"(,"at":9})";
    };
    auto outcome_back = [](std::string result) {
        return R"({"server":"n","releases":null,"issued_at":1,"result":")" + result +
               R"(","detail":null,"at":9})";
    };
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

TEST(Progress, ApplyReport) {
    auto back_of = [](std::string phase, std::string detail = "null") {
        return R"({"version":"1.0","phase":")" + phase + R"(","detail":)" + detail + "}";
    };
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

TEST(Progress, LauncherUpdate) {
    auto back_of = [](std::string phase, std::string started = "null") {
        return R"({"version":"2.0","started_at":)" + started + R"(,"phase":")" + phase +
               R"(","detail":null})";
    };
    const Case cases[] = {
        {R"({"version":"2.0","phase":"handed"})", back_of("handed")},
        {R"({"version":"2.0","phase":"fetching","started_at":-1})", back_of("fetching", "-1")},
        {R"({"version":"2.0","phase":"handing","started_at":null})", back_of("handing")},
        {R"({"version":"2.0","phase":"failed"})", back_of("failed")},
        {R"({"version":"2.0","phase":"unsupported"})", back_of("unsupported")},
        {R"({"version":"2.0","phase":"Failed"})", back_of("unknown")},
        {R"({"version":"2.0","phase":"checking"})", back_of("unknown")},
        {R"({"version":"2.0","phase":"handed","started_at":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"phase":"handed"})", "missing field `version`"},
        {R"({"version":"2.0"})", "missing field `phase`"},
        {R"({"version":"2.0","phase":null})", "invalid type: unit value, expected string or map"},
        {R"({"version":"-2","phase":"handed"})", version_refusal("-2")},
        {R"(["2.0",null,"handed"])", back_of("handed")},
        {R"(["2.0",null,"handed","d"])",
         R"({"version":"2.0","started_at":null,"phase":"handed","detail":"d"})"},
        // the count names the first missing required member, `phase`
        {R"(["2.0"])", "invalid length 2, expected struct LauncherUpdate with 4 elements"},
        {R"(["2.0",null])", "invalid length 2, expected struct LauncherUpdate with 4 elements"},
        {R"(["2.0",null,"handed",null,null])", "invalid length 5, expected 4 elements in sequence"},
        {R"(true)", "invalid type: boolean `true`, expected struct LauncherUpdate"},
    };
    check_cases<LauncherUpdate>(cases);
}

TEST(Progress, MediaSync) {
    auto back_of = [](std::string phase) {
        return R"({"current":null,"wanted":null,"phase":")" + phase +
               R"(","started_at":null,"done_bytes":0,"total_bytes":0,"done_files":0,"total_files":0,"problem":null,"follows_target":false})";
    };
    auto with = [](std::string member) { return R"({"phase":"fetching",)" + member + "}"; };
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
        {with(R"("started_at":-1,"done_bytes":4294967296,"done_files":4294967295,"total_bytes":18446744073709551615,"total_files":2,"problem":"p","follows_target":true,"current":"m1","wanted":"m2")"),
         R"({"current":"m1","wanted":"m2","phase":"fetching","started_at":-1,"done_bytes":4294967296,"total_bytes":18446744073709551615,"done_files":4294967295,"total_files":2,"problem":"p","follows_target":true})"},
        {R"([null,null,"idle"])", back_of("idle")},
        {R"([])", "invalid length 2, expected struct MediaSync with 10 elements"},
        {R"([null,null])", "invalid length 2, expected struct MediaSync with 10 elements"},
        {R"([null,null,"idle",null,0,0,0,0,null,false,0])", "invalid length 11, expected 10 elements in sequence"},
        {R"("idle")", "invalid type: string \"idle\", expected struct MediaSync"},
    };
    check_cases<MediaSync>(cases);
}

TEST(Progress, PatchReport) {
    const std::string empty =
        R"({"target":null,"staged":null,"problem":null,"current":null,"previous":null,"apply":null})";
    auto current = [](std::string slot) {
        return R"({"target":null,"staged":null,"problem":null,"current":)" + slot +
               R"(,"previous":null,"apply":null})";
    };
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
std::string answered(std::string member) {
    return R"({"state":"answered","agent_version":"a",)" + member + "}";
}

// The written form of the minimal answer with one member holding `written`.
std::string answered_with(const std::string& key, const std::string& written) {
    std::string out = answered_min;
    const std::string from = "\"" + key + "\":" + (key == "drift" ? "[]" : "null");
    out.replace(out.find(from), from.size(), "\"" + key + "\":" + written);
    return out;
}

TEST(AgentReport, StatesAndTags) {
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

TEST(AgentReport, StatusMembers) {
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

TEST(AgentReport, LauncherSeat) {
    const std::string seat_empty =
        R"({"current":{"kind":"bundled"},"previous":null,"trial":null,"last_trial":null,"refused":null,"staging":null,"running":null})";
    const Case cases[] = {
        {R"({})", seat_empty},
        {R"([])", seat_empty},
        {R"({"current":null})", "invalid type: unit value, expected internally tagged enum AppSlot"},
        {R"({"current":{"kind":"release","version":"3.0"},"previous":{"kind":"bundled"},"trial":"3.1","staging":"3.2"})",
         R"({"current":{"kind":"release","version":"3.0"},"previous":{"kind":"bundled"},"trial":"3.1","last_trial":null,"refused":null,"staging":"3.2","running":null})"},
        {R"([{"kind":"bundled"},null,"3.1"])",
         R"({"current":{"kind":"bundled"},"previous":null,"trial":"3.1","last_trial":null,"refused":null,"staging":null,"running":null})"},
        {R"([null])", "invalid type: unit value, expected internally tagged enum AppSlot"},
        {R"([{"kind":"bundled"},null,null,null,null,null,null,null])", "invalid length 8, expected 7 elements in sequence"},
        {R"({"staging":""})", version_refusal("")},
        {R"({"last_trial":{"version":"","result":"confirmed","at":1}})", version_refusal("")},
        {R"("x")", "invalid type: string \"x\", expected struct LauncherSeat"},
    };
    check_cases<LauncherSeat>(cases);

    // a refused version deep in the seat fails the whole agent report
    EXPECT_EQ(back<AgentReport>(answered(R"("launcher":{"last_trial":{"version":"","result":"reverted","at":1}})")),
              version_refusal(""));
    EXPECT_EQ(back<AgentReport>(answered(R"("launcher":[])")),
              R"({"state":"answered","agent_version":"a","release":null,"role":null,"note":null,"trial":null,"last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,"launcher":)" +
                  seat_empty +
                  R"(,"agent_staging":null,"agent_refused":null,"console_return":null})");
}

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

TEST(AgentReport, TrialsDriftAndConsole) {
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

    const Case refusals[] = {
        {R"({"version":"1.0","detail":"d","at":2,"x":null})", R"({"version":"1.0","detail":"d","at":2})"},
        {R"({"version":"1.0","detail":null,"at":2})", "invalid type: unit value, expected a string"},
        {R"({"version":"1.0","at":2})", "missing field `detail`"},
        {R"({"version":")" + v41 + R"(","detail":"d","at":2})", version_refusal(v41)},
        {R"(["1.0","d"])", "invalid length 2, expected struct TrialRefusal with 3 elements"},
        {R"(["1.0","d",2])", R"({"version":"1.0","detail":"d","at":2})"},
    };
    check_cases<TrialRefusal>(refusals);

    const Case drifts[] = {
        {R"({"setting":"s","count":0})", R"({"setting":"s","count":0})"},
        {R"({"count":1})", "missing field `setting`"},
        {R"(["s"])", "invalid length 1, expected struct Drift with 2 elements"},
    };
    check_cases<Drift>(drifts);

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

}  // namespace
}  // namespace hv::proto
