// The IoT GraphQL call against the HTTP stub: the request as sent, the answer's decision order
// (401, errors, status, data), the refused login verified again and sent once more, the wait
// for a grant on a moved clock, and the gate's texts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/json/writer.hpp"
#include "hv/kiosk/iot/devices.hpp"
#include "hv/kiosk/iot/operations.hpp"
#include "hv/testing/log_capture.hpp"
#include "iot_devices_support.hpp"

namespace hv::kiosk::iot {
namespace {

using namespace std::chrono_literals;
using hv::testing::HttpStub;
using namespace testing;

// Comparing written text instead of values also pins the order of members and the form of numbers.
// The writer is local, so nothing is carried from one call to the next.
std::string written(const hv::json::Value& v) {
    hv::json::Writer w;
    hv::json::write_value(w, v);
    return w.take();
}

// Placeholders for tests that look at how an answer is judged. The stub answers by path, so what
// the query asks for has no bearing on the outcome.
constexpr std::string_view query = "query Q { x }";
constexpr std::string_view variables = R"({"a":1})";

// size() counts bytes, so a changed space, indent or line break in an operation text fails here
// even where GraphQL would read it the same.
TEST(Operations, TextsHaveTheirExactLengths) {
    EXPECT_EQ(device_list_query.size(), 240u);
    EXPECT_EQ(device_control_mutation.size(), 151u);
    EXPECT_EQ(routine_list_query.size(), 248u);
    EXPECT_EQ(run_manual_routine_mutation.size(), 92u);
    EXPECT_EQ(weather_all_in_one_query.size(), 548u);
    // A raw string literal closed on a line of its own would end in a line break; the closing
    // brace has to be the last byte.
    for (std::string_view text : {device_list_query, device_control_mutation, routine_list_query,
                                  run_manual_routine_mutation, weather_all_in_one_query}) {
        EXPECT_FALSE(text.ends_with("\n"));
        EXPECT_TRUE(text.ends_with("}")) << text;
    }
    EXPECT_TRUE(device_list_query.starts_with("query DeviceListQuery($search: DeviceSearchArgs!) {\n  deviceList"));
    EXPECT_TRUE(run_manual_routine_mutation.starts_with("mutation runManualRoutine($routineId: String!) {\n"));
}

// Each case is a single entry of an "errors" array. The exact code UNAUTHENTICATED settles it;
// with any other code, or none, the first integer found among the status pointers decides.
// FORBIDDEN with status 401 is therefore still a refused login, while status 500 stops the search
// before the 401 behind it.
TEST(GraphqlErrorCode, RefusedLoginByCodeOrTheFirstStatusFound) {
    struct Case {
        const char* error;
        bool refused;
    };
    const Case cases[] = {
        {R"({"extensions":{"code":"UNAUTHENTICATED"}})", true},
        {R"({"extensions":{"code":"unauthenticated"}})", false},
        {R"({"extensions":{"code":"FORBIDDEN","status":401}})", true},
        {R"({"extensions":{"status":401}})", true},
        {R"({"extensions":{"originalError":{"statusCode":401}}})", true},
        {R"({"extensions":{"response":{"statusCode":401}}})", true},
        // An earlier status hides later ones.
        {R"({"extensions":{"status":500,"response":{"statusCode":401}}})", false},
        // A fraction, a text or a number past 64 bits is skipped for the next pointer.
        {R"({"extensions":{"status":401.0,"response":{"statusCode":401}}})", true},
        {R"({"extensions":{"status":"500","originalError":{"statusCode":401}}})", true},
        {R"({"extensions":{"status":18446744073709551616,"response":{"statusCode":401}}})", true},
        {R"({"extensions":{"status":401.0}})", false},
        {R"({"extensions":{"status":-401}})", false},
        {R"({"message":"boom"})", false},
        {R"({"extensions":null})", false},
        {R"("UNAUTHENTICATED")", false},
    };
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so the lookup
    // moves on to response.statusCode and finds 401. With 401.0 alone there is no further pointer
    // to try, and the answer is false.
    for (const Case& c : cases) {
        auto v = hv::json::OwnedValue::parse(c.error);
        // Stops the test on a mistyped literal, since the next line dereferences the parsed value.
        ASSERT_TRUE(v) << c.error;
        EXPECT_EQ(graphql_error_code(*v), c.refused) << c.error;
    }
}

// The query is escaped as a JSON string while the variables go in as the JSON text they already
// are. The escaped quote in the device id therefore has to arrive once escaped, not twice.
TEST_F(IotService, TheRequestIsThePostOfQueryAndVariables) {
    stub.script(std::string(graphql_path), data_answer(R"({"x":[1,"가"]})"));
    auto data = call(device_control_mutation, R"({"deviceId":"d\"1","args":{}})");
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_EQ(written(*data), R"({"x":[1,"가"]})");
    ASSERT_EQ(stub.requests().size(), 1u);
    const auto r = stub.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, graphql_path);
    EXPECT_EQ(r.header("Origin"), "app://halvora-kiosk");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // In these raw literals \n is a backslash and an n, which is how the query's line breaks look
    // inside the JSON body.
    EXPECT_EQ(r.body, R"({"query":"mutation cmdDeviceControl($deviceId: String!, $args: ControlCommandArgs!) {\n)"
                      R"(  cmdDeviceControl(deviceId: $deviceId, args: $args) { status code data }\n}",)"
                      R"("variables":{"deviceId":"d\"1","args":{}}})");
}

// A null error marks a case that succeeds. The message is taken from the first entry alone: with 7
// there and "second" behind it, the text falls back to the unknown error. Null and empty "errors"
// count as none, and false is data, because just null or a missing member means no content.
TEST_F(IotService, AnswersInTheirDecisionOrder) {
    struct Case {
        unsigned status;
        const char* reason;
        const char* body;
        const char* error;  // null: succeeds with `data`
        const char* data;
    };
    const Case cases[] = {
        {200, "OK", R"({"errors":[{"message":"boom"}],"data":{}})", "iot-api 가 요청을 처리하지 못했다: boom", nullptr},
        {200, "OK", R"({"errors":[{}]})", "iot-api 가 요청을 처리하지 못했다: 알 수 없는 오류.", nullptr},
        {200, "OK", R"({"errors":[{"message":7},{"message":"second"}]})",
         "iot-api 가 요청을 처리하지 못했다: 알 수 없는 오류.", nullptr},
        // Errors come before the status.
        {500, "Internal Server Error", R"({"errors":[{"message":"down"}]})", "iot-api 가 요청을 처리하지 못했다: down",
         nullptr},
        {500, "Internal Server Error", "{}", "iot-api 가 요청을 받지 않았다(500 Internal Server Error)", nullptr},
        {302, "Found", R"({"data":{}})", "iot-api 가 요청을 받지 않았다(302 Found)", nullptr},
        {542, "Whatever", R"({"data":{}})", "iot-api 가 요청을 받지 않았다(542 <unknown status code>)", nullptr},
        {200, "OK", R"({"data":null})", "iot-api 의 답에 내용이 없다", nullptr},
        {200, "OK", R"({})", "iot-api 의 답에 내용이 없다", nullptr},
        {200, "OK", R"([1])", "iot-api 의 답에 내용이 없다", nullptr},
        {200, "OK", R"({"errors":[],"data":{}})", nullptr, "{}"},
        {200, "OK", R"({"errors":null,"data":[]})", nullptr, "[]"},
        {200, "OK", R"({"data":false})", nullptr, "false"},
    };
    // The status text is made from the number, not from the reason the stub sends: 542 with
    // "Whatever" reads as an unknown status code.
    for (const Case& c : cases) {
        stub.script(std::string(graphql_path), json_answer(c.status, c.body, c.reason));
        auto r = call(query, variables);
        if (c.error) {
            EXPECT_EQ(error_of(std::move(r)), c.error) << c.body;
        } else {
            ASSERT_TRUE(r) << c.body << ": " << r.error().text();
            EXPECT_EQ(written(*r), c.data);
        }
    }
    // None of these answers is a refused login, so no case may have started a verify, the 500 with
    // errors included.
    EXPECT_EQ(posts_to(verify_path), 0u);
}

// An unreadable body is reported before the status is judged: the 502 gives the parse text, not
// the text for a request that was turned away. The status still stands in it, to tell a proxy's
// page from a bad answer.
TEST_F(IotService, ABodyThatIsNoJsonNamesTheStatus) {
    stub.script(std::string(graphql_path), json_answer(502, "<html>", "Bad Gateway"));
    const std::string error = error_of(call(query, variables));
    EXPECT_TRUE(error.starts_with("iot-api 의 답을 해석하지 못했다(502 Bad Gateway): ")) << error;
    // An empty body with 200 is a parse failure as well, and not an answer without content.
    stub.script(std::string(graphql_path), json_answer(200, ""));
    const std::string empty = error_of(call(query, variables));
    EXPECT_TRUE(empty.starts_with("iot-api 의 답을 해석하지 못했다(200 OK): EOF while parsing a value")) << empty;
}

TEST_F(IotService, ABodyPastTheCapIsAnAnswerThatCannotBeReadAndNamesTheStatus) {
    // Trailing spaces are valid JSON white space, so the size alone can make these bodies fail.
    // With the 11 bytes of {"data":{}} in front, the body is 12 bytes past the cap.
    const std::string big(hv::http::json_body_cap + 1, ' ');
    for (const bool unannounced : {false, true}) {
        for (const auto& [status, reason] : {std::pair<unsigned, const char*>{200, "OK"}, {502, "Bad Gateway"}}) {
            auto answer = json_answer(status, "{\"data\":{}}" + big, reason);
            answer.unannounced = unannounced;
            stub.script(std::string(graphql_path), answer);
            const std::string error = error_of(call(query, variables));
            EXPECT_TRUE(error.starts_with(
                fmt::format("iot-api 의 답을 해석하지 못했다({} {}): 답의 본문이 한도(", status, reason)))
                << unannounced << " " << error;
        }
    }
    // A 401 is a refused login by its status alone, however long its body.
    stub.script(std::string(graphql_path), {json_answer(401, big, "Unauthorized"), data_answer("{}")});
    // The first 401 starts the verify, the grant lets the request go out again, and the second
    // scripted answer ends the call.
    stub.script(std::string(verify_path), granted_verify());
    auto r = call(query, variables);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(posts_to(verify_path), 1u);
}

// Relies on nothing listening on port 1 of the loopback address, so the connection fails and there
// is no status to name.
TEST_F(IotService, NoAnswerIsNotReached) {
    login->base = "http://127.0.0.1:1";
    const std::string error = error_of(call(query, variables));
    EXPECT_TRUE(error.starts_with("iot-api 에 닿지 못했다: ")) << error;
}

// The 401 body is deliberately no JSON: the status has to be judged before the body is parsed, or
// this would end as a parse failure instead of a new verify.
TEST_F(IotService, A401IsVerifiedAgainAndSentOnceMore) {
    // Has to exist before the call, because it captures what is logged from here on.
    hv::testing::LogCapture logs("info");
    stub.script(std::string(graphql_path), {json_answer(401, "not json at all", "Unauthorized"), data_answer("{}")});
    stub.script(std::string(verify_path), granted_verify());
    auto r = call(query, variables);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(written(*r), "{}");
    const auto requests = stub.requests();
    // Three requests in a fixed order: the refused call, the verify, the call again. The count is
    // asserted first because the lines below index into the list.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, graphql_path);
    EXPECT_EQ(requests[1].path, verify_path);
    EXPECT_TRUE(requests[1].body.starts_with(R"({"serial":"69196",)")) << requests[1].body;
    EXPECT_EQ(requests[2].path, graphql_path);
    // The second send repeats the first body byte for byte.
    EXPECT_EQ(requests[2].body, requests[0].body);
    EXPECT_EQ(logs.count("INFO hv_kiosk::iot::devices: iot-api 가 로그인을 받지 않았다. 인증을 다시 확인하고 한 번 더 "
                         "보낸다"),
              1u);
    // The renewed grant leaves the same serial in place, so a later call need not wait.
    EXPECT_EQ(*login->granted_serial.lock(), serial);
}

// The refusal stands in the second error entry, so the whole array is searched for it, unlike the
// message, which comes from the first. It also outranks the 500 around it.
TEST_F(IotService, UnauthenticatedInTheErrorsIsARefusedLoginWhateverTheStatus) {
    stub.script(std::string(graphql_path),
                {json_answer(500, R"({"errors":[{"message":"x"},{"extensions":{"code":"UNAUTHENTICATED"}}]})",
                             "Internal Server Error"),
                 data_answer(R"({"ok":1})")});
    stub.script(std::string(verify_path), granted_verify());
    auto r = call(query, variables);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(written(*r), R"({"ok":1})");
    EXPECT_EQ(posts_to(graphql_path), 2u);
    EXPECT_EQ(posts_to(verify_path), 1u);
}

// A pending verify withdraws the grant: granted_serial is emptied, the call is not sent again, and
// the resident has to approve the kiosk once more.
TEST_F(IotService, ARefusedLoginAndAPendingVerifyAsksForAuthorisationAgain) {
    stub.script(std::string(graphql_path), json_answer(401, "", "Unauthorized"));
    stub.script(std::string(verify_path), pending_verify());
    EXPECT_EQ(error_of(call(query, variables)), "iot-api 가 기기 인증을 다시 요구한다");
    EXPECT_EQ(posts_to(graphql_path), 1u);
    EXPECT_EQ(posts_to(verify_path), 1u);
    EXPECT_EQ(*login->granted_serial.lock(), std::nullopt);
    // The gate still passes, but the next call waits for a grant and gives up.
    EXPECT_TRUE(require_iot_session(shared));
    // The call runs on the loop's own context while this thread moves the clock, so the result
    // comes back through a future.
    auto next = boost::asio::co_spawn(loop.io, iot_graphql_call(*login, query, variables), boost::asio::use_future);
    for (int i = 1; i <= 50; ++i) {
        // Waits until the call sleeps with exactly this deadline before moving time. Advancing
        // earlier would let it start its sleep from a later moment, and the 50 steps of 200 ms
        // would no longer add up to its 10 s.
        clock.wait_for_sleeper(clock.now() + 200ms);
        clock.advance(200ms);
    }
    EXPECT_EQ(error_of(next.get()), "기기 인증이 아직 끝나지 않았다");
    // Still the one post from before: a call without a grant never reaches the service.
    EXPECT_EQ(posts_to(graphql_path), 1u);
}

// The single scripted 401 answers both sends, so the second refusal follows a successful verify.
// It ends the call there; otherwise a service that keeps refusing would be asked without end.
TEST_F(IotService, RefusedAgainAfterAGrantedVerify) {
    stub.script(std::string(graphql_path), json_answer(401, "{}", "Unauthorized"));
    stub.script(std::string(verify_path), granted_verify());
    EXPECT_EQ(error_of(call(query, variables)), "iot-api 가 이 키오스크의 로그인을 받지 않는다");
    EXPECT_EQ(posts_to(graphql_path), 2u);
    EXPECT_EQ(posts_to(verify_path), 1u);
}

// The verify's own failure is handed back in place of the 401, and the request is not repeated.
TEST_F(IotService, AFailedVerifyIsTheCallsError) {
    stub.script(std::string(graphql_path), json_answer(401, "{}", "Unauthorized"));
    stub.script(std::string(verify_path), json_answer(500, "{}", "Internal Server Error"));
    EXPECT_EQ(error_of(call(query, variables)), "iot-api 가 요청을 받지 않았다(500 Internal Server Error)");
    EXPECT_EQ(posts_to(graphql_path), 1u);
    // A failure that is no answer leaves the serial as it was.
    EXPECT_EQ(*login->granted_serial.lock(), serial);
}

// Deadlines are counted from start: the first sleep ends at 0.2 s and the fiftieth at 10 s, where
// the call gives up.
TEST_F(IotService, WithoutAGrantTheCallGivesUpAfterTenSeconds) {
    login->granted_serial.lock()->reset();
    stub.script(std::string(graphql_path), data_answer("{}"));
    const auto start = clock.now();
    auto r = boost::asio::co_spawn(loop.io, iot_graphql_call(*login, query, variables), boost::asio::use_future);
    for (int i = 1; i <= 50; ++i) {
        clock.wait_for_sleeper(start + i * 200ms);
        clock.advance(200ms);
    }
    EXPECT_EQ(error_of(r.get()), "기기 인증이 아직 끝나지 않았다");
    EXPECT_EQ(clock.now() - start, 10s);
    EXPECT_EQ(stub.requests().size(), 0u);
    // No sleep is left behind on the clock once the call has ended.
    EXPECT_EQ(clock.waiting(), 0u);
}

TEST_F(IotService, AGrantThatComesAfterThreeSecondsIsUsedWithinTwoHundredMilliseconds) {
    login->granted_serial.lock()->reset();
    stub.script(std::string(graphql_path), data_answer("{}"));
    const auto start = clock.now();
    auto r = boost::asio::co_spawn(loop.io, iot_graphql_call(*login, query, variables), boost::asio::use_future);
    // Fifteen steps of 200 ms bring the clock to 3.0 s, each taken once the call is asleep again.
    for (int i = 1; i <= 15; ++i) {
        clock.wait_for_sleeper(start + i * 200ms);
        clock.advance(200ms);
    }
    // At 3 s the call has looked and sleeps until 3.2 s; the grant comes at 3.05 s.
    clock.wait_for_sleeper(start + 3200ms);
    clock.advance(50ms);
    *login->granted_serial.lock() = std::string(serial);
    // At 3.05 s the grant is there but the call is still asleep: it polls and is not woken by the
    // change.
    EXPECT_EQ(stub.requests().size(), 0u);
    // Brings the clock to 3.2 s, the deadline of the current sleep, where the call looks again and
    // finds the grant.
    clock.advance(150ms);
    // get() blocks until the call is done, so the request count below is final.
    ASSERT_TRUE(r.get());
    EXPECT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(clock.now() - start, 3200ms);
}

// Adds nothing to the fixture; it gives the gate's tests a suite name of their own.
struct Gate : IotService {};

TEST_F(Gate, RefusesInTheResidentsWords) {
    ASSERT_TRUE(require_iot_session(shared));
    EXPECT_EQ(require_iot_session(shared)->place_id, "P1");
    EXPECT_EQ(require_iot_session(shared)->login, login);

    struct Case {
        const char* place;  // "" for no place record
        const char* error;  // null: passes with this id
        const char* id;
    };
    // The id is passed on as it stands, spaces included. A record that is missing, null, not an
    // object, or without a text id is refused with one and the same text.
    const Case cases[] = {
        {R"({"id":" P 1 "})", nullptr, " P 1 "},
        {"", "이 키오스크에 연결된 기기에 설치 장소가 정해져 있지 않습니다.", nullptr},
        {"null", "이 키오스크에 연결된 기기에 설치 장소가 정해져 있지 않습니다.", nullptr},
        {R"({"name":"101동"})", "이 키오스크에 연결된 기기에 설치 장소가 정해져 있지 않습니다.", nullptr},
        {R"({"id":7})", "이 키오스크에 연결된 기기에 설치 장소가 정해져 있지 않습니다.", nullptr},
        {R"(["P1"])", "이 키오스크에 연결된 기기에 설치 장소가 정해져 있지 않습니다.", nullptr},
        {R"("P1")", "이 키오스크에 연결된 기기에 설치 장소가 정해져 있지 않습니다.", nullptr},
    };
    for (const Case& c : cases) {
        shared.iot_auth.set(grant_of(c.place));
        auto r = require_iot_session(shared);
        if (c.error) {
            ASSERT_FALSE(r) << c.place;
            EXPECT_EQ(r.error().text(), c.error) << c.place;
        } else {
            ASSERT_TRUE(r) << c.place << ": " << r.error().text();
            EXPECT_EQ(r->place_id, c.id);
        }
    }
    // The three states short of a grant read the same to the resident, whatever detail they hold.
    for (IotAuthState state : {IotAuthState(NotStarted{}), IotAuthState(Unverified{"x"}),
                               IotAuthState(AwaitingApproval{"r1", std::nullopt})}) {
        shared.iot_auth.set(state);
        auto r = require_iot_session(shared);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "기기 인증이 아직 끝나지 않았습니다.");
    }
    // The state is still AwaitingApproval from the loop's last pass, yet the error is about the
    // address: a missing login is reported ahead of an unfinished authorisation.
    shared.iot_login.lock()->reset();
    auto none = require_iot_session(shared);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "iot-api 주소가 정해지지 않았습니다.");
}

}  // namespace
}  // namespace hv::kiosk::iot
