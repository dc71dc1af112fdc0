#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ai_tools_support.hpp"
#include "hv/kiosk/ai/tools.hpp"

namespace hv::kiosk::ai {
namespace {

using testing::music_catalog;
using testing::parsed;
using testing::video_catalog;

const char* music_text = R"({"styles":[{"id":"calm","name":"잔잔한","description":"피아노"},
    {"id":"jazz","name":"재즈"},{"id":"quiet","name":"고요"}],
    "tracks":[{"id":"t1","style":"calm","file":"1.mp3"},{"id":"j1","style":"jazz","file":"j.mp3"},
    {"id":"t2","style":"calm","file":"2.mp3"},{"id":"t3","style":"calm","file":"3.mp3"}]})";
const char* video_text = R"({"videos":[{"id":"v-rain","name":"빗소리 창가","mood":"차분함","file":"rain.mp4"},
    {"id":"v-fire","name":"모닥불","mood":"따뜻함","file":"fire.mp4"}]})";

std::string actions_json(const std::vector<MediaAction>& actions) {
    std::string out = "[";
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (i) out += ',';
        write_media_action(actions[i], out);
    }
    return out + "]";
}

class MediaTools : public ::testing::Test {
protected:
    ToolOutcome run(std::string_view tool, std::string_view input, std::optional<std::uint64_t> seed = 7) {
        return run_media_tool(tool, parsed(input), music, video, actions, seed);
    }

    media::MusicCatalog music = music_catalog(music_text);
    media::VideoCatalog video = video_catalog(video_text);
    std::vector<MediaAction> actions;
};

TEST_F(MediaTools, PlayMusicShufflesTheStyleWithTheSeed) {
    // State 7. c = 3: x ^= x << 13 gives 0xE007, x ^= x >> 7 gives 0xE1C7, x ^= x << 17 gives
    // 0x1C38EE1C7 = 7575888327 = 3 * 2525296109, so j = 0 and [t1, t2, t3] becomes
    // [t3, t2, t1]. c = 2: x becomes 0x7001C71224016DC4, even, so j = 0: [t2, t3, t1].
    EXPECT_EQ(run("play_music", R"({"style":"calm"})"),
              (ToolOutcome{"잔잔한 3곡을 틀었다. 답이 화면에 나온 뒤 재생이 시작된다.", false}));
    EXPECT_EQ(actions_json(actions),
              R"([{"kind":"play_music","style":"calm","name":"잔잔한","tracks":["t2","t3","t1"]}])");
}

TEST_F(MediaTools, PlayMusicFromTheSystemsRandomSourceKeepsTheStylesTracks) {
    EXPECT_FALSE(run("play_music", R"({"style":"calm"})", std::nullopt).is_error);
    ASSERT_EQ(actions.size(), 1u);
    auto tracks = std::get<PlayMusic>(actions[0]).tracks;
    std::ranges::sort(tracks);
    EXPECT_EQ(tracks, (std::vector<std::string>{"t1", "t2", "t3"}));
}

TEST_F(MediaTools, AStyleWithoutTracksStillPlaysNoTracks) {
    EXPECT_EQ(run("play_music", R"({"style":"quiet"})"),
              (ToolOutcome{"고요 0곡을 틀었다. 답이 화면에 나온 뒤 재생이 시작된다.", false}));
    EXPECT_EQ(actions_json(actions), R"([{"kind":"play_music","style":"quiet","name":"고요","tracks":[]}])");
}

TEST_F(MediaTools, UnknownStylesAndVideosAddNothing) {
    struct Case {
        std::string_view tool;
        std::string_view input;
        std::string text;
    };
    const Case cases[] = {
        {"play_music", R"({"style":"잔잔한"})", "잔잔한 라는 스타일은 없다"},  // a name is no id
        {"play_music", R"({"style":"Calm"})", "Calm 라는 스타일은 없다"},
        {"play_music", R"({"style":3})", " 라는 스타일은 없다"},
        {"play_music", "null", " 라는 스타일은 없다"},
        {"play_video", R"({"video":"v-snow"})", "v-snow 라는 영상은 없다"},
        {"play_video", "{}", " 라는 영상은 없다"},
        {"dance", "{}", "dance 라는 도구는 없다"},
        {"", "null", " 라는 도구는 없다"},
        {"Stop_music", "{}", "Stop_music 라는 도구는 없다"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.tool, c.input), (ToolOutcome{c.text, true})) << c.input;
    EXPECT_TRUE(actions.empty());
}

TEST_F(MediaTools, EachCallAddsItsActionInCallOrder) {
    EXPECT_EQ(run("stop_music", "null"), (ToolOutcome{"음악을 껐다.", false}));
    EXPECT_EQ(run("play_video", R"({"video":"v-fire"})"), (ToolOutcome{"두 번째 화면에 모닥불 영상을 틀었다.", false}));
    EXPECT_EQ(run("stop_music", R"({"style":"calm"})"), (ToolOutcome{"음악을 껐다.", false}));
    EXPECT_EQ(run("stop_video", "[]"), (ToolOutcome{"두 번째 화면의 영상을 껐다.", false}));
    EXPECT_EQ(actions_json(actions), R"([{"kind":"stop_music"},{"kind":"play_video","video":"v-fire","name":"모닥불"},)"
                                     R"({"kind":"stop_music"},{"kind":"stop_video"}])");
}

TEST_F(MediaTools, StopsSucceedWithEmptyCatalogs) {
    const media::MusicCatalog no_music;
    const media::VideoCatalog no_video;
    EXPECT_EQ(run_media_tool("stop_video", parsed("null"), no_music, no_video, actions),
              (ToolOutcome{"두 번째 화면의 영상을 껐다.", false}));
    EXPECT_EQ(run_media_tool("play_music", parsed(R"({"style":"calm"})"), no_music, no_video, actions),
              (ToolOutcome{"calm 라는 스타일은 없다", true}));
    EXPECT_EQ(actions.size(), 1u);
}

}  // namespace
}  // namespace hv::kiosk::ai
