// The device list, device control and the weather against the HTTP stub with the login
// granted: the exact request bodies, the items passed on unchanged, the tables kept from them,
// control's checks and texts, and the pages' commands with their log lines and the
// read-failure tracker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/json/writer.hpp"
#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/iot/devices.hpp"
#include "hv/kiosk/iot/operations.hpp"
#include "hv/kiosk/iot/weather_fetch.hpp"
#include "hv/kiosk/read_failures.hpp"
#include "hv/testing/log_capture.hpp"
#include "iot_devices_support.hpp"

namespace hv::kiosk::iot {
namespace {

using hv::testing::HttpStub;
using namespace testing;

// Used where a result has to match a literal byte for byte, so 1.50 must not come back as 1.5.
std::string written(const hv::json::Value& v) {
    hv::json::Writer w;
    hv::json::write_value(w, v);
    return w.take();
}

// Builds the expected body in the order query, variables. The query goes through string() and gets
// its line breaks escaped; the variables go through raw() untouched, so a test can tell 127.0 from
// 127 in what was sent.
std::string graphql_body(std::string_view query, std::string_view variables) {
    hv::json::Writer w;
    w.begin_object();
    w.key("query");
    w.string(query);
    w.key("variables");
    w.raw(variables);
    w.end_object();
    return w.take();
}

// Items as a service might send them: unknown members, a Korean name, bad ids, a repeated id,
// another place, no kind.
const std::string items_json =
    R"([{"id":"L1","name":"거실 조명","serial":"S-1","type":"ZIGBEE","protocol":null,"kind":"LIGHT","features":["onOff"],)"
    R"("attributes":{"brightness":[0,100]},"accountId":"a1","placeId":"P1","addonHostId":null,"state":{"on":true},)"
    R"("latestMetric":null,"issueStatus":"OK","extra":1.50},)"
    R"({"id":"PC1","name":"관리 PC","kind":"PC","placeId":"P1"},)"
    R"({"id":"D1","kind":"DOOR_LOCK","placeId":"P1"},)"
    R"({"name":"아이디 없음","kind":"LIGHT","placeId":"P1"},)"
    R"({"id":7,"kind":"LIGHT","placeId":"P1"},)"
    R"({"id":"N1","name":"종류 없음","placeId":"P1"},)"
    R"({"id":"X1","name":"다른 곳","kind":"SWITCH","placeId":"P2"},)"
    R"({"id":"Y1","name":"숫자 장소","kind":"SWITCH","placeId":1},)"
    R"({"id":"T1","name":"텔레비전","kind":"TV","placeId":"P1"},)"
    R"({"id":"l1","kind":"light","placeId":"P1"},)"
    R"({"id":"L1","name":"거실 조명 2","kind":"MOOD_LIGHT","placeId":"P1","attributes":{"v":2}}])";

// Every test starts with the list scripted but not read. Control looks devices up in
// login->known_devices, which list() fills, so a test that expects a command to be sent has to
// call list() first.
struct Devices : IotService {
    Devices() { list_answer(items_json); }
    void list_answer(std::string_view items) {
        // fmt reads doubled braces as single ones and the lone pair as the argument: items of []
        // give {"deviceList":{"items":[]}}.
        stub.script(std::string(graphql_path), data_answer(fmt::format(R"({{"deviceList":{{"items":{}}}}})", items)));
    }
    Result<hv::json::OwnedValue> list() { return loop.run(iot_device_list(*login, "P1")); }
    // args lives in this frame, and loop.run returns after the coroutine has finished, so the
    // value outlasts the call that uses it.
    Result<hv::json::OwnedValue> control(std::string_view device, std::string_view args_json) {
        auto args = hv::json::OwnedValue::parse(args_json);
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not
        // compile in a function that returns a result.
        EXPECT_TRUE(args) << args_json;
        return loop.run(iot_device_control(*login, device, *args));
    }
    // List and control share one path, so this takes the place of the list answer. A later list()
    // gets the control result unless list_answer is called again.
    void control_answer(std::string_view result) {
        stub.script(std::string(graphql_path), data_answer(fmt::format(R"({{"cmdDeviceControl":{}}})", result)));
    }
    CommandReply command(std::string name, std::string args) {
        // Built once and shared by the tests of this process; what differs between tests comes in
        // through shared.
        static const CommandTable table = kiosk_commands();
        return loop.run(table.run(shared, std::move(name), std::move(args)));
    }
    std::string command_error(std::string name, std::string args) {
        auto r = command(std::move(name), std::move(args));
        // The streamed *r is evaluated just when the expectation fails, which is when r holds a
        // value.
        EXPECT_FALSE(r) << *r;
        // A command that succeeds against expectation gives a marker text, so error() is not read
        // from a result that has none.
        return r ? std::string("(succeeded)") : r.error().text();
    }
};

TEST_F(Devices, TheListIsTheExactQueryAndItsItemsComeBackUnchanged) {
    auto items = list();
    ASSERT_TRUE(items) << items.error().text();
    // The list is not filtered or repaired on its way through: the repeated L1, the item without
    // an id and the one from P2 all come back.
    EXPECT_EQ(written(*items), items_json);
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].body, graphql_body(device_list_query, R"({"search":{"placeId":{"eq":"P1"}}})"));
    EXPECT_EQ(device_list_query.size(), 240u);
}

TEST_F(Devices, KnownDevicesHoldTheTextIdsWithTheLaterItemWinning) {
    ASSERT_TRUE(list());
    // Eleven items become eight entries: the missing id and the numeric 7 are dropped, and the
    // second L1 replaces the first. The place is not looked at, so X1 from P2 is in the table, and
    // a missing kind is kept as an empty text.
    const std::unordered_map<std::string, std::string> expected = {
        {"L1", "MOOD_LIGHT"}, {"PC1", "PC"},    {"D1", "DOOR_LOCK"}, {"N1", ""},
        {"X1", "SWITCH"},     {"Y1", "SWITCH"}, {"T1", "TV"},        {"l1", "light"},
    };
    EXPECT_EQ(*login->known_devices.lock(), expected);
    EXPECT_EQ(known_device_kind(*login, "PC1"), "PC");
    // A numeric id is not turned into text, and the lookup below minds the case of letters.
    EXPECT_EQ(known_device_kind(*login, "7"), std::nullopt);
    EXPECT_EQ(known_device_kind(*login, "pc1"), std::nullopt);

    // A new read replaces the whole table; a failed one leaves it.
    list_answer(R"([{"id":"Z1","kind":"BLIND"}])");
    ASSERT_TRUE(list());
    EXPECT_EQ(*login->known_devices.lock(), (std::unordered_map<std::string, std::string>{{"Z1", "BLIND"}}));
    // Items that are null, absent or an object, and a missing deviceList, are all read as an
    // answer without a list. None of them may touch the table.
    for (const char* body : {R"({"data":{"deviceList":{"items":null}}})", R"({"data":{"deviceList":{}}})",
                             R"({"data":{"deviceList":{"items":{"id":"A"}}}})", R"({"data":{}})"}) {
        stub.script(std::string(graphql_path), json_answer(200, body));
        auto r = list();
        EXPECT_EQ(error_of(std::move(r)), "iot-api 의 답에 기기 목록이 없다") << body;
    }
    stub.script(std::string(graphql_path), json_answer(200, R"({"errors":[{"message":"boom"}]})"));
    EXPECT_EQ(error_of(list()), "iot-api 가 요청을 처리하지 못했다: boom");
    // Five failed reads later the table still holds Z1 alone, so devices stay controllable while
    // the service is down.
    EXPECT_EQ(*login->known_devices.lock(), (std::unordered_map<std::string, std::string>{{"Z1", "BLIND"}}));

    list_answer("[]");
    ASSERT_TRUE(list());
    // An empty array is a successful read, unlike a missing one, and clears the table; Z1 is then
    // unknown to control.
    EXPECT_TRUE(login->known_devices.lock()->empty());
    EXPECT_EQ(error_of(control("Z1", "{}")), "목록에 없는 기기다");
}

TEST_F(Devices, PlaceDevicesTakeOnlyThePlacesItemsWithTextIds) {
    auto items = hv::json::OwnedValue::parse(items_json);
    ASSERT_TRUE(items);
    // Unlike the known devices, this table filters by place: X1 is in P2 and the placeId of Y1 is
    // the number 1, so both drop out.
    const auto table = place_devices(*items, "P1");
    std::vector<std::string> ids;
    for (const auto& [id, device] : table) ids.push_back(id);
    // Sorting takes the table's own order out of the comparison. In byte order capitals come
    // first, which puts l1 last.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"D1", "L1", "N1", "PC1", "T1", "l1"}));
    EXPECT_EQ(table.at("L1").name, "거실 조명 2");
    EXPECT_EQ(table.at("L1").kind, "MOOD_LIGHT");
    // The later L1 replaces the earlier one whole: the brightness range of the first is gone, not
    // merged in.
    EXPECT_EQ(written(table.at("L1").attributes), R"({"v":2})");
    EXPECT_EQ(table.at("D1").name, "");
    // A member the item lacks reads as null here and as an empty text for the name and the kind.
    EXPECT_TRUE(table.at("D1").attributes.is_null());
    EXPECT_EQ(table.at("N1").kind, "");
    EXPECT_TRUE(place_devices(*items, "p1").empty());
}

// The table is empty until a list has been read, so even a real id is refused without a request.
TEST_F(Devices, ControlBeforeAnyListReadSendsNothing) {
    EXPECT_EQ(error_of(control("L1", "{}")), "목록에 없는 기기다");
    EXPECT_EQ(stub.requests().size(), 0u);
}

TEST_F(Devices, ControlChecksTheKindAndTheArgumentsBeforeSending) {
    ASSERT_TRUE(list());
    // Drops the list request, so that the zero at the end speaks for control alone.
    stub.clear_requests();
    struct Case {
        const char* device;
        const char* args;
        const char* error;
    };
    // The checks are told apart by their texts: an id not in the table, then a kind that cannot be
    // controlled, then arguments that are no JSON object. L1 gets as far as the last because its
    // kept kind is MOOD_LIGHT; N1 has an empty kind, hence the empty brackets.
    const Case cases[] = {
        {"nope", "{}", "목록에 없는 기기다"},
        {"N1", "{}", "제어할 수 없는 종류의 기기다()"},
        {"T1", "{}", "제어할 수 없는 종류의 기기다(TV)"},
        {"l1", "{}", "제어할 수 없는 종류의 기기다(light)"},
        {"L1", "[]", "제어 인자가 올바르지 않다"},
        {"L1", R"("on")", "제어 인자가 올바르지 않다"},
        {"L1", "null", "제어 인자가 올바르지 않다"},
        {"L1", "true", "제어 인자가 올바르지 않다"},
        {"L1", "1", "제어 인자가 올바르지 않다"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(control(c.device, c.args)), c.error) << c.device << " " << c.args;
    EXPECT_EQ(stub.requests().size(), 0u);
}

TEST_F(Devices, ControlSendsTheMutationAndReadsTheStatus) {
    ASSERT_TRUE(list());
    stub.clear_requests();
    control_answer(R"({"status":200,"code":"OK","data":{"on":false}})");
    // The 1.0 has to reach the service as 1.0: the arguments are passed on with their numbers as
    // written.
    auto r = control("L1", R"({"onOff":{"on":false},"level":1.0})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(written(*r), R"({"on":false})");
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].body,
              graphql_body(device_control_mutation, R"({"deviceId":"L1","args":{"onOff":{"on":false},"level":1.0}})"));

    struct Case {
        const char* answer;
        const char* error;  // null: succeeds with `data`
        const char* data;
    };
    // A status from 200 to 399 succeeds, with 199 and 400 refused on either side. A status that is
    // no plain 64-bit integer counts as 0 and is refused: 200.0, 2e2, the text "200", and
    // 9223372036854775808, which is 2^63 and one too many for the signed type. A code that is no
    // text is shown as empty.
    const Case cases[] = {
        {R"({"status":200})", nullptr, "null"},
        {R"({"status":399,"data":[1]})", nullptr, "[1]"},
        {R"({"status":200,"data":null})", nullptr, "null"},
        {R"({"status":400,"code":"BAD"})", "기기가 명령을 받지 않았다(400 BAD)", nullptr},
        {R"({"status":199,"code":"EARLY"})", "기기가 명령을 받지 않았다(199 EARLY)", nullptr},
        {R"({"status":200.0,"code":"OK"})", "기기가 명령을 받지 않았다(0 OK)", nullptr},
        {R"({"status":"200","code":"OK"})", "기기가 명령을 받지 않았다(0 OK)", nullptr},
        {R"({"status":2e2})", "기기가 명령을 받지 않았다(0 )", nullptr},
        {R"({"status":9223372036854775808})", "기기가 명령을 받지 않았다(0 )", nullptr},
        {R"({"status":-1,"code":"NEG"})", "기기가 명령을 받지 않았다(-1 NEG)", nullptr},
        {R"({"status":500,"code":5})", "기기가 명령을 받지 않았다(500 )", nullptr},
        {R"({})", "기기가 명령을 받지 않았다(0 )", nullptr},
    };
    for (const Case& c : cases) {
        control_answer(c.answer);
        // The empty object is the smallest argument that passes the check, so the outcome rests on
        // the answer alone.
        auto got = control("L1", "{}");
        if (c.error) {
            EXPECT_EQ(error_of(std::move(got)), c.error) << c.answer;
        } else {
            ASSERT_TRUE(got) << c.answer << ": " << got.error().text();
            EXPECT_EQ(written(*got), c.data) << c.answer;
        }
    }
    // Data without cmdDeviceControl is an error of its own, apart from a result that holds no
    // status.
    stub.script(std::string(graphql_path), data_answer(R"({"other":1})"));
    EXPECT_EQ(error_of(control("L1", "{}")), "iot-api 의 답에 제어 결과가 없다");
    // Failures of the GraphQL call itself come through with their text unchanged.
    stub.script(std::string(graphql_path), json_answer(500, "{}", "Internal Server Error"));
    EXPECT_EQ(error_of(control("L1", "{}")), "iot-api 가 요청을 받지 않았다(500 Internal Server Error)");
}

TEST_F(Devices, ThePcAndTheDoorLockAreControlledFromTheScreen) {
    ASSERT_TRUE(list());
    control_answer(R"({"status":200,"data":"done"})");
    // One scripted answer serves both devices.
    for (const char* device : {"PC1", "D1"}) {
        auto r = control(device, "{}");
        ASSERT_TRUE(r) << device << ": " << r.error().text();
        EXPECT_EQ(written(*r), R"("done")");
    }
    for (std::string_view kind : {"PC", "LIGHT", "BLIND", "SWITCH", "LOUVER", "AWNING", "DOOR_LOCK", "MOOD_LIGHT",
                                  "HEATING_BENCH", "BEAM_PROJECTOR", "AIR_CONDITIONER", "VENTILATION_FAN"})
        EXPECT_TRUE(controllable_kind(kind)) << kind;
    // Kinds are compared exactly: another case, a trailing space or a missing underscore makes a
    // kind uncontrollable.
    for (std::string_view kind : {"", "TV", "Light", "LIGHT ", "DOORLOCK"}) EXPECT_FALSE(controllable_kind(kind));
}

TEST_F(Devices, TheDeviceCommandsAnswerThePage) {
    auto items = command("iot_devices", "");
    ASSERT_TRUE(items) << items.error().text();
    EXPECT_EQ(*items, items_json);

    // Created after the list was read, so the lines counted below come from the control commands.
    hv::testing::LogCapture logs("info");
    control_answer(R"({"status":201,"data":{"ok":true}})");
    // The page gets just the data of the result, as JSON text, without the status around it.
    EXPECT_EQ(command("iot_control", R"({"deviceId":"L1","args":{"on":true}})"), CommandReply(R"({"ok":true})"));
    EXPECT_EQ(logs.count("INFO hv_kiosk: 화면이 기기 제어를 요청했다 device=L1"), 1u);

    control_answer(R"({"status":400,"code":"BAD"})");
    EXPECT_EQ(command_error("iot_control", R"({"deviceId":"L1","args":{}})"), "기기가 명령을 받지 않았다(400 BAD)");
    const auto warned = logs.matching("WARN hv_kiosk: 기기 제어를 하지 못했다 device=L1 reason=");
    // Asserted before warned[0] is used, and it also shows that a refusal is logged once.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("기기가 명령을 받지 않았다(400 BAD)"), std::string::npos) << warned[0];
}

// Passed on as they came, white space, escapes and numbers as written; only an item naming a
// member twice, at any depth, goes in the compact form with the last of the name, as the page's
// own reading would take it.
TEST_F(Devices, TheDeviceCommandsAnswerWithTheItemsAsTheyCame) {
    const std::string compact = R"([{"id":"L1","name":"거실","kind":"LIGHT","metric":[1.5,20.0,-3]},{"id":"L2"}])";
    list_answer(compact);
    EXPECT_EQ(command("iot_devices", ""), CommandReply(compact));

    const std::string loose =
        "[ {\"id\" : \"L1\", \"name\":\"a\\/b \\u00e9\\n\", \"level\":1.50, \"big\":1e2,"
        " \"kind\":\"LIGHT\", \"m\":[10.10, {\"at\":\"\\u0041\"}]},\n {\"id\":\"L2\"} ]";
    list_answer(loose);
    EXPECT_EQ(command("iot_devices", ""), CommandReply(loose));
    EXPECT_EQ(known_device_kind(*login, "L1"), "LIGHT");

    // The first item names kind twice and is rewritten: 1.50 becomes 1.5 and the last kind stays.
    // The items are then joined anew, which drops the white space between them, while the second
    // keeps its own inner space.
    list_answer("[ {\"id\" : \"L1\", \"level\":1.50, \"kind\":\"X\", \"kind\":\"LIGHT\"},\n {\"id\":\"L2\" } ]");
    EXPECT_EQ(command("iot_devices", ""), CommandReply(R"([{"id":"L1","level":1.5,"kind":"LIGHT"},{"id":"L2" }])"));
    EXPECT_EQ(known_device_kind(*login, "L1"), "LIGHT");

    // Within an item's own arrays and objects, at every depth, the same.
    list_answer(
        "[{\"id\":\"A1\",\"kind\":\"AIR_CONDITIONER\",\"placeId\":\"P1\",\"attributes\":{ \"minTemperature\":18,"
        " \"modes\":[\"COOL\", \"a\\/b\"], \"deep\":{\"x\":[10.10,{\"y\":-0,\"y\":2}]}},"
        "\"latestMetric\":[{\"at\":\"\\u0041\",\"power\":10.20},{\"power\":1e1}],\"state\":{\"on\":true}}]");
    // Rewriting follows the path down to the repeated y: attributes, deep and x turn compact and
    // 10.10 becomes 10.1. Values beside that path keep their text, such as the space in modes and
    // the 10.20 and 1e1 in latestMetric.
    EXPECT_EQ(command("iot_devices", ""),
              CommandReply(R"([{"id":"A1","kind":"AIR_CONDITIONER","placeId":"P1","attributes":{"minTemperature":18,)"
                           R"("modes":["COOL", "a\/b"],"deep":{"x":[10.1,{"y":2}]}},)"
                           R"("latestMetric":[{"at":"\u0041","power":10.20},{"power":1e1}],"state":{"on":true}}])"));
    auto items = list();
    ASSERT_TRUE(items) << items.error().text();
    const auto table = place_devices(*items, "P1");
    ASSERT_EQ(table.count("A1"), 1u);
    // A reference into table, which has to stay alive for the checks below.
    const hv::json::Value& attributes = table.at("A1").attributes.value();
    ASSERT_EQ(attributes.items().size(), 3u);  // read whole
    // The escaped slash is decoded when the value is read, though the text sent to the page keeps
    // it.
    EXPECT_EQ(hv::json::pointer(attributes, "/modes/1")->as_string(), "a/b");
    // Of y:-0 and y:2 the later one counts, as in the text the page received.
    EXPECT_EQ(hv::json::pointer(attributes, "/deep/x/1/y")->as_uint(), 2u);
}

TEST_F(Devices, ControlWithoutAUsableDeviceIdAnswersTheShellsArgumentTexts) {
    ASSERT_TRUE(list());
    stub.clear_requests();
    hv::testing::LogCapture logs("info");
    // A missing key and a key of the wrong type have different texts, and both are settled before
    // anything is sent, although the list is known and L1 could be controlled.
    EXPECT_EQ(command_error("iot_control", R"({"args":{}})"), "command iot_control missing required key deviceId");
    EXPECT_EQ(command_error("iot_control", R"({"deviceId":5,"args":{}})"),
              "invalid args `deviceId` for command `iot_control`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(command_error("iot_control", R"({"deviceId":"L1"})"), "command iot_control missing required key args");
    EXPECT_EQ(stub.requests().size(), 0u);
    // The gate's refusal goes back to the page without a line.
    shared.iot_auth.set(Unverified{});
    EXPECT_EQ(command_error("iot_control", R"({"deviceId":"L1","args":{}})"), "기기 인증이 아직 끝나지 않았습니다.");
    // The arguments make no difference here: the three commands stop at the gate with the same
    // text.
    EXPECT_EQ(command_error("iot_devices", "{}"), "기기 인증이 아직 끝나지 않았습니다.");
    EXPECT_EQ(command_error("iot_weather", "{}"), "기기 인증이 아직 끝나지 않았습니다.");
    EXPECT_EQ(stub.requests().size(), 0u);
    // front() is evaluated just when the expectation fails, so it is not called on an empty list.
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

TEST_F(Devices, AnAnswerThatIsNoJsonIsShownOnTheTab) {
    stub.script(std::string(graphql_path), json_answer(200, "<html>oops</html>"));
    const std::string error = command_error("iot_devices", "");
    // The text after the prefix comes from the JSON parser, so the test leaves it open.
    EXPECT_TRUE(error.starts_with("iot-api 의 답을 해석하지 못했다(200 OK): ")) << error;
}

TEST_F(Devices, AFailingListLogsOnceUntilItIsReadAgain) {
    hv::testing::LogCapture logs("info");
    stub.script(std::string(graphql_path), json_answer(500, "{}", "Internal Server Error"));
    // The last reason is remembered from one command to the next: three failures with the same
    // text leave one line.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(command("iot_devices", ""));
    EXPECT_EQ(logs.count("WARN hv_kiosk: 기기 목록을 읽지 못했다 reason="), 1u);
    EXPECT_EQ(logs.count("500 Internal Server Error"), 1u);
    // A new reason is told once more.
    stub.script(std::string(graphql_path), json_answer(200, R"({"errors":[{"message":"boom"}]})"));
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(command("iot_devices", ""));
    EXPECT_EQ(logs.count("WARN hv_kiosk: 기기 목록을 읽지 못했다 reason="), 2u);
    list_answer("[]");
    // The first good read after a failure logs the recovery and the two after it stay silent. With
    // the two warnings that makes three lines in all.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(command("iot_devices", ""));
    EXPECT_EQ(logs.count("INFO hv_kiosk: 기기 목록을 다시 읽었다"), 1u);
    EXPECT_EQ(logs.lines().size(), 3u);
}

TEST(ReadFailureTracker, EachLabelOnItsOwn) {
    hv::testing::LogCapture logs("info");
    ReadFailureTracker tracker;
    // A success with no failure before it is no recovery and leaves no line.
    tracker.report("기기 목록", Status());
    EXPECT_TRUE(logs.lines().empty());
    // context() goes in front of the cause, which gives the joined "outer: inner" text in the
    // expected lines.
    const Status down = std::unexpected(Error("연결이 끊겼다").context("iot-api 에 닿지 못했다"));
    for (int i = 0; i < 3; ++i) tracker.report("루틴 목록", down);
    // The same reason under another label is logged all the same, so reasons are remembered by
    // label.
    tracker.report("기기 목록", down);
    tracker.report("루틴 목록", Status());
    // The second success finds the failure already cleared and adds nothing. The device list never
    // recovers here, so three lines remain.
    tracker.report("루틴 목록", Status());
    const std::vector<std::string> expected = {
        R"(WARN hv_kiosk: 루틴 목록을 읽지 못했다 reason="iot-api 에 닿지 못했다: 연결이 끊겼다")",
        R"(WARN hv_kiosk: 기기 목록을 읽지 못했다 reason="iot-api 에 닿지 못했다: 연결이 끊겼다")",
        "INFO hv_kiosk: 루틴 목록을 다시 읽었다",
    };
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), expected.size());
    // Compared from the end, since whatever stands in front of the level is not part of this test.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
}

// Takes the whole shared state where the list takes a login, because the coordinates come from the
// granted place.
struct WeatherFetch : IotService {
    Result<hv::json::OwnedValue> fetch() { return loop.run(fetch_weather(shared)); }
};

const std::string weather_json =
    R"({"location":{"label":"역삼동","city":"서울","latitude":37.5},"current":{"temp":23.4,"uvIndex":null},)"
    R"("hourly":[{"dateTime":"2026-12-27T10:00","pop":10}],"daily":[],"pollutionCurrent":null,"x":-0.25})";

TEST_F(WeatherFetch, AsksAtThePlacesCoordinatesAndHandsTheAnswerOnUnchanged) {
    stub.script(std::string(graphql_path), data_answer(fmt::format(R"({{"weatherAllInOne":{}}})", weather_json)));
    auto weather = fetch();
    ASSERT_TRUE(weather) << weather.error().text();
    // Both sides go through the same writer, so this compares content and order without depending
    // on the spelling of the literal.
    EXPECT_EQ(written(*weather), written(*hv::json::OwnedValue::parse(weather_json)));
    ASSERT_EQ(stub.requests().size(), 1u);
    // The coordinates come from the place in the fixture's grant, not from this test; the location
    // in the answer plays no part in the request.
    EXPECT_EQ(stub.requests()[0].body,
              graphql_body(weather_all_in_one_query, R"({"latitude":37.5,"longitude":127.25})"));

    CommandTable table = kiosk_commands();
    // The command fetches again from the same scripted answer and gives the page the weather
    // alone, without its weatherAllInOne wrapper.
    auto answer = loop.run(table.run(shared, "iot_weather", ""));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, written(*hv::json::OwnedValue::parse(weather_json)));
}

TEST_F(WeatherFetch, MissingCoordinatesOrWeatherAreTold) {
    // Zero for both coordinates counts as having none, and so does a text that is no number.
    for (const char* place : {R"({"id":"P1"})", R"({"id":"P1","latitude":0,"longitude":0})",
                              R"({"id":"P1","latitude":"북쪽","longitude":127})"}) {
        shared.iot_auth.set(grant_of(place));
        EXPECT_EQ(error_of(fetch()), "이 키오스크의 설치 장소에 좌표가 없어 날씨를 알 수 없습니다.") << place;
    }
    // Without coordinates the call is not made at all, so no weather is asked for at a wrong spot.
    EXPECT_EQ(stub.requests().size(), 0u);

    // A coordinate may also be a text with spaces around it: " 37.5 " is sent as the number 37.5,
    // and the integer 127 goes out as 127.0.
    shared.iot_auth.set(grant_of(R"({"id":"P1","latitude":" 37.5 ","longitude":127})"));
    for (const char* data : {R"({"weatherAllInOne":null})", R"({})"}) {
        stub.script(std::string(graphql_path), data_answer(data));
        EXPECT_EQ(error_of(fetch()), "iot-api 의 답에 날씨가 없다") << data;
    }
    EXPECT_EQ(stub.requests().back().body,
              graphql_body(weather_all_in_one_query, R"({"latitude":37.5,"longitude":127.0})"));
    // The place is still granted with good coordinates, so the missing login is what stops the
    // fetch, with the same text the gate gives.
    shared.iot_login.lock()->reset();
    EXPECT_EQ(error_of(fetch()), "iot-api 주소가 정해지지 않았습니다.");
}

}  // namespace
}  // namespace hv::kiosk::iot
