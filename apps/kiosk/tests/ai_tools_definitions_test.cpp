#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_tools_support.hpp"
#include "hv/kiosk/ai/tools.hpp"

namespace hv::kiosk::ai {
namespace {

using testing::compact;
using testing::music_catalog;
using testing::video_catalog;

// The tools word for word, as compact JSON.
const std::string control_devices =
    R"json({"name":"control_devices","description":"이 공간의 기기를 바꾼다. 질문 앞의 [이 공간의 기기] 목록에서 '바꿀 수 있는 것'이 있는 기기만, 적힌 항목 이름과 값 범위 그대로 쓴다. 여러 기기를 한 번에 바꿀 수 있다. 결과로 기기마다 성공했는지가 온다.",)json"
    R"json("input_schema":{"type":"object","properties":{"changes":{"type":"array","minItems":1,"items":{"type":"object","properties":{"device":{"type":"string","description":"기기 번호. 예: d3"},"set":{"type":"object","description":"바꿀 항목과 값. 예: {\"switch\": \"ON\", \"color.brightness\": 60}"}},"required":["device","set"]}}},"required":["changes"]}})json";
const std::string search_nearby =
    R"json({"name":"search_nearby","description":"이 키오스크 근처의 장소를 카카오 지도에서 찾는다. 가까운 순으로 이름, 분류, 거리(m), 주소, 전화가 온다.",)json"
    R"json("input_schema":{"type":"object","properties":{"query":{"type":"string","description":"검색어. 예: 약국, 카페, 편의점, 국밥집"},"radius":{"type":"integer","description":"찾을 반경(m). 기본 1000, 최대 20000"}},"required":["query"]}})json";
const std::string get_weather =
    R"json({"name":"get_weather","description":"이 키오스크가 있는 곳의 날씨를 알아본다. 지금 날씨, 미세먼지, 시간별 예보(12시간), 일별 예보(7일)가 온다. 다른 지역의 날씨는 알 수 없다.","input_schema":{"type":"object","properties":{}}})json";
const std::string list_routines =
    R"json({"name":"list_routines","description":"이 공간의 주인이 묶어 둔 루틴(모드, 씬이라고도 부른다)의 목록을 본다. 루틴마다 id, 이름, 실행하면 바뀌는 기기와 무엇으로 바뀌는지가 온다.","input_schema":{"type":"object","properties":{}}})json";
const std::string run_routine =
    R"json({"name":"run_routine","description":"루틴 하나를 실행한다. 사람이 그 루틴의 이름을 말하며 실행해 달라고 했을 때만 부른다. 부르면 화면에 확인 창이 뜨고, 사람이 거기서 실행을 눌러야 실행된다. routine_id 는 list_routines 로 받은 id 다. 결과로 서버가 받았는지와 바뀌는 기기가 온다.",)json"
    R"json("input_schema":{"type":"object","properties":{"routine_id":{"type":"string","description":"list_routines 로 받은 id"}},"required":["routine_id"]}})json";

const std::string music_intro =
    "키오스크 스피커로 음악을 튼다. 아래 스타일 가운데 하나를 고르면 그 스타일의 곡들을 섞어서 이어 튼다.";
const std::string similar_sentence = " 그 뒤로 소리가 비슷한 다른 스타일의 곡이 이어진다.";
const std::string second_screen_sentence =
    " 두 번째 화면에는 음악에 어울리는 영상이 저절로 나온다. 영상을 말하지 않았으면 play_video 는 부르지 않는다.";
const std::string style_lines = R"(\ncalm: 잔잔한 (비 오는 날의 피아노)\njazz: 재즈 (밤의 색소폰)\nquiet: 고요 ())";

std::string play_music(const std::string& sentences) {
    return R"json({"name":"play_music","description":")json" + music_intro + sentences + style_lines +
           R"json(","input_schema":{"type":"object","properties":{"style":{"type":"string","enum":["calm","jazz","quiet"]}},"required":["style"]}})json";
}
const std::string stop_music =
    R"json({"name":"stop_music","description":"틀고 있는 음악을 끈다.","input_schema":{"type":"object","properties":{}}})json";
const std::string play_video =
    R"json({"name":"play_video","description":"키오스크 옆 두 번째 화면에 영상을 반복해서 튼다. 소리는 나지 않는다. 영상:\nv-rain: 빗소리 창가 (분위기 차분함)\nv-fire: 모닥불 (분위기 따뜻함)",)json"
    R"json("input_schema":{"type":"object","properties":{"video":{"type":"string","enum":["v-rain","v-fire"]}},"required":["video"]}})json";
const std::string stop_video =
    R"json({"name":"stop_video","description":"두 번째 화면의 영상을 끄고 시계 화면으로 돌린다.","input_schema":{"type":"object","properties":{}}})json";

// One track has a similar track and one style has videos: both sentences.
const char* full_music = R"({"styles":[{"id":"calm","name":"잔잔한","description":"비 오는 날의 피아노"},
    {"id":"jazz","name":"재즈","description":"밤의 색소폰","videos":["v-rain"]},{"id":"quiet","name":"고요"}],
    "tracks":[{"id":"t1","style":"calm","file":"1.mp3"},{"id":"t2","style":"calm","file":"2.mp3","similar":["t4"]},
    {"id":"t3","style":"calm","file":"3.mp3"},{"id":"t4","style":"jazz","file":"4.mp3"}]})";
const char* plain_music = R"({"styles":[{"id":"calm","name":"잔잔한","description":"비 오는 날의 피아노"},
    {"id":"jazz","name":"재즈","description":"밤의 색소폰"},{"id":"quiet","name":"고요"}],
    "tracks":[{"id":"t1","style":"calm","file":"1.mp3"},{"id":"t4","style":"jazz","file":"4.mp3"}]})";
const char* videos = R"({"videos":[{"id":"v-rain","name":"빗소리 창가","mood":"차분함","file":"rain.mp4"},
    {"id":"v-fire","name":"모닥불","mood":"따뜻함","file":"fire.mp4"}]})";

std::string array_of(const std::vector<std::string>& tools) {
    std::string out = "[";
    for (std::size_t i = 0; i < tools.size(); ++i) out += (i ? "," : "") + tools[i];
    return out + "]";
}

TEST(BuildTools, EmptyCatalogsWithoutRoutinesGiveTheThreeBaseTools) {
    const auto tools = build_tools({}, {}, false);
    EXPECT_EQ(compact(tools), array_of({control_devices, search_nearby, get_weather}));
    EXPECT_EQ(tools.value().items().size(), 3u);
}

TEST(BuildTools, MusicWithoutVideosGivesFiveToolsWithBothStopsAfterTheBase) {
    const auto tools = build_tools(music_catalog(full_music), {}, false);
    EXPECT_EQ(compact(tools), array_of({control_devices, search_nearby, get_weather,
                                        play_music(similar_sentence + second_screen_sentence), stop_music}));
}

TEST(BuildTools, RoutineToolsFollowStopMusicWhenThereIsNoVideo) {
    const auto tools = build_tools(music_catalog(full_music), {}, true);
    EXPECT_EQ(compact(tools), array_of({control_devices, search_nearby, get_weather,
                                        play_music(similar_sentence + second_screen_sentence), stop_music,
                                        list_routines, run_routine}));
}

TEST(BuildTools, MusicAndVideosWithoutRoutinesGiveSevenTools) {
    const auto tools = build_tools(music_catalog(plain_music), video_catalog(videos), false);
    EXPECT_EQ(compact(tools), array_of({control_devices, search_nearby, get_weather, play_music(""), stop_music,
                                        play_video, stop_video}));
}

TEST(BuildTools, EverythingOfferedGivesNineToolsInTheirOrder) {
    const auto tools = build_tools(music_catalog(full_music), video_catalog(videos), true);
    EXPECT_EQ(compact(tools), array_of({control_devices, search_nearby, get_weather,
                                        play_music(similar_sentence + second_screen_sentence), stop_music, play_video,
                                        stop_video, list_routines, run_routine}));
    std::vector<std::string> names;
    for (const auto& t : tools.value().items()) names.emplace_back(t.items()[0].as_string());
    EXPECT_EQ(names,
              (std::vector<std::string>{"control_devices", "search_nearby", "get_weather", "play_music", "stop_music",
                                        "play_video", "stop_video", "list_routines", "run_routine"}));
}

TEST(BuildTools, VideosWithoutMusicGiveOnlyTheVideoTools) {
    const auto tools = build_tools({}, video_catalog(videos), true);
    EXPECT_EQ(compact(tools), array_of({control_devices, search_nearby, get_weather, play_video, stop_video,
                                        list_routines, run_routine}));
}

TEST(MediaToolDefinitions, PlayMusicSaysOnlyWhatTheCatalogHolds) {
    struct Case {
        const char* music;
        std::string sentences;
    };
    const Case cases[] = {
        {plain_music, ""},
        // Only one track of all has a similar track: the sentence is there.
        {R"({"styles":[{"id":"calm","name":"잔잔한","description":"비 오는 날의 피아노"},
            {"id":"jazz","name":"재즈","description":"밤의 색소폰"},{"id":"quiet","name":"고요"}],
            "tracks":[{"id":"t1","style":"calm","file":"1.mp3"},{"id":"t4","style":"jazz","file":"4.mp3","similar":["t1"]}]})",
         similar_sentence},
        {R"({"styles":[{"id":"calm","name":"잔잔한","description":"비 오는 날의 피아노"},
            {"id":"jazz","name":"재즈","description":"밤의 색소폰"},{"id":"quiet","name":"고요","videos":["v-fire"]}],
            "tracks":[]})",
         second_screen_sentence},
        {full_music, similar_sentence + second_screen_sentence},
    };
    for (const Case& c : cases) {
        const auto defs = media_tool_definitions(music_catalog(c.music), {});
        ASSERT_EQ(defs.size(), 2u);
        EXPECT_EQ(compact(defs[0]), play_music(c.sentences)) << c.sentences;
        EXPECT_EQ(compact(defs[1]), stop_music);
    }
    EXPECT_TRUE(media_tool_definitions({}, {}).empty());
}

TEST(RoutineToolRecords, ChangesJoinTheDeviceTextsAndAnEmptyOneIsEmpty) {
    Routine out{"r-1", "외출", true, {}};
    out.devices.push_back(Touched{"ac-1", "거실 에어컨", "AIR_CONDITIONER", {}, {"켜기", "냉방 24도"}});
    out.devices.push_back(Touched{"light-2", "현관 조명", "LIGHT", {}, {"끄기"}});
    Routine sleep{"r-2", "취침", false, {}};
    sleep.devices.push_back(Touched{"light-3", "침실 조명", "LIGHT", {}, {}});
    Routine nothing{"r-3", "빈 루틴", false, {}};
    const std::vector<Routine> routines{out, sleep, nothing};
    EXPECT_EQ(
        compact(routine_tool_records(routines)),
        R"([{"id":"r-1","name":"외출","favorite":true,"changes":[{"device":"거실 에어컨","does":"켜기, 냉방 24도"},)"
        R"({"device":"현관 조명","does":"끄기"}]},)"
        R"({"id":"r-2","name":"취침","favorite":false,"changes":[{"device":"침실 조명","does":""}]},)"
        R"({"id":"r-3","name":"빈 루틴","favorite":false,"changes":[]}])");
    EXPECT_EQ(compact(routine_tool_records({})), "[]");
}

}  // namespace
}  // namespace hv::kiosk::ai
