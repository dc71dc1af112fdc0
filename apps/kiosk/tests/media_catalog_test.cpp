/*
 * Checks the JSON that music and video catalogs are read from and written to, and which entries
 * survive a comparison with a real folder. Reading tests pass text through read_music_catalog or
 * read_video_catalog and compare the records, or the error text of a refusal. Writing tests go the
 * other way, from records built in place to the exact answer text. The MediaFolder tests lay out
 * files and symbolic links in temporary directories, resolve single paths there, and then run
 * whole catalogs through check_media_catalogs. The helpers at the top turn a result into a plain
 * value or string, so a test body is mostly comparisons.
 */
#include "hv/kiosk/media/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "hv/testing/temp_dir.hpp"

namespace hv::kiosk::media {
namespace {

namespace fs = std::filesystem;

// A successful read gives the marker "<read>" instead of an error, so one string comparison covers
// both outcomes: a text that should be refused but reads shows up as "<read>" against the expected
// message.
std::string music_error(std::string_view text) {
    auto r = read_music_catalog(text);
    return r ? "<read>" : r.error().text();
}

std::string video_error(std::string_view text) {
    auto r = read_video_catalog(text);
    return r ? "<read>" : r.error().text();
}

// The check is non-fatal, since ASSERT macros need a function returning void. On a failed read the
// error is logged and an empty catalog comes back, so the caller goes on without dereferencing a
// result that holds no value.
MusicCatalog music(std::string_view text) {
    auto r = read_music_catalog(text);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : MusicCatalog{};
}

VideoCatalog videos(std::string_view text) {
    auto r = read_video_catalog(text);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : VideoCatalog{};
}

// Exposes the text of a single record, so a test can see which members are left out without the
// surrounding catalog answer. The overload is picked by the record type.
std::string written(const Track& t) {
    hv::json::Writer w;
    write_track(w, t);
    return w.take();
}

std::string written(const Style& s) {
    hv::json::Writer w;
    write_style(w, s);
    return w.take();
}

TEST(MediaCatalogReading, EmptyObjectsAndArraysAreEmptyCatalogs) {
    // Both top-level forms may lack everything: an object without members and an array without
    // elements fall back to the defaults. The third text puts JSON whitespace outside and inside
    // the braces, which must not count as content.
    for (const char* text : {"{}", "[]", " \r\n\t{} \n"}) {
        EXPECT_EQ(music(text), MusicCatalog{}) << text;
        EXPECT_EQ(videos(text), VideoCatalog{}) << text;
    }
}

TEST(MediaCatalogReading, ObjectAndArrayFormsWithTheirDefaults) {
    // Styles and tracks are given both as objects and as arrays in one list. Object members may
    // come in any order ("name" before "id"), and an unknown member such as "colour" is skipped
    // along with its nested value.
    const auto m =
        music(R"({"styles":[["calm","잔잔한"],{"name":"신나는","id":"up","description":"빠른 곡","videos":["v1"],)"
              R"("colour":[1,{"x":null}]}],"tracks":[{"id":"t1","style":"calm","file":"a.mp3"},)"
              R"({"id":"t2","style":"up","file":"b.mp3","cover":null,"similar":["t1"]},)"
              R"(["t3","up","c.mp3","c.png"]]})");
    ASSERT_EQ(m.styles.size(), 2u);
    // In array form the position decides the field: id, name, description, videos. With two
    // elements the last two take their defaults, an empty string and an empty list.
    EXPECT_EQ(m.styles[0], (Style{"calm", "잔잔한", "", {}}));
    EXPECT_EQ(m.styles[1], (Style{"up", "신나는", "빠른 곡", {"v1"}}));
    ASSERT_EQ(m.tracks.size(), 3u);
    EXPECT_EQ(m.tracks[0], (Track{"t1", "calm", {"a.mp3"}, std::nullopt, {}}));
    // An explicit null cover reads the same as an absent one. That holds for this optional field;
    // a null description is refused in the error cases below.
    EXPECT_EQ(m.tracks[1], (Track{"t2", "up", {"b.mp3"}, std::nullopt, {"t1"}}));
    EXPECT_EQ(m.tracks[2], (Track{"t3", "up", {"c.mp3"}, MediaPath{"c.png"}, {}}));
    // Written back with exactly the members it has.
    EXPECT_EQ(written(m.tracks[0]), R"({"id":"t1","style":"calm","file":"a.mp3"})");
    // An empty similar list is left out of the text, as is a cover without a value, so a reader
    // must take absence to mean none.
    EXPECT_EQ(written(m.tracks[2]), R"({"id":"t3","style":"up","file":"c.mp3","cover":"c.png"})");

    // A video array is ordered id, name, mood, file. The second video can omit mood because it is
    // an object; an array has no way to skip a position in the middle.
    const auto v = videos(R"({"videos":[["v1","바다","calm","sea.webm"],{"id":"v2","name":"숲","file":"f.webm"}]})");
    ASSERT_EQ(v.videos.size(), 2u);
    EXPECT_EQ(v.videos[0], (Video{"v1", "바다", "calm", {"sea.webm"}}));
    EXPECT_EQ(v.videos[1], (Video{"v2", "숲", "", {"f.webm"}}));
}

TEST(MediaCatalogReading, RefusalsSayWhatAndWhere) {
    // The whole message is compared, so its wording and position are part of the contract. Columns
    // count from 1 and point at the byte where reading stopped. In {"styles":5} the 5 is byte 11,
    // hence column 11; for a missing field it is the closing brace, byte 23 in
    // {"styles":[{"name":"n"}]}. At end of input the column is the number of bytes read on that
    // line, so 0 for empty text.
    struct Case {
        const char* text;
        std::string error;
    } music_cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        // No byte-order mark is skipped.
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"styles":[],"tracks":[]} {})", "trailing characters at line 1 column 27"},
        {R"("x")", "invalid type: string \"x\", expected struct MusicCatalog at line 1 column 3"},
        {R"({"styles":5})", "invalid type: integer `5`, expected a sequence at line 1 column 11"},
        {R"({"styles":[5]})", "invalid type: integer `5`, expected struct Style at line 1 column 12"},
        {R"({"styles":[{"id":"s","name":"n","description":null}]})",
         "invalid type: null, expected a string at line 1 column 50"},
        {R"({"styles":[{"id":"s","name":"n","videos":[1]}]})",
         "invalid type: integer `1`, expected a string at line 1 column 43"},
        {R"({"styles":[{"id":"s","name":"n","videos":null}]})",
         "invalid type: null, expected a sequence at line 1 column 45"},
        {R"({"styles":[{"name":"n"}]})", "missing field `id` at line 1 column 23"},
        {R"({"styles":[{}]})", "missing field `id` at line 1 column 13"},
        {R"({"styles":[["s"]]})", "invalid length 1, expected struct Style with 4 elements at line 1 column 16"},
        {R"({"tracks":[{"id":"t"}]})", "missing field `style` at line 1 column 21"},
        {R"({"tracks":[{"id":"t","style":"s","file":7}]})",
         "invalid type: integer `7`, expected path string at line 1 column 41"},
        {R"({"tracks":[{"id":"t","style":"s","file":"f","cover":false}]})",
         "invalid type: boolean `false`, expected path string at line 1 column 57"},
        {R"({"tracks":[["t","s"]]})", "invalid length 2, expected struct Track with 5 elements at line 1 column 20"},
        {R"({"tracks":[["t","s","f",null,[],"x"]]})", "trailing characters at line 1 column 33"},
        {R"({"tracks":[["t","s","f",]]})", "trailing comma at line 1 column 25"},
        {R"({"tracks":[{"id":"t","style":"s","file":"f"},]})", "trailing comma at line 1 column 46"},
        {R"({"tracks":[{"id":"t","style":"s" "file":"f"}]})", "expected `,` or `}` at line 1 column 34"},
    };
    for (const auto& c : music_cases) EXPECT_EQ(music_error(c.text), c.error) << c.text;

    // All four elements are required in array form, because file comes last and has no default.
    // Too few are reported at the closing bracket, while a fifth is refused as trailing characters
    // where it starts, column 29 here. A repeated known member is an error and does not overwrite
    // the first value. The last case shows that line breaks reset the column.
    const Case video_cases[] = {
        {R"({"videos":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 13"},
        {R"({"videos":[["v1","sea","calm"]]})",
         "invalid length 3, expected struct Video with 4 elements at line 1 column 30"},
        {R"({"videos":[["v","n","m","f","x"]]})", "trailing characters at line 1 column 29"},
        // The number of elements there are, also when a field with a default lies between.
        {R"({"videos":[["v","n"]]})", "invalid length 2, expected struct Video with 4 elements at line 1 column 20"},
        {R"({"videos":[{"id":"v","id":"w"}]})", "duplicate field `id` at line 1 column 29"},
        {R"({"videos":[{"id":"v","name":"n","mood":null,"file":"f"}]})",
         "invalid type: null, expected a string at line 1 column 43"},
        {"{\"videos\":[\n  {\"id\":\"v\",\n   \"name\":\"n\"}\n]}", "missing field `file` at line 3 column 14"},
    };
    for (const auto& c : video_cases) EXPECT_EQ(video_error(c.text), c.error) << c.text;
}

TEST(MediaCatalogReading, NestingStopsPastOneHundredAndTwentyEightLevels) {
    // An ignored member nests as deep as it likes up to the bound.
    const auto at = [](int depth) {
        // The outer object is one level, so depth - 1 arrays are placed inside it: at(3) gives
        // {"x":[[]]}.
        return std::string(R"({"x":)") + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_EQ(music_error(at(128)), "<read>");
    // Only the start of the message is compared, which leaves the column open. The message itself
    // is streamed so that a failure shows it in full.
    EXPECT_TRUE(music_error(at(129)).starts_with("recursion limit exceeded at line 1 column ")) << music_error(at(129));
}

TEST(MediaCatalogWriting, AnswersAndVideosAsThePagesRead) {
    // The three lists are written even when empty, so a page can iterate over them without testing
    // for absence. A missing video is the JSON value null, not empty text.
    EXPECT_EQ(write_catalog_answer({}, {}, {}), R"({"styles":[],"tracks":[],"videos":[]})");
    EXPECT_EQ(write_optional_video(nullptr), "null");
    // The name mixes Hangul with quotation marks: the quotes must come out escaped while the
    // Hangul stays as plain UTF-8. The empty mood is written too, unlike an empty similar list.
    const Video v{"v1", "바다 \"푸른\"", "", {"/media/video/sea.webm"}};
    EXPECT_EQ(write_optional_video(&v),
              R"({"id":"v1","name":"바다 \"푸른\"","mood":"","file":"/media/video/sea.webm"})");
    EXPECT_EQ(written(Style{"calm", "잔잔한", "", {}}), R"({"id":"calm","name":"잔잔한","description":""})");
    // The C++ literal holds one backslash after the d, and JSON doubles it. The videos member
    // appears here because the list is not empty; the style just before has none and omits it.
    EXPECT_EQ(written(Style{"calm", "잔잔한", "d\\", {"v1"}}),
              R"({"id":"calm","name":"잔잔한","description":"d\\","videos":["v1"]})");
    const Track t{"t1", "calm", {"/m/a.mp3"}, MediaPath{"/m/a.png"}, {"t2", "t3"}};
    EXPECT_EQ(write_catalog_answer({Style{"calm", "잔잔한", "", {}}}, {t}, {v}),
              R"({"styles":[{"id":"calm","name":"잔잔한","description":""}],)"
              R"("tracks":[{"id":"t1","style":"calm","file":"/m/a.mp3","cover":"/m/a.png","similar":["t2","t3"]}],)"
              R"("videos":[{"id":"v1","name":"바다 \"푸른\"","mood":"","file":"/media/video/sea.webm"}]})");
}

TEST(MediaCatalogWriting, APathThatIsNotUtf8WritesNothing) {
    // The byte 0xff cannot occur in UTF-8. In the next record 0xc3 opens a two-byte sequence, but
    // a full stop follows where a continuation byte is needed.
    const Track bad_file{"t1", "calm", {"/m/\xff.mp3"}, std::nullopt, {}};
    const Track bad_cover{"t1", "calm", {"/m/a.mp3"}, MediaPath{"/m/\xc3.png"}, {}};
    const Video bad_video{"v1", "바다", "", {"/v/\xfe.webm"}};
    // One bad path fails the complete answer; the entry is not skipped and its bytes are not
    // replaced. The list covers a track's file, its cover, and a video written both inside the
    // catalog and alone.
    for (const auto& r : {write_catalog_answer({}, {bad_file}, {}), write_catalog_answer({}, {bad_cover}, {}),
                          write_catalog_answer({}, {}, {bad_video}), write_optional_video(&bad_video)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
    }
}

// ---- against the folder ----

class MediaFolder : public ::testing::Test {
protected:
    // Lays out good files next to entries that look like media but must be refused. "C:" is a real
    // directory here, so a refusal of "C:/a.mp3" comes from the form of the name and not from a
    // missing file. "folder.mp3" is a directory despite its extension, and both links inside the
    // folder point at files that would be accepted under their own names.
    void SetUp() override {
        for (const char* f :
             {"music/a.mp3", "music/sub/b.mp3", "music/C:/a.mp3", "music/a.png", "video/v1.webm", "video/sub/v2.webm"})
            touch(f);
        fs::create_directories(dir_ / "music/folder.mp3");
        fs::create_symlink(dir_ / "music/a.mp3", dir_ / "music/link.mp3");
        fs::create_symlink(dir_ / "music/a.png", dir_ / "music/link.png");
        // What links lead to outside the media folder.
        fs::create_directories(outside_ / "songs");
        std::ofstream(outside_ / "songs/x.mp3") << "x";
        fs::create_symlink(outside_ / "songs", dir_ / "music/out");
        fs::create_symlink(outside_ / "songs/x.mp3", dir_ / "music/out.mp3");
        fs::create_symlink(outside_ / "songs", dir_ / "video/out");
    }
    // The parent directories come first because an output stream does not create them. The stream
    // is a temporary, so the file is written and closed by the end of the statement.
    void touch(const std::string& rel) {
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel) << "x";
    }
    fs::path music_dir() const { return dir_ / "music"; }
    fs::path video_dir() const { return dir_ / "video"; }

    // GoogleTest builds a new fixture object for each test, so changes made in one test do not
    // reach the next. The second directory lies apart from the first to give links a target
    // outside the media folder.
    hv::testing::TempDir dir_;
    hv::testing::TempDir outside_;
};

TEST_F(MediaFolder, CatalogPathsResolveOnlyToFilesNamedByPlainNames) {
    // This path leads to an existing file inside the music folder and is still refused: catalog
    // paths must be relative, wherever they end up.
    const std::string absolute = (dir_ / "music/a.mp3").string();
    // A backslash separates like a slash, and doubled separators or a "." in the middle are
    // dropped. A leading "." is refused, and so is ".." at any position, even in "sub/../a.mp3",
    // which would stay inside the folder. A drive prefix or a leading separator is refused, as are
    // directories and missing files.
    struct Case {
        std::string path;
        std::optional<std::string> resolved;  // relative to the music folder
    } cases[] = {
        {"a.mp3", "a.mp3"},
        {"sub/b.mp3", "sub/b.mp3"},
        {"sub\\b.mp3", "sub/b.mp3"},
        {"sub//b.mp3", "sub/b.mp3"},
        {"sub/./b.mp3", "sub/b.mp3"},
        {"./a.mp3", std::nullopt},
        {"../music/a.mp3", std::nullopt},
        {"sub/../a.mp3", std::nullopt},
        {"C:/a.mp3", std::nullopt},
        {"C:a.mp3", std::nullopt},
        {absolute, std::nullopt},
        {"\\a.mp3", std::nullopt},
        {"folder.mp3", std::nullopt},
        {"sub/", std::nullopt},
        {"missing.mp3", std::nullopt},
        {"", std::nullopt},
    };
    // A resolved path is the given folder joined with the cleaned relative name, so "sub\b.mp3"
    // must equal the folder plus "sub/b.mp3". Refusal is an empty optional with no reason
    // attached.
    for (const auto& c : cases) {
        auto r = resolve_media_file(music_dir(), c.path);
        if (c.resolved)
            EXPECT_EQ(r, music_dir() / *c.resolved) << c.path;
        else
            EXPECT_EQ(r, std::nullopt) << c.path;
    }
}

TEST_F(MediaFolder, LinksAndWhatTheyLeadToAreNoMediaFiles) {
    // The last path ends in a regular file, but its parent "out" is a link. Looking at the final
    // name alone would accept it, so the directories on the way have to be examined as well.
    for (const char* path : {"link.mp3", "link.png", "out.mp3", "out/x.mp3"})
        EXPECT_EQ(resolve_media_file(music_dir(), path), std::nullopt) << path;
    EXPECT_EQ(resolve_media_file(video_dir(), "out/x.mp3"), std::nullopt);
    // The music folder itself a link: nothing in it is taken.
    hv::testing::TempDir other;
    fs::create_symlink(music_dir(), other / "music");
    EXPECT_EQ(resolve_media_file(other / "music", "a.mp3"), std::nullopt);
    // The same file through the real folder resolves, which shows that the refusal just above came
    // from the linked folder and not from the file.
    EXPECT_EQ(resolve_media_file(music_dir(), "a.mp3"), music_dir() / "a.mp3");
}

TEST_F(MediaFolder, TracksStylesAndVideosKeepOnlyWhatTheFilesHold) {
    // Tracks t3, t6, t7 and t9 fall because their file is refused, and t4 because its style does
    // not exist. A bad cover costs a track just its cover (t2, t5, t8). Style "gone" had only t3
    // and t6, so it goes once both are dropped. The similar list of t1 shrinks from t4, t3, t9, t2
    // to t2, which means it must be filtered after the tracks are settled.
    auto m =
        music(R"({"styles":[{"id":"calm","name":"잔잔한","videos":["v9","v2","v1"]},{"id":"gone","name":"사라진"},)"
              R"({"id":"up","name":"신나는","videos":["v3"]}],"tracks":[)"
              R"({"id":"t1","style":"calm","file":"a.mp3","cover":"a.png","similar":["t4","t3","t9","t2"]},)"
              R"({"id":"t2","style":"calm","file":"sub/b.mp3","cover":"missing.png"},)"
              R"({"id":"t3","style":"gone","file":"../a.mp3"},)"
              R"({"id":"t4","style":"nobody","file":"a.mp3"},)"
              R"({"id":"t5","style":"up","file":"sub/b.mp3","cover":"../a.png"},)"
              R"({"id":"t6","style":"gone","file":"folder.mp3"},)"
              R"({"id":"t7","style":"calm","file":"link.mp3"},)"
              R"({"id":"t8","style":"calm","file":"a.mp3","cover":"link.png"},)"
              R"({"id":"t9","style":"up","file":"out/x.mp3"}]})");
    auto v =
        videos(R"({"videos":[{"id":"v1","name":"바다","file":"v1.webm"},{"id":"v2","name":"숲","file":"sub/v2.webm"},)"
               R"({"id":"v3","name":"눈","file":"v3.webm"}]})");
    // Checked records carry the resolved full paths in place of the catalog's relative ones. The
    // video order of "calm" is kept, v2 before v1, with the unknown v9 removed. "up" loses v3,
    // whose file is missing, yet stays as a style because t5 still belongs to it.
    const auto checked = check_media_catalogs(m, v, music_dir(), video_dir());
    const auto full = [&](const char* rel) { return MediaPath{music_dir() / rel}; };
    EXPECT_EQ(checked.music.styles,
              (std::vector<Style>{{"calm", "잔잔한", "", {"v2", "v1"}}, {"up", "신나는", "", {}}}));
    EXPECT_EQ(checked.music.tracks, (std::vector<Track>{{"t1", "calm", full("a.mp3"), full("a.png"), {"t2"}},
                                                        {"t2", "calm", full("sub/b.mp3"), std::nullopt, {}},
                                                        {"t5", "up", full("sub/b.mp3"), std::nullopt, {}},
                                                        {"t8", "calm", full("a.mp3"), std::nullopt, {}}}));
    EXPECT_EQ(checked.video.videos, (std::vector<Video>{{"v1", "바다", "", {video_dir() / "v1.webm"}},
                                                        {"v2", "숲", "", {video_dir() / "sub/v2.webm"}}}));

    // No video catalog: every style ends without videos, and none is written with them.
    const auto no_video = check_media_catalogs(m, {}, music_dir(), video_dir());
    for (const Style& s : no_video.music.styles) EXPECT_TRUE(s.videos.empty()) << s.id;
    auto answer = write_catalog_answer(no_video.music.styles, {}, {});
    ASSERT_TRUE(answer);
    // The quote after the bracket matters: the answer's own list of videos is written as
    // "videos":[] and must not match, while a style's list of ids would begin with [" and would.
    EXPECT_EQ(answer->find("\"videos\":[\""), std::string::npos) << *answer;
}

TEST_F(MediaFolder, AnEmptyFolderAnswersThreeEmptyLists) {
    hv::testing::TempDir empty;
    // Neither subfolder exists under the new directory, so a kiosk without media gets a normal
    // answer and not an error.
    const auto checked = check_media_catalogs({}, {}, empty / "music", empty / "video");
    EXPECT_EQ(write_catalog_answer(checked.music.styles, checked.music.tracks, checked.video.videos),
              R"({"styles":[],"tracks":[],"videos":[]})");
}

}  // namespace
}  // namespace hv::kiosk::media
