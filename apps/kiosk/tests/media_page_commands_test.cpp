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

struct PageCommands : ::testing::Test {
    PageCommands() {
        shared.media.music.styles = {Style{"calm", "잔잔한", "", {"v1"}}};
        shared.media.music.tracks = {Track{"t1", "calm", {"/m/music/t1.wav"}, {}, {}}};
        shared.media.video.videos = {Video{"v1", "바다", "", {"/m/video/v1.webm"}}};
        add_media_commands(table);
        shared.windows.connect(std::string(sub_window), sub);
    }

    CommandReply run(std::string name, std::string args) {
        io.restart();
        return hv::testing::run_task(io, table.run(shared, std::move(name), std::move(args)));
    }

    boost::asio::io_context io;
    Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    CommandTable table;
    std::shared_ptr<testing::RecordingWindow> sub = std::make_shared<testing::RecordingWindow>();
};

TEST_F(PageCommands, TheCatalogAnswerHoldsTheLoadedRecords) {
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

    EXPECT_EQ(run("media_now", R"({"music":null,"video":null})"), std::string("null"));
    EXPECT_EQ(sub->sent(), (std::vector<Sent>{{"sub-video", v1}, {"sub-video", "null"}}));
    EXPECT_EQ(run("current_sub_video", ""), std::string("null"));
}

TEST_F(PageCommands, AnUnreadableReportIsRefusedAndChangesNothing) {
    auto r = run("media_now", R"({"music":{"style":"calm"},"video":"v1"})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("invalid args `music` for command `media_now`: ")) << r.error().text();
    EXPECT_TRUE(sub->sent().empty());
    EXPECT_EQ(shared.media_state.now(), MediaNow{});
}

}  // namespace
}  // namespace hv::kiosk::media
