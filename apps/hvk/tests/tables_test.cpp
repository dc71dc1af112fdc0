// The text layouts: display widths, the table, the label–value block, times and media lines.
#include <gtest/gtest.h>

#include "hv/hvk/tables.hpp"

namespace {

using namespace hv::hvk;

// Widths count display columns, not bytes or code points: "한글" is 6 bytes and 2 code points but 4
// columns. U+2764 takes 1 column alone and 2 with U+FE0F after it, so a width cannot be summed
// from code points looked at one by one.
TEST(DisplayWidth, HangulAndEmojiTakeTwoColumnsMarksNone) {
    struct Case {
        const char* text;
        std::size_t width;
    } cases[] = {
        {"ab", 2},           {"한글", 4}, {"ＡＢ", 4},  // fullwidth
        {"e\u0301", 1},                                 // a combining mark
        {"\U0001F600", 2},                              // an emoji
        {"\u2764\uFE0F", 2},                            // a text-default emoji asked for as emoji
        {"\u2764", 1},       {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(RenderTable, ColumnsStartAtOneDisplayColumnAndLinesEndWithoutBlanks) {
    // A column is as wide as its widest title or cell, then two blanks follow. "이름" takes 4
    // columns, so "ab" is followed by 2 blanks of padding and 2 of gap.
    EXPECT_EQ(render_table({"이름", "값"}, {{"한글", "1"}, {"ab", "2"}}),
              "이름  값\n"
              "한글  1\n"
              "ab    2\n");
    // A title wider than every cell sets the width; titles alone still print.
    EXPECT_EQ(render_table({"마지막 보고", "x"}, {}), "마지막 보고  x\n");
    // The empty last cell would leave the gap before it at the end of the line, so the row has to
    // stop right after the third cell.
    EXPECT_EQ(render_table({"a", "b", "c", "d"}, {{"1", "-", "-", ""}}),
              "a  b  c  d\n"
              "1  -  -\n");
}

TEST(RenderTable, DeviceTextsShowTheirControlsEscaped) {
    // An escape or carriage return from a device must not reach the terminal, and a newline must
    // not split a row.
    EXPECT_EQ(render_table({"PC"}, {{"a\x1b[2J\rb"}}), "PC\na\\u{1b}[2J\\rb\n");
    // Pairs are indented by two blanks. "PC 이름" is 7 columns wide and "기기" 4, so 3 blanks of
    // padding and 2 of gap put both values in the same column.
    EXPECT_EQ(render_pairs({{"기기", "K"}, {"PC 이름", "x\ny"}}),
              "  기기     K\n"
              "  PC 이름  x\\ny\n");
    EXPECT_EQ(render_pairs({}), "");
}

TEST(Times, UtcTextCutsMillisecondsAndStaysWithinFourDigitYears) {
    EXPECT_EQ(utc_time_text(1'700'000'000'999), "2023-11-14T22:13:20Z");
    // Times before 1970 are held at the epoch, and times past year 9999 at its last second, so the
    // text keeps its fixed length.
    EXPECT_EQ(utc_time_text(-1), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_time_text(INT64_MAX), "9999-12-31T23:59:59Z");
}

hv::proto::ReleaseVersion version(const char* text) { return hv::proto::release_version_from_str(text).value(); }

TEST(MediaSyncText, VersionsPhaseAndProgress) {
    hv::proto::MediaSync synced;
    synced.current = version("m1");
    synced.wanted = version("m1");
    synced.phase = hv::proto::MediaSyncPhase::Synced;
    EXPECT_EQ(media_sync_text(synced), "m1 맞춤");

    hv::proto::MediaSync fetching;
    fetching.wanted = version("m2");
    fetching.phase = hv::proto::MediaSyncPhase::Fetching;
    // Sizes go by powers of 1024: 512 << 20 bytes print as 512.0MB and 3 << 30 as 3.0GB. The
    // current version is left unset and prints as "-".
    fetching.done_bytes = 512ull << 20;
    fetching.total_bytes = 3ull << 30;
    fetching.done_files = 10;
    fetching.total_files = 40;
    fetching.problem = "디스크가 찼다";
    EXPECT_EQ(media_sync_text(fetching), "- → m2 받는 중 512.0MB / 3.0GB, 파일 10/40. 디스크가 찼다");
}

TEST(ServerReportLines, OriginTrialAndLastMove) {
    hv::proto::ServerReport plain{"wss://a", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(server_report_lines(plain), (Pairs{{"서버", "wss://a (설치 값)"}, {"보관소", "-"}}));

    hv::proto::ServerReport moving = plain;
    moving.trial = hv::proto::MoveTrial{"wss://b", std::nullopt, 1, 2, 1'700'000'000'000, std::nullopt};
    // The time of -5 goes through the same lower bound as other times and prints as the epoch.
    moving.last = hv::proto::MoveOutcome{"wss://c", std::nullopt, 1, hv::proto::MoveResult::Reverted, std::nullopt, -5};
    EXPECT_EQ(server_report_lines(moving),
              (Pairs{{"서버", "wss://a (설치 값)"},
                     {"보관소", "-"},
                     {"옮기는 중", "2023-11-14T22:13:20Z 까지 wss://b 에 붙어 본다. 붙어 보는 중"},
                     {"마지막 옮기기", "남음 wss://c (1970-01-01T00:00:00Z)"}}));
}

}  // namespace
