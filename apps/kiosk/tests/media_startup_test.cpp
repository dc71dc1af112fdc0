/*
 * Checks, on real temporary folders, how the media folder is chosen and how the music and video
 * catalogs in it are loaded. Each loading test lays out files first, starts a log capture, then
 * calls load_media, so the captured lines come from that load alone. What comes back is compared
 * together with the log, because a catalog that fails to load shows up only as an empty catalog
 * and a warning. The cases run from no catalogs through good and broken ones to one at the size
 * limit.
 */
#include "hv/kiosk/media/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::kiosk::media {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of the statement and load_media sees the whole
// file. Binary mode keeps the bytes exact.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(MediaFolderChoice, TheVariableWhenSetAndNotEmptyElseBesideTheAppFolder) {
    const fs::path app = "/data/app";
    EXPECT_EQ(media_folder("/srv/media", app), fs::path("/srv/media"));
    EXPECT_EQ(media_folder("", app), fs::path("/data/media"));
    EXPECT_EQ(media_folder(nullptr, app), fs::path("/data/media"));
    // A trailing slash must not change the result: parent_path() of "/data/app/" is "/data/app",
    // which taken alone would give /data/app/media.
    EXPECT_EQ(media_folder(nullptr, fs::path("/data/app/")), fs::path("/data/media"));
    // The variable needs no app folder and is returned as given, even when relative. With neither
    // of them there is no folder to name, hence nullopt.
    EXPECT_EQ(media_folder("rel", std::nullopt), fs::path("rel"));
    EXPECT_EQ(media_folder(nullptr, std::nullopt), std::nullopt);
}

TEST(MediaStartup, MissingCatalogsAreEmptyWithoutAWarning) {
    hv::testing::TempDir dir;
    hv::testing::LogCapture logs("info");
    const auto loaded = load_media(dir.path());
    EXPECT_EQ(loaded.dir, dir.path());
    EXPECT_EQ(loaded.music, MusicCatalog{});
    EXPECT_EQ(loaded.video, VideoCatalog{});
    // Comparing the whole list, not searching it, is what proves that no warning was logged beside
    // the summary.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{" INFO hv_kiosk::media: 미디어 폴더를 읽었다 dir=" +
                                                      dir.path().string() + " styles=0 tracks=0 videos=0"}));
}

TEST(MediaStartup, CatalogsAreReadAndCheckedAgainstTheFiles) {
    hv::testing::TempDir dir;
    write(dir / "music/a.mp3", "x");
    write(dir / "video/v.webm", "x");
    // Only a.mp3 and v.webm exist. So t2 and video w are dropped, w also leaves the list of style
    // calm, and style empty goes because no track belongs to it. That leaves one of each in the
    // summary.
    write(dir / "music/catalog.json",
          R"({"styles":[{"id":"calm","name":"잔잔한","videos":["v","w"]},{"id":"empty","name":"빈"}],)"
          R"("tracks":[{"id":"t1","style":"calm","file":"a.mp3"},{"id":"t2","style":"calm","file":"b.mp3"}]})");
    write(dir / "video/catalog.json", R"({"videos":[["v","바다","","v.webm"],["w","숲","","w.webm"]]})");
    hv::testing::LogCapture logs("info");
    const auto loaded = load_media(dir.path());
    EXPECT_EQ(loaded.music.styles, (std::vector<Style>{{"calm", "잔잔한", "", {"v"}}}));
    EXPECT_EQ(loaded.music.tracks, (std::vector<Track>{{"t1", "calm", {dir / "music/a.mp3"}, {}, {}}}));
    EXPECT_EQ(loaded.video.videos, (std::vector<Video>{{"v", "바다", "", {dir / "video/v.webm"}}}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{" INFO hv_kiosk::media: 미디어 폴더를 읽었다 dir=" +
                                                      dir.path().string() + " styles=1 tracks=1 videos=1"}));
}

TEST(MediaStartup, AnUnreadableCatalogIsEmptyWithAWarningAndTheOtherStillLoads) {
    hv::testing::TempDir dir;
    write(dir / "music/a.mp3", "x");
    write(dir / "music/catalog.json", R"({"styles":[{"id":"calm","name":"잔잔한","videos":["v"]}],)"
                                      R"("tracks":[{"id":"t1","style":"calm","file":"a.mp3"}]})");
    // The inner array has three elements where four are needed; column 30 in the expected error is
    // its closing bracket.
    write(dir / "video/catalog.json", R"({"videos":[["v1","sea","calm"]]})");
    hv::testing::LogCapture logs("info");
    const auto loaded = load_media(dir.path());
    // With no videos loaded, v is unknown and leaves the style's list. The style itself stays,
    // since t1 and its file are there.
    EXPECT_EQ(loaded.music.styles, (std::vector<Style>{{"calm", "잔잔한", "", {}}}));
    EXPECT_TRUE(loaded.video.videos.empty());
    EXPECT_EQ(
        logs.lines(),
        (std::vector<std::string>{
            " WARN hv_kiosk::media: 영상 목록을 읽지 못했다 error=\"invalid length 3, expected struct Video with 4 "
            "elements at line 1 column 30\"",
            " INFO hv_kiosk::media: 미디어 폴더를 읽었다 dir=" + dir.path().string() + " styles=1 tracks=1 videos=0"}));

    // A catalog that is a folder cannot be read either.
    fs::remove(dir / "video/catalog.json");
    fs::create_directories(dir / "video/catalog.json");
    // A byte order mark is not skipped: the parser stops at its first byte, hence column 1,
    // although {} alone is valid JSON.
    write(dir / "music/catalog.json", "\xEF\xBB\xBF{}");
    hv::testing::LogCapture again("info");
    const auto none = load_media(dir.path());
    EXPECT_TRUE(none.music.tracks.empty());
    EXPECT_EQ(again.count(" WARN hv_kiosk::media: 음악 목록을 읽지 못했다 error=\"expected value at line 1 column 1\""),
              1u);
    // The expected text stops at error=, so the reason given for the folder is left open.
    EXPECT_EQ(again.count(" WARN hv_kiosk::media: 영상 목록을 읽지 못했다 error="), 1u);
}

TEST(MediaStartup, ACatalogPastEightMebibytesIsRefusedUnread) {
    hv::testing::TempDir dir;
    fs::create_directories(dir / "music");
    // The limit is inclusive: 8388608 bytes are still read and fail as JSON, while 8388609 get the
    // size message.
    for (const auto size : {8u * 1024 * 1024, 8u * 1024 * 1024 + 1}) {
        // Zeros, sparse: read, they are no JSON; refused, they are not read at all.
        fs::remove(dir / "music/catalog.json");
        { std::ofstream(dir / "music/catalog.json"); }
        fs::resize_file(dir / "music/catalog.json", size);
        hv::testing::LogCapture logs("info");
        load_media(dir.path());
        const std::string said =
            size == 8u * 1024 * 1024 ? "expected value at line 1 column 1" : "파일이 너무 크다(한도 8388608 바이트)";
        EXPECT_EQ(logs.count(" WARN hv_kiosk::media: 음악 목록을 읽지 못했다 error=\"" + said + "\""), 1u)
            << size << ": " << ::testing::PrintToString(logs.lines());
    }
}

}  // namespace
}  // namespace hv::kiosk::media
