// The on-screen confirmation and the device tool: four or more changes, or enough small ones in
// one question, wait for the page's answer on a hand-moved clock; a "no", silence, a newer
// dialog or a page that cannot be told change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_ask_support.hpp"
#include "hv/testing/log_capture.hpp"

namespace hv::kiosk::ai {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using hv::testing::ManualSteadyClock;

// What the model is told after a "no", silence or an unreachable page alike; the tests compare it
// word for word.
const std::string cancelled = "화면의 확인 창에서 사람이 취소했다. 아무것도 바꾸지 않았다.";
// The dialog's event for d1 to d4. It lists the devices as L1 to L4, while the tests let the model
// name them in another order.
const std::string four_payload =
    R"({"id":1,"changes":[{"device_id":"L1","name":"조명1","args":{"switch":"ON"}},)"
    R"({"device_id":"L2","name":"조명2","args":{"switch":"ON"}},{"device_id":"L3","name":"조명3","args":{"switch":"ON"}},)"
    R"({"device_id":"L4","name":"조명4","args":{"switch":"ON"}}]})";

// The user turn that carries the cancelled result back to the model. is_error is false: a person's
// "no" is an ordinary outcome of the tool, unlike a plan that could not be made.
std::string cancel_turn(std::string_view id) {
    return fmt::format(
        R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"{}","content":"{}","is_error":false}}]}})",
        id, cancelled);
}

// Each test starts with IoT granted and no routines, so device changes can go out and the dialogs
// here are about devices alone.
struct Confirm : AskFixture {
    void SetUp() override {
        AskFixture::SetUp();
        grant_iot();
        no_routines();
    }
};

// The question has to run in the background: it cannot finish until ai_confirm answers its dialog,
// and wait_for_confirms makes sure the dialog exists before the answer is sent.
TEST_F(Confirm, FourDevicesWaitForTheScreenAndANoChangesNone) {
    hv::testing::LogCapture logs("info");
    stub.script(messages_path,
                {tools(tool_use("t1", "control_devices", switch_on({"d4", "d2", "d1", "d3"}))), said("취소되었어요")});
    auto pending = start(table.run(shared, "ai_ask", ask_args("다 켜 줘", six_devices)));
    wait_for_confirms(1);
    EXPECT_EQ(confirms()[0].payload, four_payload);
    ASSERT_TRUE(run("ai_confirm", R"({"id":1,"ok":false})"));
    auto got = pending.get();
    ASSERT_TRUE(got) << got.error().text();
    // A cancelled plan leaves no trace in actions; the page gets only the model's words.
    EXPECT_EQ(*got, R"({"kind":"said","text":"취소되었어요","actions":[],"media":[],"places":null})");
    EXPECT_EQ(last_turn(1), cancel_turn("t1"));
    EXPECT_TRUE(controlled().empty());
    // The log line records the answer and the size of the plan, here four devices.
    EXPECT_EQ(logs.matching("기기를 바꾸는 확인에 답을 받았다"),
              std::vector<std::string>{
                  " INFO hv_kiosk: 기기를 바꾸는 확인에 답을 받았다 id=1 ok=false routine=false devices=4"});
}

// Runs on the manual clock, so the thirty seconds cost no real time.
TEST_F(Confirm, ThirtySecondsOfSilenceIsANo) {
    stub.script(messages_path, {tools(tool_use("t1", "control_devices", switch_on({"d1", "d2", "d3", "d4", "d5"}))),
                                said("시간이 지났어요")});
    auto pending = start(table.run(shared, "ai_ask", ask_args("다 켜 줘", six_devices)));
    wait_for_confirms(1);
    // The clock may move only once the question sleeps on its deadline. Advanced earlier, the
    // deadline would be counted from the later time and the sums below would not hold.
    clock.wait_for_sleeper(ManualSteadyClock::start + 30s);
    clock.advance(29s);
    // At 29 seconds the question must still be open; the next second reaches the limit of 30 and
    // ends it.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    auto got = pending.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(last_turn(1), cancel_turn("t1"));
    EXPECT_TRUE(controlled().empty());
    // The late answer finds nothing waiting and the stale dialog goes.
    answer_confirmation(shared, 1, true);
    EXPECT_FALSE(shared.pending_confirm.lock()->has_value());
}

// The model names d4, d2, d1, d3, yet the changes go out as L1, L2, L3, L4, the order in which the
// dialog listed them.
TEST_F(Confirm, AYesCarriesOutThePlanInDeviceOrder) {
    stub.script(messages_path,
                {tools(tool_use("t1", "control_devices", switch_on({"d4", "d2", "d1", "d3"}))), said("켰어요")});
    auto pending = start(table.run(shared, "ai_ask", ask_args("다 켜 줘", six_devices)));
    wait_for_confirms(1);
    ASSERT_TRUE(run("ai_confirm", R"({"id":1,"ok":true})"));
    auto got = pending.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(controlled(), (std::vector<std::string>{"L1", "L2", "L3", "L4"}));
    EXPECT_EQ(*got, R"({"kind":"said","text":"켰어요","actions":[)"
                    R"({"device_id":"L1","name":"조명1","args":{"switch":"ON"},"ok":true},)"
                    R"({"device_id":"L2","name":"조명2","args":{"switch":"ON"},"ok":true},)"
                    R"({"device_id":"L3","name":"조명3","args":{"switch":"ON"},"ok":true},)"
                    R"({"device_id":"L4","name":"조명4","args":{"switch":"ON"},"ok":true}],"media":[],"places":null})");
    // The two sides get different views of the same outcome. The model reads device names and a
    // short "switch=ON" text, as a JSON array escaped inside the result string, while the page
    // above gets device ids and the args object.
    EXPECT_EQ(last_turn(1),
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")"
              R"([{\"device\":\"조명1\",\"set\":\"switch=ON\",\"ok\":true,\"error\":null},)"
              R"({\"device\":\"조명2\",\"set\":\"switch=ON\",\"ok\":true,\"error\":null},)"
              R"({\"device\":\"조명3\",\"set\":\"switch=ON\",\"ok\":true,\"error\":null},)"
              R"({\"device\":\"조명4\",\"set\":\"switch=ON\",\"ok\":true,\"error\":null}]","is_error":false}]})");
}

// Calls ask_confirmation directly, with a plan of a single device. The dialog appears all the
// same, so the rule of four is applied by the caller and not here.
TEST_F(Confirm, ANewerDialogEndsTheOlderAndItsAnswerIsIgnored) {
    std::vector<Planned> plan{Planned{"L1", "조명1", "switch=ON", *hv::json::OwnedValue::parse(R"({"switch":"ON"})")}};
    // Each call takes its subject over, so the plan is copied for every dialog.
    ConfirmSubject first_subject = plan;
    auto first = start(ask_confirmation(std::move(first_subject), shared, 0));
    wait_for_confirms(1);
    ConfirmSubject second_subject = plan;
    auto second = start(ask_confirmation(std::move(second_subject), shared, 0));
    wait_for_confirms(2);
    // Opening the second dialog is what answers the first with a "no"; nobody has answered yet.
    EXPECT_FALSE(first.get());
    // Seven characters reach just past the id, which is all that matters here.
    EXPECT_EQ(confirms()[1].payload.substr(0, 7), R"({"id":2)");
    answer_confirmation(shared, 1, true);
    // The "yes" for dialog 1 must not release dialog 2, which would carry out something the person
    // had not agreed to.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    answer_confirmation(shared, 2, true);
    EXPECT_TRUE(second.get());
    // A second answer to the same dialog finds nothing.
    answer_confirmation(shared, 2, false);
    EXPECT_FALSE(shared.pending_confirm.lock()->has_value());
}

// The last argument of ask_confirmation says which conversation the question belongs to. After one
// reset, 0 is stale and 1 is current.
TEST_F(Confirm, AQuestionOfAResetConversationShowsNoDialogAndTakesNoId) {
    std::vector<Planned> plan{Planned{"L1", "조명1", "switch=ON", *hv::json::OwnedValue::parse(R"({"switch":"ON"})")}};
    ASSERT_TRUE(run("ai_reset", ""));
    ConfirmSubject stale = plan;
    auto refused = start(ask_confirmation(std::move(stale), shared, 0));
    // Checked before get(), which would block the test if the stale question were waiting for an
    // answer.
    ASSERT_TRUE(ends(refused));
    EXPECT_FALSE(refused.get());
    EXPECT_TRUE(confirms().empty());
    EXPECT_FALSE(shared.pending_confirm.lock()->has_value());
    ConfirmSubject current = plan;
    auto asked = start(ask_confirmation(std::move(current), shared, 1));
    wait_for_confirms(1);
    // The refused question used up no number, so the first dialog shown still has id 1.
    EXPECT_EQ(confirms()[0].payload.substr(0, 7), R"({"id":1)");
    answer_confirmation(shared, 1, true);
    EXPECT_TRUE(asked.get());
}

// With no page to show the dialog, waiting thirty seconds would be pointless. The question
// therefore runs to its end in the foreground, with no answer given and no clock moved.
TEST_F(Confirm, APageThatCannotBeToldIsANoAtOnce) {
    hv::testing::LogCapture logs("info");
    page->failing = true;
    stub.script(messages_path,
                {tools(tool_use("t1", "control_devices", switch_on({"d1", "d2", "d3", "d4"}))), said("못 바꿨어요")});
    auto got = run("ai_ask", ask_args("다 켜 줘", six_devices));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(last_turn(1), cancel_turn("t1"));
    EXPECT_TRUE(controlled().empty());
    EXPECT_EQ(
        logs.matching("확인 창을 띄우라고"),
        std::vector<std::string>{
            " WARN hv_kiosk: 확인 창을 띄우라고 화면에 알리지 못했다 error=\"창 main 에 ai-confirm 이벤트를 보내지 못했다: 창이 닫혔다\""});
    // The "no" is not logged as an answer, since no person gave one; only the warning above tells
    // of it.
    EXPECT_EQ(logs.count("기기를 바꾸는 확인에 답을 받았다"), 0u);
}

// Splitting a large change into small calls must not avoid the dialog. Call a changes two devices
// without asking; call b would bring the total to 2 + 2 = 4, so it waits for the screen.
TEST_F(Confirm, SmallPlansThatAddUpToFourAreConfirmedFirst) {
    stub.script(messages_path, {tools(tool_use("a", "control_devices", switch_on({"d1", "d2"})) + "," +
                                      tool_use("b", "control_devices", switch_on({"d3", "d4"})) + "," +
                                      tool_use("c", "control_devices",
                                               R"({"changes":[{"device":"d5","set":{"switch":"ON"}},)"
                                               R"({"device":"d6","set":{"lock":"LOCK"}}]})")),
                                said("두 개만 켰어요")});
    auto pending = start(table.run(shared, "ai_ask", ask_args("하나씩 켜 줘", six_devices)));
    wait_for_confirms(1);
    // The dialog shows only what is still to be done, L3 and L4; L1 and L2 have already been
    // switched.
    EXPECT_EQ(confirms()[0].payload, R"({"id":1,"changes":[{"device_id":"L3","name":"조명3","args":{"switch":"ON"}},)"
                                     R"({"device_id":"L4","name":"조명4","args":{"switch":"ON"}}]})");
    ASSERT_TRUE(run("ai_confirm", R"({"id":1,"ok":false})"));
    // The "no" to call b does not reset the tally: call c has two changes, as call a had, and yet
    // it asks.
    wait_for_confirms(2);
    ASSERT_EQ(confirms().size(), 2u);
    EXPECT_EQ(confirms()[1].payload.substr(0, 7), R"({"id":2)");
    ASSERT_TRUE(run("ai_confirm", R"({"id":2,"ok":false})"));
    auto got = pending.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(controlled(), (std::vector<std::string>{"L1", "L2"}));
    // The second request holds the question, the model's calls and then the results, hence index
    // 2. All three calls are answered in that one turn.
    auto body = hv::json::OwnedValue::parse(message_bodies().at(1));
    const hv::json::Value* results = body->pointer("/messages/2/content");
    ASSERT_EQ(results->items().size(), 3u);
    EXPECT_EQ(hv::json::find_member(results->items()[1], "content")->as_string(), cancelled);
    EXPECT_EQ(hv::json::find_member(results->items()[2], "content")->as_string(), cancelled);
}

// Four devices agreed on the screen and one more make five, but the agreed ones are left out of
// the tally, so the single change goes out without a second dialog.
TEST_F(Confirm, APlanConfirmedOnTheScreenDoesNotCountTowardsTheNext) {
    stub.script(messages_path, {tools(tool_use("a", "control_devices", switch_on({"d1", "d2", "d3", "d4"})) + "," +
                                      tool_use("b", "control_devices", switch_on({"d5"}))),
                                said("켰어요")});
    auto pending = start(table.run(shared, "ai_ask", ask_args("다 켜 줘", six_devices)));
    wait_for_confirms(1);
    ASSERT_TRUE(run("ai_confirm", R"({"id":1,"ok":true})"));
    ASSERT_TRUE(pending.get());
    EXPECT_EQ(confirms().size(), 1u);
    EXPECT_EQ(controlled(), (std::vector<std::string>{"L1", "L2", "L3", "L4", "L5"}));
}

// Two changes stay below four, so no dialog opens and the question can run in the foreground. The
// lock is refused by itself and does not hold back the light.
TEST_F(Confirm, TheDoorLockIsRefusedAndTheOtherDeviceStillChanges) {
    hv::testing::LogCapture logs("info");
    stub.script(messages_path,
                {tools(tool_use(
                     "t1", "control_devices",
                     R"({"changes":[{"device":"d6","set":{"lock":"UNLOCK"}},{"device":"d2","set":{"switch":"ON"}}]})")),
                 said("조명만 켰어요")});
    auto got = run("ai_ask", ask_args("문 열고 불 켜 줘", six_devices));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(controlled(), std::vector<std::string>{"L2"});
    // The result is not an error as a whole, since each entry has its own ok. The refused lock
    // comes after the light, although the model named it first.
    EXPECT_EQ(
        last_turn(1),
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")"
        R"([{\"device\":\"조명2\",\"set\":\"switch=ON\",\"ok\":true,\"error\":null},)"
        R"({\"device\":\"현관 도어락\",\"set\":\"lock=UNLOCK\",\"ok\":false,\"error\":\"AI 로는 바꾸지 않는 기기다(DOOR_LOCK)\"}]","is_error":false}]})");
    // The page also sees the refused change, with ok false and the reason; an entry that succeeded
    // has no error member.
    EXPECT_EQ(
        *got,
        R"({"kind":"said","text":"조명만 켰어요","actions":[)"
        R"({"device_id":"L2","name":"조명2","args":{"switch":"ON"},"ok":true},)"
        R"x({"device_id":"D1","name":"현관 도어락","args":{"lock":"UNLOCK"},"ok":false,"error":"AI 로는 바꾸지 않는 기기다(DOOR_LOCK)"}],"media":[],"places":null})x");
    EXPECT_EQ(logs.matching("AI 가 시킨 기기 제어를 하지 못했다"),
              std::vector<std::string>{" WARN hv_kiosk::ai::claude: AI 가 시킨 기기 제어를 하지 못했다 device=D1 "
                                       "reason=\"AI 로는 바꾸지 않는 기기다(DOOR_LOCK)\""});
    EXPECT_EQ(logs.count("AI 가 기기 제어를 요청했다 device=L2"), 1u);
}

// The model keeps calling for one device at a time; the fourth call waits for the screen when
// the resident leaves the tab (the page resets the conversation).
TEST_F(Confirm, LeavingEndsTheQuestionItsDialogIsANoAndNothingMoreIsSent) {
    hv::testing::LogCapture logs("info");
    std::string calls;
    // Forty calls of one device each, going round d1 to d5: i = 4 gives d5 and i = 5 gives d1
    // again. The first three pass, and the fourth, for d4, makes 3 + 1 = 4 and opens the dialog.
    for (int i = 0; i < 40; ++i) {
        if (i > 0) calls += ",";
        const std::string number = fmt::format("d{}", i % 5 + 1);
        calls += tool_use(fmt::format("c{}", i), "control_devices", switch_on({number}));
    }
    stub.script(messages_path, {tools(calls), said("다 켰어요")});
    auto pending = start(table.run(shared, "ai_ask", ask_args("하나씩 다 켜 줘", six_devices)));
    wait_for_confirms(1);
    EXPECT_EQ(controlled(), (std::vector<std::string>{"L1", "L2", "L3"}));

    ASSERT_TRUE(run("ai_reset", ""));
    // The open dialog was answered "no" by the reset itself.
    EXPECT_FALSE(shared.pending_confirm.lock()->has_value());
    // The question must end by itself after the reset, with neither an answer from the page nor a
    // step of the clock.
    ASSERT_TRUE(ends(pending));
    auto got = pending.get();
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), "대화가 끝나서 이 질문을 그만두었다");
    // Same three as before the reset: neither the waiting fourth change nor the 36 calls after it
    // were carried out.
    EXPECT_EQ(controlled(), (std::vector<std::string>{"L1", "L2", "L3"}));
    EXPECT_EQ(confirms().size(), 1u);
    // Nor did the model hear of it again.
    EXPECT_EQ(message_bodies().size(), 1u);
    // The abandoned question must not leave its turns behind for the next conversation.
    EXPECT_TRUE(shared.conversation.lock()->turns.empty());
    // The reset's "no" is logged like a person's. devices=1 counts the plan in the dialog, not the
    // three changes made before it.
    EXPECT_EQ(logs.matching("기기를 바꾸는 확인에 답을 받았다"),
              std::vector<std::string>{
                  " INFO hv_kiosk: 기기를 바꾸는 확인에 답을 받았다 id=1 ok=false routine=false devices=1"});
    // Leaving is a normal end, logged as information; the count below makes sure it is not
    // reported as a failed answer too.
    EXPECT_EQ(logs.matching("질문을 그만두었다"),
              std::vector<std::string>{" INFO hv_kiosk: 대화가 끝나 질문을 그만두었다"});
    EXPECT_EQ(logs.count("답을 짓지 못했다"), 0u);

    // The left dialog's id answers nothing in the next conversation, whose ids go on.
    stub.script(messages_path,
                {tools(tool_use("t1", "control_devices", switch_on({"d1", "d2", "d3", "d4"}))), said("켰어요")});
    auto next = start(table.run(shared, "ai_ask", ask_args("다 켜 줘", six_devices)));
    wait_for_confirms(2);
    EXPECT_EQ(confirms()[1].payload.substr(0, 7), R"({"id":2)");
    // The command itself succeeds with an old id, but the open dialog keeps waiting for its own.
    ASSERT_TRUE(run("ai_confirm", R"({"id":1,"ok":true})"));
    EXPECT_TRUE(shared.pending_confirm.lock()->has_value());
    ASSERT_TRUE(run("ai_confirm", R"({"id":2,"ok":true})"));
    ASSERT_TRUE(next.get());
    // The list covers the whole test: three changes from the abandoned question, then the four
    // agreed to in the new one.
    EXPECT_EQ(controlled(), (std::vector<std::string>{"L1", "L2", "L3", "L1", "L2", "L3", "L4"}));
}

// d9 is not in the device list, so the planner turns the call down before there is anything to
// confirm or send. Here is_error is true, which tells the model that its call was wrong and not
// that a person declined.
TEST_F(Confirm, APlannerRefusalSendsNothing) {
    stub.script(messages_path,
                {tools(tool_use("t1", "control_devices", R"({"changes":[{"device":"d9","set":{"switch":"ON"}}]})")),
                 said("없는 기기예요")});
    ASSERT_TRUE(run("ai_ask", ask_args("켜 줘", six_devices)));
    EXPECT_EQ(last_turn(1), R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",)"
                            R"("content":"보내지 않았다: d9 는 목록에 없는 기기다","is_error":true}]})");
    EXPECT_TRUE(controlled().empty());
}

}  // namespace
}  // namespace hv::kiosk::ai
