// The answers to the pages and the assistant's plans, written exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hv/kiosk/records/plans.hpp"
#include "hv/kiosk/records/screen.hpp"
#include "records_support.hpp"

namespace hv::kiosk {
namespace {

hv::json::OwnedValue value(std::string_view text) { return *hv::json::OwnedValue::parse(text); }

TEST(ScreenAnswers, PlacesAnswerWithNullDistanceAndAWholeCentre) {
    PlacesAnswer answer;
    answer.center = PlacePoint{"", 37.0, 127.5};
    Place near;
    near.name = "카페 \"달\"";
    near.category = "음식점 > 카페";
    near.distance_m = 120;
    near.address = "서울 중구";
    near.lat = 37.5;
    near.lng = 127.0;
    near.image_urls = {"https://img.example/1.jpg"};
    Place far;
    far.name = "공원";
    answer.results = {near, far};
    EXPECT_EQ(write_places_answer(answer),
              R"({"center":{"name":"","lat":37.0,"lng":127.5},"results":[)"
              R"({"name":"카페 \"달\"","category":"음식점 > 카페","distance_m":120,"address":"서울 중구","phone":"",)"
              R"("url":"","lat":37.5,"lng":127.0,"image_urls":["https://img.example/1.jpg"]},)"
              R"({"name":"공원","category":"","distance_m":null,"address":"","phone":"","url":"","lat":null,)"
              R"("lng":null,"image_urls":[]}]})");
    EXPECT_EQ(write_places_answer(PlacesAnswer{PlacePoint{"본사", 37.25, 127.0}, {}}),
              R"({"center":{"name":"본사","lat":37.25,"lng":127.0},"results":[]})");
}

TEST(ScreenAnswers, PlacePointAndNoPoint) {
    EXPECT_EQ(write_place_point(PlacePoint{"로비", 37.0, 127.0}), R"({"name":"로비","lat":37.0,"lng":127.0})");
    EXPECT_EQ(write_place_point(std::optional<PlacePoint>{}), "null");
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(write_place_point(PlacePoint{"x", std::nan(""), inf}), R"({"name":"x","lat":null,"lng":null})");
    EXPECT_EQ(write_place_point(PlacePoint{"x", 0.1, 1e-7}), R"({"name":"x","lat":0.1,"lng":1e-07})");
}

TEST(ScreenAnswers, AssistantAnswerWithoutPlaces) {
    AssistantAnswer answer;
    answer.kind = AnswerKind::refused;
    answer.text = "그 질문에는 답하기 어려워요. 다른 것을 물어봐 주세요.";
    EXPECT_EQ(write_assistant_answer(answer),
              R"({"kind":"refused","text":"그 질문에는 답하기 어려워요. 다른 것을 물어봐 주세요.",)"
              R"("actions":[],"media":[],"places":null})");

    AssistantAnswer said;
    said.text = "켰어요\n\"거실\"\t끝";
    said.actions.push_back(ControlOutcome{"d-1", "거실 등", "switch=on", value(R"({"switch":"on"})"), true, {}});
    said.media.push_back(StopMusic{});
    said.places = PlacesAnswer{PlacePoint{"", 37.0, 127.0}, {}};
    EXPECT_EQ(write_assistant_answer(said),
              R"({"kind":"said","text":"켰어요\n\"거실\"\t끝","actions":[{"device_id":"d-1","name":"거실 등",)"
              R"("args":{"switch":"on"},"ok":true}],"media":[{"kind":"stop_music"}],)"
              R"("places":{"center":{"name":"","lat":37.0,"lng":127.0},"results":[]}})");
}

TEST(ScreenAnswers, ReplyTextJoinsTextItemsAndTrims) {
    using testing::read_parsed;
    const auto reply = [](std::string_view text) {
        return read_parsed(text, [](const auto& v) { return Result<std::string>(reply_text(v)); });
    };
    EXPECT_EQ(*reply(R"([{"type":"text","text":"  안녕"},{"type":"tool_use","id":"t","name":"x","input":{}},)"
                     R"({"type":"text","text":"하세요 \n"}])"),
              "안녕하세요");
    EXPECT_EQ(*reply(R"([{"type":"text","text":5},{"type":"text","text":" a "},{"type":"Text","text":"b"},)"
                     R"({"text":"c"},"text",{"type":"text"}])"),
              "a");
    EXPECT_EQ(*reply(R"([])"), "");
    EXPECT_EQ(*reply("[{\"type\":\"text\",\"text\":\"\\u3000말\\u3000\"}]"), "말");
}

TEST(Plans, PlannedWritesItsDeviceAndArgsOnly) {
    Planned empty{"d-9", "안방 \"에어컨\" \\", "mode=COOL", value("{}")};
    EXPECT_EQ(hv::json::encode(write_planned(empty)), R"({"device_id":"d-9","name":"안방 \"에어컨\" \\","args":{}})");
    Planned nested{"d-1", "조명", "color.brightness=50",
                   value(R"({"color":{"brightness":50,"t":-3,"f":1.5},"big":18446744073709551615,"n":null})")};
    EXPECT_EQ(hv::json::encode(write_planned(nested)),
              R"({"device_id":"d-1","name":"조명","args":{"color":{"brightness":50,"t":-3,"f":1.5},)"
              R"("big":18446744073709551615,"n":null}})");
}

TEST(Plans, ControlOutcomeWithAndWithoutError) {
    std::string out;
    write_control_outcome(ControlOutcome{"d-1", "거실", "switch=on", value(R"({"switch":"on"})"), true, {}}, out);
    EXPECT_EQ(out, R"({"device_id":"d-1","name":"거실","args":{"switch":"on"},"ok":true})");
    out = "[";
    write_control_outcome(
        ControlOutcome{"d-2", "주방", "switch=off", value(R"({"switch":"off"})"), false, "기기가 응답하지 않았다"},
        out);
    EXPECT_EQ(
        out,
        R"([{"device_id":"d-2","name":"주방","args":{"switch":"off"},"ok":false,"error":"기기가 응답하지 않았다"})");
}

TEST(Plans, TheFourMediaActions) {
    const auto written = [](const MediaAction& a) {
        std::string out;
        write_media_action(a, out);
        return out;
    };
    EXPECT_EQ(written(PlayMusic{"jazz", "재즈", {"t2", "t1"}, {}}),
              R"({"kind":"play_music","style":"jazz","name":"재즈","tracks":["t2","t1"]})");
    EXPECT_EQ(written(PlayMusic{"jazz", "재즈", {}, "t1"}),
              R"({"kind":"play_music","style":"jazz","name":"재즈","tracks":[],"start":"t1"})");
    EXPECT_EQ(written(StopMusic{}), R"({"kind":"stop_music"})");
    EXPECT_EQ(written(PlayVideo{"v1", "바다"}), R"({"kind":"play_video","video":"v1","name":"바다"})");
    EXPECT_EQ(written(StopVideo{}), R"({"kind":"stop_video"})");
}

}  // namespace
}  // namespace hv::kiosk
