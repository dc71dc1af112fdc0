/*
 * Runs operator commands against a catalog built in memory and compares the reply, the event sent
 * and the state left behind. MediaCommands looks the requested id up in LoadedMedia, numbers the
 * event, hands it to a sink and records the outcome in MediaState once the sink reports delivery.
 * The page's own reports enter the same state through report(), and the MediaState tests replay
 * the orders in which commands and reports can cross. The last tests fill the catalog until the
 * status no longer fits one answer line, where bounded_run must fail instead of returning it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/kiosk/media/state.hpp"
#include "hv/kiosk/records/plans.hpp"

namespace hv::kiosk::media {
namespace {

// Keeps its own strings because the sink receives views of the window and event names, which need
// not outlive the call. The defaulted comparison lets a test compare a whole vector of events.
struct Sent {
    std::string window, event, payload;
    friend bool operator==(const Sent&, const Sent&) = default;
};

// Style "calm" has three tracks, so order and numbering can be seen, and "up" has only x, which
// gives the tests a track that exists but belongs to another style.
LoadedMedia loaded() {
    LoadedMedia m;
    m.dir = "/media";
    m.music.styles = {Style{"calm", "잔잔한", "", {"v1"}}, Style{"up", "신나는", "", {}}};
    for (const char* id : {"a", "b", "c"}) m.music.tracks.push_back(Track{id, "calm", {"/media/music/f"}, {}, {}});
    m.music.tracks.push_back(Track{"x", "up", {"/media/music/x"}, {}, {}});
    m.video.videos = {Video{"v1", "바다", "", {"/media/video/v1.webm"}},
                      Video{"v2", "숲", "", {"/media/video/v2.webm"}}};
    return m;
}

// The tail of each status text. It begins in the middle of an object and closes it, so it has to
// be appended last. Track lists hold ids in catalog order, whatever order is playing.
constexpr std::string_view lists =
    R"("styles":[{"id":"calm","name":"잔잔한","tracks":["a","b","c"]},{"id":"up","name":"신나는","tracks":["x"]}],)"
    R"("videos":[{"id":"v1","name":"바다"},{"id":"v2","name":"숲"}]})";

// Both arguments are raw JSON, either null or an object, and are inserted without quoting.
std::string status_text(std::string_view music, std::string_view video) {
    return "{\"music\":" + std::string(music) + ",\"video\":" + std::string(video) + "," + std::string(lists);
}

class MediaCommandsTest : public ::testing::Test {
protected:
    proto::CommandReply run(const proto::MediaCommand& c) { return commands_.run(c); }
    static proto::CommandReply done(std::string output) { return proto::CommandReplyDone{std::move(output)}; }
    static proto::CommandReply failed(std::string reason) { return proto::CommandReplyFailed{std::move(reason)}; }

    LoadedMedia media_ = loaded();
    MediaState state_;
    std::vector<Sent> sent_;
    // The sink reads this at every send, so a test can make delivery fail after the fixture is
    // built.
    bool deliver_ = true;
    // Declared last because members are initialised in order and this one takes media_ and state_.
    // The sink records the event before it returns the delivery result, so refused events are
    // counted too. The second function stands in for the shuffle with a fixed order c, a, b, which
    // makes the expected payloads exact.
    MediaCommands commands_{media_, state_,
                            [this](std::string_view w, std::string_view e, std::string p) {
                                sent_.push_back({std::string(w), std::string(e), std::move(p)});
                                return deliver_;
                            },
                            [](const MusicCatalog&, std::string_view) {
                                return std::vector<std::string>{"c", "a", "b"};
                            }};
};

TEST_F(MediaCommandsTest, StatusAnswersTheCatalogsAndWhatPlays) {
    EXPECT_EQ(run(proto::MediaCommandStatus{}), done(status_text("null", "null")));
    EXPECT_TRUE(sent_.empty());
    // What the pages report, with names from the catalogs.
    EXPECT_TRUE(state_.report(MediaNow{MusicPlaying{"calm", "b", 2, false}, "v2"}));
    // The report carried ids only; style_name and the video's name are added from the catalog when
    // the status is written. Number 2 is the reported position of the track, counted from 1.
    EXPECT_EQ(run(proto::MediaCommandStatus{}),
              done(status_text(R"({"style":"calm","style_name":"잔잔한","track":"b","number":2,"playing":false})",
                               R"({"id":"v2","name":"숲"})")));
}

TEST_F(MediaCommandsTest, PlayAndStopReachTheTouchScreenAndAnswerTheStatusAfter) {
    // The rows run in order on one state, so each expected status builds on the rows before it,
    // and seq rises from 1 to 5. Without a track the shuffled order is used and c is number 1.
    // With track b the catalog order is kept, start names b and its number is 2. Music and video
    // are independent: stopping the music leaves v1 playing.
    struct Case {
        const char* name;
        proto::MediaCommand command;
        std::string payload;
        std::string music;
        std::string video;
    } cases[] = {
        {"shuffled", proto::MediaCommandPlayMusic{"calm", std::nullopt},
         R"({"kind":"play_music","style":"calm","name":"잔잔한","tracks":["c","a","b"],"seq":1})",
         R"({"style":"calm","style_name":"잔잔한","track":"c","number":1,"playing":true})", "null"},
        {"from a track", proto::MediaCommandPlayMusic{"calm", "b"},
         R"({"kind":"play_music","style":"calm","name":"잔잔한","tracks":["a","b","c"],"start":"b","seq":2})",
         R"({"style":"calm","style_name":"잔잔한","track":"b","number":2,"playing":true})", "null"},
        {"video", proto::MediaCommandPlayVideo{"v1"}, R"({"kind":"play_video","video":"v1","name":"바다","seq":3})",
         R"({"style":"calm","style_name":"잔잔한","track":"b","number":2,"playing":true})",
         R"({"id":"v1","name":"바다"})"},
        {"stop music", proto::MediaCommandStopMusic{}, R"({"kind":"stop_music","seq":4})", "null",
         R"({"id":"v1","name":"바다"})"},
        {"stop video", proto::MediaCommandStopVideo{}, R"({"kind":"stop_video","seq":5})", "null", "null"},
    };
    for (const auto& c : cases) {
        // Clearing first means the comparison below proves exactly one event per command. No page
        // reports in this test, so the status reflects what the command itself recorded.
        sent_.clear();
        EXPECT_EQ(run(c.command), done(status_text(c.music, c.video))) << c.name;
        EXPECT_EQ(sent_, (std::vector<Sent>{{"main", "media", c.payload}})) << c.name;
    }
}

TEST_F(MediaCommandsTest, UnknownNamesFailPolitelyAndSendNothing) {
    // Lookup is by exact id: "Calm" differs in case, and a display name is not accepted. Track x
    // exists, but under "up", so it fails for "calm". A command kind that could not be recognised
    // is answered as unsupported, which is distinct from failed.
    struct Case {
        proto::MediaCommand command;
        proto::CommandReply reply;
    } cases[] = {
        {proto::MediaCommandPlayMusic{"Calm", std::nullopt}, failed("이 키오스크에 없는 음악 스타일입니다: \"Calm\"")},
        {proto::MediaCommandPlayMusic{"잔잔한", "a"}, failed("이 키오스크에 없는 음악 스타일입니다: \"잔잔한\"")},
        {proto::MediaCommandPlayMusic{"calm", "x"}, failed("이 음악 스타일에 없는 곡입니다: \"x\"")},
        {proto::MediaCommandPlayVideo{"v3"}, failed("이 키오스크에 없는 영상입니다: \"v3\"")},
        {proto::MediaCommandPlayVideo{""}, failed("이 키오스크에 없는 영상입니다: \"\"")},
        {hv::json::Unknown{}, proto::CommandReplyUnsupported{}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.command), c.reply);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(state_.now(), MediaNow{});
}

TEST_F(MediaCommandsTest, AnUndeliveredEventFailsAndChangesNothing) {
    deliver_ = false;
    const proto::CommandReply undelivered =
        failed("키오스크 화면에 명령을 전하지 못했습니다. 앱 화면이 떠 있는지 확인해 주세요");
    EXPECT_EQ(run(proto::MediaCommandPlayVideo{"v1"}), undelivered);
    EXPECT_EQ(run(proto::MediaCommandStopMusic{}), undelivered);
    // Both commands were tried, as the sink saw two events; the state is left alone because
    // delivery failed, not because sending was skipped.
    EXPECT_EQ(sent_.size(), 2u);
    EXPECT_EQ(state_.now(), MediaNow{});
    // Without a sink at all, the same.
    MediaCommands no_sink{media_, state_, nullptr, nullptr};
    EXPECT_EQ(no_sink.run(proto::MediaCommandStopVideo{}), undelivered);
}

TEST(MediaStateTest, AChangedVideoIsForTheSecondMonitorAndItsAnswer) {
    const LoadedMedia media = loaded();
    MediaState state;
    EXPECT_EQ(current_sub_video(media, state), "null");
    // The result of report() says whether the second monitor's video changed, not whether the
    // report was taken. Music alone therefore gives false, although the music is stored.
    EXPECT_FALSE(state.report(MediaNow{MusicPlaying{"calm", "a", 1, true}, std::nullopt}));
    EXPECT_TRUE(state.report(MediaNow{std::nullopt, "v1"}));
    EXPECT_EQ(current_sub_video(media, state), R"({"id":"v1","name":"바다","mood":"","file":"/media/video/v1.webm"})");
    EXPECT_FALSE(state.report(MediaNow{MusicPlaying{"up", "x", 1, true}, "v1"}));
    // What an operator's command told the screen is no report: the page's report still changes it.
    state.told(MediaNow{std::nullopt, "v2"}, state.next_command());
    // The state already holds v2 from told(), yet this is a change, because the comparison is with
    // the last reported video, v1. Comparing with now() would leave the second monitor on the old
    // video.
    EXPECT_TRUE(state.report(MediaNow{std::nullopt, "v2"}));
    EXPECT_TRUE(state.report(MediaNow{}));
    EXPECT_EQ(current_sub_video(media, state), "null");
}

TEST(MediaStateTest, AReportMadeBeforeTheLastCommandIsDroppedAndALaterOneTaken) {
    MediaState state;
    const MediaNow playing{MusicPlaying{"calm", "a", 1, true}, "v1"};
    EXPECT_TRUE(state.report(playing, std::nullopt));  // a page that took no command yet
    const std::uint64_t stop = state.next_command();
    EXPECT_EQ(stop, 1u);
    state.told(MediaNow{std::nullopt, "v1"}, stop);
    // Made before the page took the stop: it names no command, or none as late.
    EXPECT_FALSE(state.report(MediaNow{playing.music, std::nullopt}, 0));
    EXPECT_EQ(state.now(), (MediaNow{std::nullopt, "v1"}));
    EXPECT_EQ(state.sub_video(), "v1");
    // Made after it: taken, and what follows on the page is too.
    EXPECT_TRUE(state.report(MediaNow{}, stop));
    EXPECT_EQ(state.now(), MediaNow{});
    // A second report with the same number is still taken: a report is stale only when its number
    // is below the last command's. The result is false because the video stays absent.
    EXPECT_FALSE(state.report(MediaNow{MusicPlaying{"up", "x", 1, true}, std::nullopt}, stop));
    EXPECT_EQ(state.now().music, (MusicPlaying{"up", "x", 1, true}));
    // The page answered the next command before the command could say what it told: the
    // page's word stays.
    const std::uint64_t next = state.next_command();
    EXPECT_FALSE(state.report(MediaNow{}, next));
    state.told(MediaNow{MusicPlaying{"calm", "b", 2, true}, std::nullopt}, next);
    EXPECT_EQ(state.now(), MediaNow{});
    // A page loaded anew knows no number: its word is taken.
    EXPECT_TRUE(state.report(MediaNow{std::nullopt, "v2"}, std::nullopt));
    EXPECT_EQ(state.now(), (MediaNow{std::nullopt, "v2"}));
}

TEST(MediaNowTest, ThePagesReportReads) {
    // The report has no seq here, and the names are absent because the page sends ids. In the
    // second text an explicit null for music and video reads as nothing playing.
    auto now =
        hv::json::decode<MediaNow>(R"({"music":{"style":"calm","track":"b","number":2,"playing":true},"video":"v1"})");
    ASSERT_TRUE(now) << now.error().text();
    EXPECT_EQ(*now, (MediaNow{MusicPlaying{"calm", "b", 2, true}, "v1"}));
    auto nothing = hv::json::decode<MediaNow>(R"({"music":null,"video":null})");
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_EQ(*nothing, MediaNow{});
}

TEST(MediaActionWriting, KindFirstAndStartOnlyWhenPresent) {
    // Starting from "[" shows that the writer appends to the string and does not replace it. Empty
    // tracks are written as [], a missing start is omitted, and there is no seq, unlike in the
    // payloads that MediaCommands sends.
    std::string out = "[";
    write_media_action(PlayMusic{"calm", "잔잔한", {}, std::nullopt}, out);
    out += ',';
    write_media_action(StopVideo{}, out);
    EXPECT_EQ(out, R"([{"kind":"play_music","style":"calm","name":"잔잔한","tracks":[]},{"kind":"stop_video"})");
}

// The answer line's bound: the launcher drops a link that sends a longer line.
TEST(MediaAnswerLine, AStatusUpToTheBoundGoesWholeAndALongerOneFails) {
    // Padding the index with x makes every id equally long, so the size can be calculated. Ids
    // stay distinct as long as id_length is at least the number of digits; resize would cut longer
    // ones.
    const auto with_tracks = [](std::size_t n, std::size_t id_length) {
        LoadedMedia m;
        m.music.styles = {Style{"s", "n", "", {}}};
        for (std::size_t i = 0; i < n; ++i) {
            std::string id = std::to_string(i);
            id.resize(id_length, 'x');
            m.music.tracks.push_back(Track{std::move(id), "s", {"f"}, {}, {}});
        }
        return m;
    };
    MediaState state;
    // Each id takes 100 bytes, two quotes and a comma. The status travels as a string inside the
    // answer, so both quotes gain a backslash: 105 bytes per track, or 945,000 for 9000 tracks.
    const LoadedMedia fits = with_tracks(9000, 100);  // some 900 KiB of ids and quotes
    MediaCommands ok{fits, state, nullptr, nullptr};
    const std::string line = proto::encode_app_up(proto::AppUpAnswer{7, ok.bounded_run(proto::MediaCommandStatus{})});
    // The lower bound shows that the list was not shortened to fit; the next check holds the
    // encoded line, envelope included, to the limit.
    EXPECT_GT(line.size(), 900'000u);
    EXPECT_LE(line.size(), proto::app_line_limit);
    auto up = proto::read_app_up_text(line);
    ASSERT_TRUE(up) << up.error().text();
    auto* answer = std::get_if<proto::AppUpAnswer>(&*up);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->id, 7u);
    auto* out = std::get_if<proto::CommandReplyDone>(&answer->reply);
    ASSERT_NE(out, nullptr);
    // The output is JSON text inside a JSON string, so it needs a second decode after the line has
    // been read.
    auto status = hv::json::decode<proto::MediaStatus>(*out->output);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->styles.at(0).tracks.size(), 9000u);

    // At 105 bytes per track, 11000 tracks need about 1,155,000 bytes. The oversized status turns
    // into a short failure that still carries id 8, so the asker gets an answer to its request.
    const LoadedMedia over = with_tracks(11000, 100);
    MediaCommands big{over, state, nullptr, nullptr};
    EXPECT_EQ(
        proto::encode_app_up(proto::AppUpAnswer{8, big.bounded_run(proto::MediaCommandStatus{})}),
        R"({"kind":"answer","id":8,"reply":{"status":"failed","reason":"음악과 영상 목록이 너무 커서 상태를 보낼 수 없습니다"}})");
}

// The link numbers the answer itself, so the handler's reply is bounded for any id it may get.
TEST(MediaAnswerBound, TheLinksReplyFitsTheLongestIdOrFails) {
    const auto with_tracks = [](std::size_t n) {
        LoadedMedia m;
        m.music.styles = {Style{"s", "n", "", {}}};
        for (std::size_t i = 0; i < n; ++i) m.music.tracks.push_back(Track{std::to_string(i), "s", {"f"}, {}, {}});
        return m;
    };
    MediaState state;
    const LoadedMedia small = with_tracks(3);
    EXPECT_EQ(
        MediaCommands(small, state, nullptr, nullptr).bounded_run(proto::MediaCommandStatus{}),
        proto::CommandReply(proto::CommandReplyDone{
            R"({"music":null,"video":null,"styles":[{"id":"s","name":"n","tracks":["0","1","2"]}],"videos":[]})"}));
    // Some 1.1 MiB of ids and quotes.
    const LoadedMedia over = with_tracks(130'000);
    EXPECT_EQ(MediaCommands(over, state, nullptr, nullptr).bounded_run(proto::MediaCommandStatus{}),
              proto::CommandReply(proto::CommandReplyFailed{"음악과 영상 목록이 너무 커서 상태를 보낼 수 없습니다"}));
}

}  // namespace
}  // namespace hv::kiosk::media
