/*
 * Checks how a kiosk's JSON answer about its music and video is read into records, and how those
 * records are written as JSON. The reading tests start from raw text and compare records, labels
 * or the exact error, including its line and column, so the spacing of an input matters. The
 * writing tests compare the exact output and then feed it back to the parser, so both directions
 * have to agree on member names and on null.
 */
#include "hv/client/media.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hv::client {
namespace {

const std::string kUnread = "기기가 돌려준 음악과 영상의 상태를 읽지 못했습니다: ";

// Folds both outcomes into one string, so that one table can hold accepted and refused inputs.
std::string parse_error(const std::string& output) {
    auto r = parse_media_status(output);
    return r ? "<ok>" : r.error().text();
}

// The input also has `volume`, `length_s` and `shuffle`, which the records don't keep: unknown
// members are skipped, not refused.
TEST(MediaStatusReading, WhatAKioskAnswers) {
    auto r = parse_media_status(
        R"({"music":{"style":"ballad","style_name":"발라드","track":"비 오는 날","number":3,"playing":false,"volume":7},)"
        R"("video":{"id":"sea","name":"바다"},"styles":[{"id":"ballad","name":"발라드","tracks":["a","b"]},{"id":"jazz","name":"재즈"}],)"
        R"("videos":[{"id":"sea","name":"바다","length_s":60}],"shuffle":true})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->music, (MusicNow{"ballad", "발라드", "비 오는 날", 3, false}));
    EXPECT_EQ(r->video, (VideoEntry{"sea", "바다"}));
    ASSERT_EQ(r->styles.size(), 2u);
    EXPECT_EQ(r->styles[0].tracks, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(r->styles[1].tracks.empty());  // absent: no tracks
    EXPECT_EQ(r->videos, (std::vector<VideoEntry>{{"sea", "바다"}}));
    EXPECT_EQ(music_label(*r), "발라드 · 3번째 곡 (멈춤)");
    EXPECT_EQ(video_label(*r), "바다");
    // Only the paused mark depends on `playing`; the style and the track number stay in the label.
    r->music->playing = true;
    EXPECT_EQ(music_label(*r), "발라드 · 3번째 곡");

    auto empty = parse_media_status("{}");
    ASSERT_TRUE(empty) << empty.error().text();
    // Every member may be absent, and the result equals a default status. Its labels then say that
    // music and video are off.
    EXPECT_EQ(*empty, MediaStatus{});
    EXPECT_EQ(music_label(*empty), "끔");
    EXPECT_EQ(video_label(*empty), "끔 (시계 화면)");
}

TEST(MediaStatusReading, Refusals) {
    // 40 characters, after the 10 of the opening `{"music":{`. With `,"number":-1` the bad value
    // ends at column 50 + 12 = 62. A missing field is reported at the closing brace instead:
    // `,"playing":true}` adds 16, which gives column 66.
    const std::string music = R"("style":"s","style_name":"n","track":"t")";
    struct Case {
        std::string output;
        std::string error;
    } cases[] = {
        {R"({"music":null,"video":null})", "<ok>"},
        {" {}\r\n\t ", "<ok>"},
        {R"({"music":{)" + music + R"(,"playing":true}})", kUnread + "missing field `number` at line 1 column 66"},
        {R"({"music":{)" + music + R"(,"number":-1,"playing":true}})",
         kUnread + "invalid value: integer `-1`, expected u32 at line 1 column 62"},
        {R"({"music":{)" + music + R"(,"number":1.5,"playing":true}})",
         kUnread + "invalid type: floating point `1.5`, expected u32 at line 1 column 63"},
        {R"({"styles":[{"id":"a","tracks":[]}]})", kUnread + "missing field `name` at line 1 column 33"},
        {R"({"styles":null})", kUnread + "invalid type: unit value, expected a sequence at line 1 column 14"},
        {R"({"videos":[{"id":"a","name":5}]})",
         kUnread + "invalid type: integer `5`, expected a string at line 1 column 29"},
        {"{\n  \"video\": {\"id\": \"a\"}\n}", kUnread + "missing field `name` at line 2 column 22"},
        {R"({} x)", kUnread + "trailing characters at line 1 column 4"},
        {R"({"music":)", kUnread + "EOF while parsing a value at line 1 column 9"},
        {"", kUnread + "EOF while parsing a value at line 1 column 0"},
        {R"("playing")", kUnread + "invalid type: string \"playing\", expected struct MediaStatus at line 1 column 9"},
        {std::string(128, '[') + std::string(128, ']'), kUnread + "recursion limit exceeded at line 1 column 128"},
    };
    // The input is printed on a mismatch, since the table's entries have no names.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.output), c.error) << c.output;

    // No output at all is a different error from empty output, which the table above expects to
    // fail as JSON.
    auto none = parse_media_status(std::nullopt);
    ASSERT_FALSE(none);
    // One text, not a chain of causes.
    EXPECT_EQ(none.error().chain(), (std::vector<std::string>{"기기가 음악과 영상의 상태를 돌려주지 않았습니다."}));
    auto bad = parse_media_status("[");
    ASSERT_FALSE(bad);
    // The parser's reason is part of the one text here, so the chain has a single entry.
    EXPECT_EQ(bad.error().chain().size(), 1u);
}

// hvk's media output: every member written, lists as lists, Korean as it is.
TEST(MediaStatusWriting, RecordsOfTheJsonOutput) {
    EXPECT_EQ(hv::json::encode(MusicNow{"ballad", "발라드", "비 오는 날", 3, false}),
              R"({"style":"ballad","style_name":"발라드","track":"비 오는 날","number":3,"playing":false})");
    EXPECT_EQ(hv::json::encode(StyleEntry{"jazz", "재즈", {}}), R"({"id":"jazz","name":"재즈","tracks":[]})");
    EXPECT_EQ(hv::json::encode(VideoEntry{"sea", "바다"}), R"({"id":"sea","name":"바다"})");
    // Absent records are written as null and empty lists as [], so a reader finds all four members
    // each time.
    EXPECT_EQ(hv::json::encode(MediaStatus{}), R"({"music":null,"video":null,"styles":[],"videos":[]})");
    EXPECT_EQ(hv::json::encode_pretty(MediaStatus{std::nullopt, VideoEntry{"sea", "바다"}, {}, {}}),
              "{\n  \"music\": null,\n  \"video\": {\n    \"id\": \"sea\",\n    \"name\": \"바다\"\n  },\n"
              "  \"styles\": [],\n  \"videos\": []\n}");

    // What is written reads back the same.
    const MediaStatus status{
        MusicNow{"s", "n", "t", 1, true}, std::nullopt, {StyleEntry{"s", "n", {"t", "u"}}}, {VideoEntry{"v", "w"}}};
    // The status has music but no video, so the trip covers a written null that must come back as
    // an absent record.
    auto back = parse_media_status(hv::json::encode(status));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, status);
}

}  // namespace
}  // namespace hv::client
