// The routine commands against the HTTP stub as the IoT service, with the login granted: the
// previews the page gets, the log lines written only when the routines change, and the run
// with its fresh read, its exact mutation and its refusals.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/json/owned.hpp"
#include "hv/json/writer.hpp"
#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/iot/operations.hpp"
#include "hv/kiosk/iot/routines.hpp"
#include "hv/testing/log_capture.hpp"
#include "iot_devices_support.hpp"

namespace hv::kiosk::iot {
namespace {

using namespace std::chrono_literals;
using hv::testing::HttpStub;
using hv::testing::LogCapture;
using testing::data_answer;
using testing::eventually;
using testing::graphql_path;

std::string device_list(std::string_view ac_name = "에어컨") {
    return fmt::format(
        R"({{"deviceList":{{"items":[{{"id":"ac1","name":"{}","serial":"S1","type":"IR","kind":"AIR_CONDITIONER","placeId":"P1","attributes":null}},)"
        R"({{"id":"x9","name":"다른 곳","kind":"LIGHT","placeId":"P2"}}]}}}})",
        ac_name);
}

const std::string r1 =
    R"({"id":"r1","name":"외출","placeId":"P1","isManual":true,"isActive":true,"isFavorite":false,"favoriteOrder":null,)"
    R"("actions":[{"id":"a1","type":"DEVICE","deviceId":"ac1","order":1,)"
    R"("config":{"state":{"switch":"OFF","mode":"COOL","temperature":24},"delay":null,"routineId":null}}]})";
const std::string r2_delay_0 =
    R"({"id":"r2","name":"기다림","placeId":"P1","isManual":true,"isActive":true,"actions":[)"
    R"({"id":"a1","type":"DEVICE","deviceId":"ac1","order":1,"config":{"state":{"switch":"ON"}}},)"
    R"({"id":"a2","type":"DELAY","order":2,"config":{"state":null,"delay":0,"routineId":null}}]})";

std::string routine_list(const std::vector<std::string>& routines) {
    std::string items;
    for (const auto& r : routines) items += (items.empty() ? "" : ",") + r;
    return R"({"routineList":{"items":[)" + items + "]}}";
}

const std::string r1_answer =
    R"J([{"id":"r1","name":"외출","favorite":false,"devices":[{"id":"ac1","name":"에어컨","kind":"AIR_CONDITIONER","changes":[{"switch":false},{"mode":"COOL"},{"temperature":24.0}],"says":["끄기 (다음에 켜면 냉방, 24°C)"]}]}])J";

std::string body_of(std::string_view query, std::string_view variables) {
    json::Writer w;
    w.begin_object();
    w.key("query");
    w.string(query);
    w.key("variables");
    w.raw(variables);
    w.end_object();
    return w.take();
}

struct RoutineCommands : testing::IotService {
    CommandTable table = kiosk_commands();

    CommandReply command(std::string name, std::string args = "") {
        return loop.run(table.run(shared, std::move(name), std::move(args)));
    }
    // The routine argument as the page sends it back: one preview of the list it got.
    static std::string run_args(std::string_view previews, std::size_t index = 0) {
        auto list = json::OwnedValue::parse(previews);
        json::Writer w;
        w.begin_object();
        w.key("routine");
        json::write_value(w, list->value().items()[index]);
        w.end_object();
        return w.take();
    }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : stub.requests()) out.push_back(r.body);
        return out;
    }
    std::string shown_r1() {
        stub.script(std::string(graphql_path), {data_answer(device_list()), data_answer(routine_list({r1}))});
        auto shown = command("iot_routines");
        EXPECT_EQ(shown, CommandReply(r1_answer));
        stub.clear_requests();
        return run_args(*shown);
    }
};

const std::string device_list_body = body_of(device_list_query, R"({"search":{"placeId":{"eq":"P1"}}})");
const std::string routine_list_body =
    body_of(routine_list_query, R"({"search":{"placeId":{"eq":"P1"},"isManual":{"eq":true}}})");
const std::string run_r1_body =
    R"({"query":"mutation runManualRoutine($routineId: String!) {\n  runManualRoutine(routineId: $routineId)\n}","variables":{"routineId":"r1"}})";

TEST_F(RoutineCommands, OneManualRoutineIsAnsweredExactly) {
    stub.script(std::string(graphql_path), {data_answer(device_list()), data_answer(routine_list({r1}))});
    EXPECT_EQ(command("iot_routines"), CommandReply(r1_answer));
    EXPECT_EQ(bodies(), (std::vector<std::string>{device_list_body, routine_list_body}));
    EXPECT_EQ(routine_list_query.size(), 248u);
    // The list read kept what the device list said.
    EXPECT_EQ(known_device_kind(*login, "ac1"), std::optional<std::string>("AIR_CONDITIONER"));
}

TEST_F(RoutineCommands, AHeldBackRoutineIsLoggedOnceAndTheSameReadAgainLogsNothing) {
    LogCapture log("info");
    const std::vector<HttpStub::Answer> read = {data_answer(device_list()),
                                                data_answer(routine_list({r1, r2_delay_0}))};
    stub.script(std::string(graphql_path), read);
    EXPECT_EQ(command("iot_routines"), CommandReply(r1_answer));
    EXPECT_EQ(log.target_lines("hv_kiosk::iot::routines"),
              (std::vector<std::string>{
                  " INFO hv_kiosk::iot::routines: 수동 루틴을 읽었다 read=2 offered=1 hidden=1 inactive=0",
                  " INFO hv_kiosk::iot::routines: 내놓지 않는 루틴이 있다 why=\"기다림: 기다림이 있다. 늦게 실행되는 "
                  "동작은 서버가 그때 다시 읽어서, 보여 준 것과 같은지 확인할 수 없다\"",
              }));
    stub.script(std::string(graphql_path), read);
    EXPECT_EQ(command("iot_routines"), CommandReply(r1_answer));
    EXPECT_EQ(log.target_lines("hv_kiosk::iot::routines").size(), 2u);
    // A renamed routine is a change: logged again.
    std::string renamed = r1;
    renamed.replace(renamed.find("외출"), std::string("외출").size(), "나들이");
    stub.script(std::string(graphql_path),
                {data_answer(device_list()), data_answer(routine_list({renamed, r2_delay_0}))});
    ASSERT_TRUE(command("iot_routines"));
    EXPECT_EQ(log.target_lines("hv_kiosk::iot::routines").size(), 4u);
}

TEST_F(RoutineCommands, FailedReadsKeepTheLastListAndLogNothing) {
    LogCapture log("info");
    stub.script(std::string(graphql_path),
                {data_answer(device_list()), data_answer(R"({"routineList":{"items":null}})")});
    EXPECT_EQ(command("iot_routines"), CommandReply(fail("iot-api 의 답에 루틴 목록이 없다")));
    stub.script(std::string(graphql_path), data_answer(R"({"deviceList":{}})"));
    EXPECT_EQ(command("iot_routines"), CommandReply(fail("iot-api 의 답에 기기 목록이 없다")));
    EXPECT_EQ(stub.requests().size(), 3u);  // no routine query after a failed device list
    EXPECT_FALSE(*login->last_routines.lock());
    EXPECT_TRUE(log.target_lines("hv_kiosk::iot::routines").empty());
    // A place with switched-off routines only.
    std::string off = r1;
    off.replace(off.find(R"("isActive":true)"), 15, R"("isActive":false)");
    stub.script(std::string(graphql_path), {data_answer(device_list()), data_answer(routine_list({off}))});
    EXPECT_EQ(command("iot_routines"), CommandReply("[]"));
    EXPECT_EQ(log.target_lines("hv_kiosk::iot::routines"),
              (std::vector<std::string>{
                  " INFO hv_kiosk::iot::routines: 수동 루틴을 읽었다 read=1 offered=0 hidden=0 inactive=1"}));
}

TEST_F(RoutineCommands, ARunSendsTheMutationAfterAFreshReadShowsTheSamePreview) {
    const std::string args = shown_r1();
    LogCapture log("info");
    stub.script(std::string(graphql_path), {data_answer(device_list()), data_answer(routine_list({r1})),
                                            data_answer(R"({"runManualRoutine":true})")});
    EXPECT_EQ(command("iot_run_routine", args), CommandReply("null"));
    EXPECT_EQ(bodies(), (std::vector<std::string>{device_list_body, routine_list_body, run_r1_body}));
    EXPECT_EQ(std::string_view(run_manual_routine_mutation).size(), 92u);
    EXPECT_EQ(log.target_lines("hv_kiosk"),
              (std::vector<std::string>{" INFO hv_kiosk: 루틴을 실행하라고 보냈다 routine=외출 devices=1 by=화면"}));
    EXPECT_FALSE(login->routine_lock.held());
}

TEST_F(RoutineCommands, OnlyTheFavouriteMarkChangedStillRuns) {
    const std::string args = shown_r1();
    std::string favourite = r1;
    favourite.replace(favourite.find(R"("isFavorite":false)"), 18, R"("isFavorite":true )");
    stub.script(std::string(graphql_path), {data_answer(device_list()), data_answer(routine_list({favourite})),
                                            data_answer(R"({"runManualRoutine":true})")});
    EXPECT_EQ(command("iot_run_routine", args), CommandReply("null"));
    EXPECT_EQ(stub.requests().size(), 3u);
}

TEST_F(RoutineCommands, ADeviceRenamedSinceItWasShownStopsTheRun) {
    const std::string args = shown_r1();
    LogCapture log("info");
    stub.script(std::string(graphql_path), {data_answer(device_list("거실 에어컨")), data_answer(routine_list({r1})),
                                            data_answer(R"({"runManualRoutine":true})")});
    EXPECT_EQ(command("iot_run_routine", args), CommandReply(fail("보여 준 뒤에 루틴이 바뀌어 실행하지 않았다")));
    EXPECT_EQ(bodies(), (std::vector<std::string>{device_list_body, routine_list_body}));
    EXPECT_EQ(log.target_lines("hv_kiosk"),
              (std::vector<std::string>{" WARN hv_kiosk: 루틴을 실행하지 못했다 routine=r1 "
                                        "reason=\"보여 준 뒤에 루틴이 바뀌어 실행하지 않았다\" by=화면"}));
}

TEST_F(RoutineCommands, ARoutineSwitchedOffSinceItWasShownIsNotOffered) {
    const std::string args = shown_r1();
    std::string off = r1;
    off.replace(off.find(R"("isActive":true)"), 15, R"("isActive":false)");
    stub.script(std::string(graphql_path), {data_answer(device_list()), data_answer(routine_list({off}))});
    EXPECT_EQ(command("iot_run_routine", args), CommandReply(fail("실행할 수 있는 루틴 목록에 없다")));
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST_F(RoutineCommands, ARunTheServiceDoesNotTakeFailsAndFreesTheLock) {
    const std::string args = shown_r1();
    for (std::string_view ran :
         {R"({"runManualRoutine":false})", R"({"runManualRoutine":null})", R"({})", R"({"runManualRoutine":"true"})"}) {
        stub.script(std::string(graphql_path),
                    {data_answer(device_list()), data_answer(routine_list({r1})), data_answer(ran)});
        EXPECT_EQ(command("iot_run_routine", args), CommandReply(fail("iot-api 가 루틴을 받지 않았다"))) << ran;
        EXPECT_FALSE(login->routine_lock.held()) << ran;
    }
    stub.script(std::string(graphql_path), {data_answer(device_list()), data_answer(routine_list({r1})),
                                            data_answer(R"({"runManualRoutine":true})")});
    EXPECT_EQ(command("iot_run_routine", args), CommandReply("null"));
}

TEST_F(RoutineCommands, ASecondRunWhileOneWaitsIsRefusedAtOnce) {
    const std::string args = shown_r1();
    HttpStub::Answer never = data_answer(R"({"runManualRoutine":true})");
    never.hang = true;
    stub.script(std::string(graphql_path), {data_answer(device_list()), data_answer(routine_list({r1})), never});
    LogCapture log("info");
    auto first = boost::asio::co_spawn(loop.io, table.run(shared, "iot_run_routine", args), boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return stub.requests().size() == 3; }));
    EXPECT_TRUE(login->routine_lock.held());
    EXPECT_EQ(command("iot_run_routine", args), CommandReply(fail("다른 루틴을 실행하는 중이라 실행하지 않았다")));
    EXPECT_EQ(stub.requests().size(), 3u);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    // The first gives up at its time limit, and the lock is free for the next.
    clock.wait_for_sleepers(hv::testing::ManualSteadyClock::start + iot_request_timeout, 3);
    clock.advance(iot_request_timeout);
    const CommandReply timed_out = first.get();
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().text().starts_with("iot-api 에 닿지 못했다")) << timed_out.error().text();
    EXPECT_FALSE(login->routine_lock.held());
    EXPECT_EQ(log.count("reason=\"다른 루틴을 실행하는 중이라 실행하지 않았다\" by=화면"), 1u);
    stub.script(std::string(graphql_path), {data_answer(device_list()), data_answer(routine_list({r1})),
                                            data_answer(R"({"runManualRoutine":true})")});
    EXPECT_EQ(command("iot_run_routine", args), CommandReply("null"));
}

TEST_F(RoutineCommands, ANeverOfferedIdIsLoggedOnlyByItsLength) {
    shown_r1();
    LogCapture log("info");
    stub.script(std::string(graphql_path), {data_answer(device_list()), data_answer(routine_list({r1}))});
    const std::string args = R"({"routine":{"id":"가나다ab","name":"몰래","favorite":false,"devices":[]}})";
    EXPECT_EQ(command("iot_run_routine", args), CommandReply(fail("실행할 수 있는 루틴 목록에 없다")));
    EXPECT_EQ(log.target_lines("hv_kiosk"),
              (std::vector<std::string>{" WARN hv_kiosk: 루틴을 실행하지 못했다 routine=\"(내놓지 않은 ID, 5자)\" "
                                        "reason=\"실행할 수 있는 루틴 목록에 없다\" by=화면"}));
    EXPECT_EQ(routine_id_for_log(*login, "r1"), "r1");
    EXPECT_EQ(routine_id_for_log(*login, ""), "(내놓지 않은 ID, 0자)");
}

TEST_F(RoutineCommands, AnArgumentThatIsNoPreviewRunsNothing) {
    LogCapture log("info");
    struct Case {
        std::string args;
        std::string error;
    } cases[] = {
        {"", "command iot_run_routine missing required key routine"},
        {R"({"routine":{"id":"r1","name":"외출","devices":[]}})",
         "invalid args `routine` for command `iot_run_routine`: missing field `favorite`"},
        {R"({"routine":{"id":"r1","name":"외출","favorite":false,"devices":[{"id":"ac1","name":"에어컨","kind":"AIR_CONDITIONER","changes":[{"mode":"cool"}],"says":[]}]}})",
         "invalid args `routine` for command `iot_run_routine`: unknown variant `cool`, expected one of `COOL`, "
         "`HEAT`, `DRY`, `WIND`"},
        {R"({"routine":"r1"})",
         "invalid args `routine` for command `iot_run_routine`: invalid type: string \"r1\", "
         "expected struct Routine"},
    };
    for (const Case& c : cases) EXPECT_EQ(command("iot_run_routine", c.args), CommandReply(fail(c.error))) << c.args;
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_TRUE(log.target_lines("hv_kiosk").empty());
}

TEST_F(RoutineCommands, TheGateRefusesWithoutARunLogLine) {
    LogCapture log("info");
    shared.iot_auth.set(AwaitingApproval{"q1", std::nullopt});
    EXPECT_EQ(command("iot_routines"), CommandReply(fail("기기 인증이 아직 끝나지 않았습니다.")));
    EXPECT_EQ(command("iot_run_routine", R"({"routine":{"id":"r1","name":"외출","favorite":false,"devices":[]}})"),
              CommandReply(fail("기기 인증이 아직 끝나지 않았습니다.")));
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace hv::kiosk::iot
