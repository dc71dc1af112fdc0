// The tool steps against the stub as the IoT service and the Kakao search: the radius rules
// and their one retry, the last good search's places, the weather's texts, and the routine
// tools with their confirmation and the once-per-question rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_ask_support.hpp"
#include "hv/json/writer.hpp"
#include "hv/kiosk/iot/weather.hpp"
#include "hv/testing/log_capture.hpp"

namespace hv::kiosk::ai {
namespace {

using namespace testing;

// The stub answers by path, so the keyword search and the image search are scripted apart, and
// of_path() can pick out the requests of one of them.
const std::string keyword_path = "/v2/local/search/keyword.json";
const std::string image_path = "/v2/search/image";

// The name goes into the JSON as it is, with no escaping, so it must not hold a quote or a
// backslash. The doubled braces are fmt's way to write one brace. The coordinates and the distance
// are strings here, while the tool result turns "120" into the number 120.
std::string one_document(std::string_view name) {
    return fmt::format(
        R"({{"documents":[{{"place_name":"{}","category_name":"의료 > 약국","road_address_name":"중구 1",)"
        R"("phone":"02-1","x":"127.25","y":"37.5","distance":"120"}}]}})",
        name);
}

struct Tools : AskFixture {
    void SetUp() override {
        AskFixture::SetUp();
        grant_iot();
        kakao();
        // Image searches find nothing by default, so a test that is about places has just the
        // keyword search to script.
        stub.script(image_path, json_answer(200, R"({"documents":[]})"));
    }
    // The "radius" of each keyword search, in order.
    std::vector<std::string> radii() const {
        // For "radius=1000&x=1" the value starts seven characters after the match and ends before
        // the next '&', which gives "1000". If the radius comes last, the length is huge and
        // substr stops at the end of the target. A search without a radius still adds "?", so the
        // number of entries stays the number of searches.
        std::vector<std::string> out;
        for (auto& r : of_path(keyword_path)) {
            const auto at = r.target.find("radius=");
            out.push_back(at == std::string::npos ? "?" : r.target.substr(at + 7, r.target.find('&', at) - at - 7));
        }
        return out;
    }
    // The content and is_error of a tool result in the last turn of request `n`.
    std::pair<std::string, bool> result(std::size_t n, std::size_t block = 0) {
        // The results of one turn travel in the request after it, so request 1 carries those of
        // the first turn. Reading the last message keeps this right when earlier questions come
        // before it in the same body. A block that is not there gives "(none)", which matches no
        // expected text.
        auto body = hv::json::OwnedValue::parse(message_bodies().at(n));
        const auto messages = body->pointer("/messages")->items();
        const hv::json::Value* blocks = hv::json::find_member(messages.back(), "content");
        if (!blocks || blocks->items().size() <= block) return {"(none)", false};
        const auto& b = blocks->items()[block];
        return {std::string(hv::json::find_member(b, "content")->as_string()),
                hv::json::find_member(b, "is_error")->as_bool()};
    }
};

TEST_F(Tools, TheSearchRadiusIsHeldAndWidenedOnceWhenNothingIsNear) {
    no_routines();
    struct Case {
        const char* input;
        bool found;
        std::vector<std::string> radii;
    };
    // A missing, quoted, fractional or negative radius falls back to 1000, and a whole number is
    // held between 100 and 20000. The largest unsigned 64-bit number is still a number, so it
    // gives 20000 and not the default. With nothing found, 2000 is tried again at three times the
    // size, 6000. 5000 is not tried again, though 15000 would still be within the upper bound.
    const Case cases[] = {
        {R"({"query":"약국"})", true, {"1000"}},
        {R"({"query":"약국","radius":0})", true, {"100"}},
        {R"({"query":"약국","radius":50})", true, {"100"}},
        {R"({"query":"약국","radius":30000})", true, {"20000"}},
        {R"({"query":"약국","radius":18446744073709551615})", true, {"20000"}},
        {R"({"query":"약국","radius":"1500"})", true, {"1000"}},
        {R"({"query":"약국","radius":1500.5})", true, {"1000"}},
        {R"({"query":"약국","radius":-5})", true, {"1000"}},
        {R"({"query":"약국","radius":2000})", false, {"2000", "6000"}},
        {R"({"query":"약국","radius":5000})", false, {"5000"}},
    };
    for (const Case& c : cases) {
        // radii() and result(1) count from the first recorded request, so the requests of the
        // previous case have to go first.
        stub.clear_requests();
        // One scripted answer serves both searches of a widened case, so the second one finds
        // nothing either.
        stub.script(keyword_path, json_answer(200, c.found ? one_document("온누리약국") : R"({"documents":[]})"));
        stub.script(messages_path, {tools(tool_use("s", "search_nearby", c.input)), said("찾았어요")});
        auto got = run("ai_ask", ask_args("약국 어디"));
        ASSERT_TRUE(got) << c.input << ": " << got.error().text();
        EXPECT_EQ(radii(), c.radii) << c.input;
        // Finding nothing is a normal result for the model, not a tool error, even after the wider
        // search.
        EXPECT_FALSE(result(1).second) << c.input;
    }
}

TEST_F(Tools, TheLastGoodSearchsPlacesAreTheAnswers) {
    no_routines();
    // The answers are used up in order: the two searches of the first turn take the two
    // pharmacies, and the first search of the second turn takes the 500. The blank query needs no
    // fourth answer, because it is refused before a search.
    stub.script(keyword_path, {json_answer(200, one_document("첫약국")), json_answer(200, one_document("둘째약국")),
                               json_answer(500, "{}", "Internal Server Error")});
    stub.script(messages_path, {tools(tool_use("a", "search_nearby", R"({"query":"약국"})") + "," +
                                      tool_use("b", "search_nearby", R"({"query":"약국"})")),
                                tools(tool_use("c", "search_nearby", R"({"query":"약국"})") + "," +
                                      tool_use("d", "search_nearby", R"({"query":"  "})")),
                                said("둘째약국이 가까워요")});
    auto got = run("ai_ask", ask_args("약국"));
    ASSERT_TRUE(got) << got.error().text();
    auto answer = hv::json::OwnedValue::parse(*got);
    ASSERT_TRUE(answer);
    // Two searches succeeded and two failed after them. The page gets the places of the later
    // success, so neither failure clears or replaces what was kept.
    EXPECT_EQ(answer->pointer("/places/results/0/name")->as_string(), "둘째약국");
    EXPECT_EQ(answer->pointer("/places/center/name")->as_string(), "101동");
    // The model gets a shorter form than the search gave: the category keeps its last part, "의료 >
    // 약국" becoming "약국", the distance is a number, and the coordinates are left out.
    EXPECT_EQ(
        result(1, 1).first,
        R"({"count":1,"results":[{"name":"둘째약국","category":"약국","distance_m":120,"address":"중구 1","phone":"02-1"}]})");
    // Just the start is compared, up to the status code, so the wording after it may change
    // without breaking this test.
    const auto failed = result(2, 0);
    EXPECT_EQ(failed.first.rfind("주변을 찾지 못했다: 카카오가 장소 검색을 받지 않았다(500", 0), 0u) << failed.first;
    EXPECT_TRUE(failed.second);
    EXPECT_EQ(result(2, 1), std::make_pair(std::string("주변을 찾지 못했다: 검색어가 비어 있다"), true));
}

TEST_F(Tools, WithoutCoordinatesNothingIsSearched) {
    no_routines();
    // This replaces the grant that SetUp stored with one whose place has a name but no
    // coordinates. It has to come after SetUp, which would otherwise overwrite it.
    shared.iot_auth.set(grant_of(R"({"id":"P1","name":"101동"})"));
    stub.script(messages_path, {tools(tool_use("s", "search_nearby", R"({"query":"약국"})")), said("못 찾았어요")});
    ASSERT_TRUE(run("ai_ask", ask_args("약국")));
    // The question itself still succeeds: the lack of coordinates reaches the model as a tool
    // error, and the model goes on to answer.
    EXPECT_EQ(result(1), std::make_pair(std::string("주변을 찾지 못했다: 이 키오스크의 설치 장소에 좌표가 없어 "
                                                    "주변을 찾을 수 없다"),
                                        true));
    EXPECT_TRUE(of_path(keyword_path).empty());
}

TEST_F(Tools, TheWeatherIsTheTrimmedAnswerOrItsFailure) {
    no_routines();
    const std::string weather = R"({"current":{"temperature":3.5,"condition":"맑음"}})";
    stub.script(graphql, data_answer(fmt::format(R"({{"weatherAllInOne":{}}})", weather)));
    stub.script(messages_path, {tools(tool_use("w", "get_weather", "{}")), said("맑아요")});
    ASSERT_TRUE(run("ai_ask", ask_args("날씨")));
    // The expected text is built with the same weather_tool_result that trims the answer, so this
    // checks what is handed to the model and not the trimming rules themselves.
    hv::json::Writer w;
    hv::json::write_value(w, iot::weather_tool_result(*hv::json::OwnedValue::parse(weather)));
    EXPECT_EQ(result(1), std::make_pair(w.take(), false));

    stub.clear_requests();
    // A good answer whose weather member is null counts as a failure, with its own text and
    // is_error set.
    stub.script(graphql, data_answer(R"({"weatherAllInOne":null})"));
    stub.script(messages_path, {tools(tool_use("w", "get_weather", "{}")), said("몰라요")});
    ASSERT_TRUE(run("ai_ask", ask_args("날씨")));
    EXPECT_EQ(result(1), std::make_pair(std::string("날씨를 받지 못했다: iot-api 의 답에 날씨가 없다"), true));
}

// The place's devices, one manual routine switching L1 on, and every run accepted, in one
// answer that each operation reads its own member of.
const std::string routine_data = fmt::format(
    R"({{"deviceList":{{"items":{}}},"routineList":{{"items":[{{"id":"r1","name":"저녁 모드","placeId":"P1",)"
    R"("isManual":true,"isActive":true,"actions":[{{"id":"s1","type":"DEVICE","deviceId":"L1",)"
    R"("config":{{"state":{{"switch":"ON"}}}}}}]}}]}},"runManualRoutine":true}})",
    six_items);

struct Routines : Tools {
    void SetUp() override {
        Tools::SetUp();
        // This has to follow Tools::SetUp, so that the routine data is what the service answers in
        // the tests below.
        stub.script(graphql, data_answer(routine_data));
    }
    // Reads and runs go to the same path and get the same answer, so just the request body tells
    // them apart. Each comparison adds 1 for a run and 0 for a read.
    std::size_t runs() const {
        std::size_t n = 0;
        for (auto& r : of_path(graphql)) n += r.body.find("runManualRoutine") != std::string::npos;
        return n;
    }
};

TEST_F(Routines, ARoutineRunsOnceAPersonConfirmsAndOnlyOncePerQuestion) {
    hv::testing::LogCapture logs("info");
    // The first turn asks for the run. The second asks for the same run again, for an unknown
    // routine and for the list, so one request carries the three outcomes side by side.
    stub.script(messages_path, {tools(tool_use("a", "run_routine", R"({"routine_id":"r1"})")),
                                tools(tool_use("b", "run_routine", R"({"routine_id":"r1"})") + "," +
                                      tool_use("c", "run_routine", R"({"routine_id":"nope"})") + "," +
                                      tool_use("d", "list_routines", "{}")),
                                said("저녁 모드를 실행했어요")});
    // The question stops at the confirmation, so it is started without waiting for its end.
    // Running it to the end here would block before ai_confirm could be sent.
    auto pending = start(table.run(shared, "ai_ask", ask_args("저녁 모드 실행해 줘", six_devices)));
    wait_for_confirms(1);
    const std::string payload = confirms()[0].payload;
    EXPECT_EQ(payload.rfind(R"({"id":1,"routine":{"id":"r1","name":"저녁 모드",)", 0), 0u) << payload;
    // The last 14 characters are exactly `,"changes":[]}`: a routine's confirmation has an empty
    // list of device changes. The part between the start and this end is not compared.
    EXPECT_EQ(payload.substr(payload.size() - 14), R"(,"changes":[]})");
    ASSERT_TRUE(run("ai_confirm", R"({"id":1,"ok":true})"));
    auto got = pending.get();
    ASSERT_TRUE(got) << got.error().text();
    // Two calls named r1, yet one run was sent and one confirmation shown: the repeat is answered
    // without asking the person again.
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(confirms().size(), 1u);

    // The first question offers the routine tools: five tools.
    auto first = hv::json::OwnedValue::parse(message_bodies().at(0));
    EXPECT_EQ(first->pointer("/tools")->items().size(), 5u);
    hv::json::Writer w;
    w.begin_object();
    w.key("accepted");
    w.boolean(true);
    w.key("routine");
    // The records are read again through the same functions the tools use, so the expected text
    // follows their format. This read adds a request to the service but no run.
    auto records = routine_tool_records(*run_on_loop(routines_for_tools(shared)));
    hv::json::write_value(w, records.value().items()[0]);
    w.end_object();
    EXPECT_EQ(result(1), std::make_pair(w.take(), false));
    // The third request holds the question at 0, the first tool calls at 1, their results at 2,
    // the second calls at 3 and their results at 4.
    auto second = hv::json::OwnedValue::parse(message_bodies().at(2));
    auto content = [&](std::size_t i) {
        return std::string(
            hv::json::find_member(second->pointer("/messages/4/content")->items()[i], "content")->as_string());
    };
    EXPECT_EQ(content(0), "이 루틴은 이번 질문에서 이미 실행하라고 보냈다. 다시 보내지 않았다.");
    EXPECT_EQ(content(1), "nope 라는 루틴은 없다. list_routines 로 받은 id 를 쓴다");
    hv::json::Writer lw;
    hv::json::write_value(lw, records);
    EXPECT_EQ(content(2), lw.take());
    // devices=1 is L1, the one device that r1 switches, even though the confirmation listed no
    // changes.
    EXPECT_EQ(logs.count("기기를 바꾸는 확인에 답을 받았다 id=1 ok=true routine=true devices=1"), 1u);
}

TEST_F(Routines, AResetWhileTheRunWaitsForTheScreenRunsNothing) {
    stub.script(messages_path, {tools(tool_use("a", "run_routine", R"({"routine_id":"r1"})") + "," +
                                      tool_use("b", "list_routines", "{}")),
                                said("실행했어요")});
    auto pending = start(table.run(shared, "ai_ask", ask_args("저녁 모드", six_devices)));
    wait_for_confirms(1);
    // Taken while the run still waits for the screen, so it holds the reads made before the
    // confirmation and serves as the baseline for the check after the reset.
    const std::size_t reads = of_path(graphql).size();
    ASSERT_TRUE(run("ai_reset", ""));
    // Checked before get(), which would block for good if the reset left the question waiting.
    ASSERT_TRUE(ends(pending));
    auto got = pending.get();
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), "대화가 끝나서 이 질문을 그만두었다");
    EXPECT_EQ(runs(), 0u);
    // Not even a read: nothing of the question reaches the service after the reset.
    EXPECT_EQ(of_path(graphql).size(), reads);
    // The list_routines call of the same turn is dropped too, and the model is not asked again:
    // its one request is the one that led to the run.
    EXPECT_EQ(confirms().size(), 1u);
    EXPECT_EQ(message_bodies().size(), 1u);
}

TEST_F(Routines, ARefusedRunIsNotMarkedSent) {
    stub.script(messages_path, {tools(tool_use("a", "run_routine", R"({"routine_id":"r1"})")),
                                tools(tool_use("b", "run_routine", R"({"routine_id":"r1"})")), said("안 했어요")});
    auto pending = start(table.run(shared, "ai_ask", ask_args("저녁 모드", six_devices)));
    wait_for_confirms(1);
    ASSERT_TRUE(run("ai_confirm", R"({"id":1,"ok":false})"));
    // The second call has to reach the screen again. If a refusal marked the routine as sent, the
    // call would get the "already sent" text and this second confirmation would not come.
    wait_for_confirms(2);
    ASSERT_TRUE(run("ai_confirm", R"({"id":2,"ok":false})"));
    ASSERT_TRUE(pending.get());
    EXPECT_EQ(runs(), 0u);
    // A refusal by the person is a plain result with is_error false, so the model can tell it from
    // a run that failed.
    EXPECT_EQ(
        result(1),
        std::make_pair(std::string("화면의 확인 창에서 사람이 실행을 누르지 않았다. 루틴을 실행하지 않았다."), false));
}

}  // namespace
}  // namespace hv::kiosk::ai
