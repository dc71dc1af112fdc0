// The pages' media commands over Shared: the catalog answer, the touch screen's report and the
// second monitor's video it sends on.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "hv/kiosk/media_commands.hpp"
#include "hv/testing/run.hpp"
#include "recording_windows.hpp"

namespace hv::kiosk::media {
namespace {

using Sent = testing::RecordingWindow::Sent;

// Calls page commands by name through a CommandTable, with a recording window in the place of the
// second monitor. No main window is connected, so a test that sends operator commands has to
// connect one first.
struct PageCommands : ::testing::Test {
    PageCommands() {
        shared.media.music.styles = {Style{"calm", "잔잔한", "", {"v1"}}};
        shared.media.music.tracks = {Track{"t1", "calm", {"/m/music/t1.wav"}, {}, {}}};
        shared.media.video.videos = {Video{"v1", "바다", "", {"/m/video/v1.webm"}}};
        add_media_commands(table);
        shared.windows.connect(std::string(sub_window), sub);
    }

    // An io_context that has run out of work stays stopped, and a later run would return at once;
    // restart() makes repeated calls in one test possible. Arguments are raw JSON text, empty for
    // a command without any.
    CommandReply run(std::string name, std::string args) {
        io.restart();
        return hv::testing::run_task(io, table.run(shared, std::move(name), std::move(args)));
    }

    boost::asio::io_context io;
    // Must follow io, whose executor it takes on construction.
    Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    CommandTable table;
    std::shared_ptr<testing::RecordingWindow> sub = std::make_shared<testing::RecordingWindow>();
};

TEST_F(PageCommands, TheCatalogAnswerHoldsTheLoadedRecords) {
    // The answer is made from the records in shared.media with their paths unchanged. The style
    // keeps its empty description, while the track's missing cover and similar list are left out.
    EXPECT_EQ(run("media_catalog", ""),
              std::string(R"({"styles":[{"id":"calm","name":"잔잔한","description":"","videos":["v1"]}],)"
                          R"("tracks":[{"id":"t1","style":"calm","file":"/m/music/t1.wav"}],)"
                          R"("videos":[{"id":"v1","name":"바다","mood":"","file":"/m/video/v1.webm"}]})"));
}

TEST_F(PageCommands, AReportedVideoChangeGoesToSubOnceAndCurrentSubVideoAnswersIt) {
    EXPECT_EQ(run("current_sub_video", ""), std::string("null"));
    const std::string v1 = R"({"id":"v1","name":"바다","mood":"","file":"/m/video/v1.webm"})";
    const std::string report = R"({"music":{"style":"calm","track":"t1","number":1,"playing":true},"video":"v1"})";
    EXPECT_EQ(run("media_now", report), std::string("null"));
    EXPECT_EQ(run("media_now", report), std::string("null"));  // the same video: nothing sent
    EXPECT_EQ(sub->sent(), (std::vector<Sent>{{"sub-video", v1}}));
    EXPECT_EQ(run("current_sub_video", ""), v1);
    EXPECT_EQ(shared.media_state.now(), (MediaNow{MusicPlaying{"calm", "t1", 1, true}, "v1"}));

    // When the video ends, the second monitor gets an event whose payload is null; without it the
    // window would keep showing v1.
    EXPECT_EQ(run("media_now", R"({"music":null,"video":null})"), std::string("null"));
    EXPECT_EQ(sub->sent(), (std::vector<Sent>{{"sub-video", v1}, {"sub-video", "null"}}));
    EXPECT_EQ(run("current_sub_video", ""), std::string("null"));
}

// An operator's command as the launcher link hands it on, answered with the status.
std::string operator_command(Shared& shared, boost::asio::io_context& io, proto::MediaCommand command) {
    // The context may have been run by an earlier call, so it is restarted here as in run().
    io.restart();
    const proto::CommandReply reply = hv::testing::run_task(io, media_handler(shared)(std::move(command)));
    // A failed or unsupported reply, or one without output, becomes a fixed text that no status
    // equals, so the comparison fails with a readable value.
    const auto* done = std::get_if<proto::CommandReplyDone>(&reply);
    return done && done->output ? *done->output : "(no status)";
}

TEST_F(PageCommands, MusicStoppedThenVideoStoppedNeverShowsTheMusicAgain) {
    // Operator commands go to the main window and fail while it is absent, so it is connected
    // before the first one.
    auto main = std::make_shared<testing::RecordingWindow>();
    shared.windows.connect(std::string(main_window), main);
    const std::string playing = R"({"style":"calm","track":"t1","number":1,"playing":true})";
    // Starts with a comma and closes the object, to be appended right after the video member of a
    // status.
    const std::string lists = R"(,"styles":[{"id":"calm","name":"잔잔한","tracks":["t1"]}],)"
                              R"("videos":[{"id":"v1","name":"바다"}]})";
    operator_command(shared, io, proto::MediaCommandPlayMusic{"calm", std::nullopt});
    operator_command(shared, io, proto::MediaCommandPlayVideo{"v1"});
    ASSERT_EQ(main->sent().size(), 2u);
    EXPECT_EQ(main->sent()[1], (Sent{"media", R"({"kind":"play_video","video":"v1","name":"바다","seq":2})"}));
    // Seq 2 matches the last command, so this report is taken, and it is what sends v1 to the
    // second monitor.
    EXPECT_EQ(run("media_now", R"({"music":)" + playing + R"(,"video":"v1","seq":2})"), std::string("null"));

    EXPECT_EQ(operator_command(shared, io, proto::MediaCommandStopMusic{}),
              R"({"music":null,"video":{"id":"v1","name":"바다"})" + lists);
    EXPECT_EQ(main->sent().back(), (Sent{"media", R"({"kind":"stop_music","seq":3})"}));
    // The player's report from before it took the stop comes in only now.
    EXPECT_EQ(run("media_now", R"({"music":)" + playing + R"(,"video":"v1","seq":2})"), std::string("null"));
    // Stop music was command 3, so the late report with seq 2 was dropped; had it been taken, this
    // status would show the music playing again. This stop is command 4.
    EXPECT_EQ(operator_command(shared, io, proto::MediaCommandStopVideo{}), R"({"music":null,"video":null)" + lists);
    // Then the page's reports of the two stops, the first one already behind.
    EXPECT_EQ(run("media_now", R"({"music":null,"video":"v1","seq":3})"), std::string("null"));
    // The report with seq 3 still named v1 and was dropped as older than command 4. This one
    // matches, and its missing video is the change that sends null to the second monitor.
    EXPECT_EQ(run("media_now", R"({"music":null,"video":null,"seq":4})"), std::string("null"));
    EXPECT_EQ(operator_command(shared, io, proto::MediaCommandStatus{}), R"({"music":null,"video":null)" + lists);
    // Two events for four commands and four reports: commands alone send nothing to this window,
    // and dropped reports do not either.
    EXPECT_EQ(sub->sent(),
              (std::vector<Sent>{{"sub-video", R"({"id":"v1","name":"바다","mood":"","file":"/m/video/v1.webm"})"},
                                 {"sub-video", "null"}}));
}

TEST_F(PageCommands, AnUnreadableReportIsRefusedAndChangesNothing) {
    // The music object lacks its track, number and playing members. The video in the same report
    // is valid, but the report is refused as a whole, so v1 must not reach the window or the
    // state.
    auto r = run("media_now", R"({"music":{"style":"calm"},"video":"v1"})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("invalid args `music` for command `media_now`: ")) << r.error().text();
    // Command numbers are unsigned, so -1 is refused and not treated as a missing number, which
    // would have let the report through. The error names the argument at fault, seq here and music
    // above.
    auto seq = run("media_now", R"({"music":null,"video":"v1","seq":-1})");
    ASSERT_FALSE(seq);
    EXPECT_TRUE(seq.error().text().starts_with("invalid args `seq` for command `media_now`: ")) << seq.error().text();
    EXPECT_TRUE(sub->sent().empty());
    EXPECT_EQ(shared.media_state.now(), MediaNow{});
}

}  // namespace
}  // namespace hv::kiosk::media
