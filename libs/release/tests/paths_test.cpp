/*
 * Holds tables of accepted and refused paths for the two path rules, then tests check_entries,
 * which looks at a media list as a whole. The release rule takes a small ASCII set and counts
 * bytes; the media rule takes Unicode, counts characters and refuses names that Windows reserves.
 * Each path is judged alone first, while clashes between paths, which depend on lower-casing, show
 * up only in check_entries. Non-ASCII text is written as UTF-8 byte escapes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/release/manifest.hpp"
#include "hv/release/paths.hpp"

namespace hv::release {
namespace {

struct Case {
    std::string path;
    bool accepted;
};

// Repeats a whole string, not one character, so it can build runs of a multi-byte letter or of
// "a/" segments.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(FilePath, Table) {
    // The length limit is tested from both sides: 200 bytes pass and 201 fail, whether they form
    // one name or many short folders. Dots are refused only when they are a whole segment, so
    // "..a" and "c..d" pass while "a/../b" does not.
    const std::vector<Case> cases = {
        {"hv-kiosk.exe", true},
        {"assets/app-2/index.html", true},
        {"a/.b/c..d", true},
        {"CON", true},  // device names are a media rule only
        {"a.", true},
        {"..a", true},
        {"A_b-C.9", true},
        {repeat("a", 200), true},
        {"", false},
        {"/x", false},
        {"x/", false},
        {"a//b", false},
        {"./x", false},
        {"a/./b", false},
        {"a/../b", false},
        {"..", false},
        {".", false},
        {"a b", false},
        {"a\\b", false},
        {"c:x", false},
        {"a/b\tc", false},
        {"caf\xc3\xa9", false},  // non-ASCII letter
        {"a+b", false},
        {"a~b", false},
        {repeat("a", 201), false},
        {repeat("a/", 100) + "b", false},  // 201 bytes
    };
    for (const auto& c : cases) {
        auto r = check_file_path(c.path);
        EXPECT_EQ(r.has_value(), c.accepted) << c.path;
        // Either outcome carries the path as written.
        EXPECT_EQ(r ? *r : r.error().path, c.path);
    }
}

TEST(MediaPath, Table) {
    // Some literals are split after a hex escape because the following b is itself a hex digit:
    // "\x01b" would be read as one longer escape. Adjacent literals are joined only after escapes
    // are read, so the split keeps the byte and the letter apart.
    const std::vector<Case> cases = {
        {"music/calm/01.mp3", true},
        {"video/\xeb\xb4\x84 \xed\x92\x8d\xea\xb2\xbd.mp4", true},  // video/봄 풍경.mp4
        {"music/console.mp3", true},
        {"music/com10.mp3", true},
        {"music/xcon.mp3", true},
        {"music/a..b", true},
        {"music/x.mp3\xc2\xa0", true},  // no-break space is not the space Windows drops
        {"video/clips/a.mp4", true},
        {"Music/x.mp3", false},
        {"music", false},
        {"music/", false},
        {"audio/x.mp3", false},
        {"music/.hidden", false},
        {"music/x.mp3.", false},
        {"music/x ", false},
        {"music/a|b.mp3", false},
        {"music/a:b.mp3", false},
        {"music/a\"b.mp3", false},
        {"music/a*b.mp3", false},
        {"music/a<b.mp3", false},
        {"music/a>b.mp3", false},
        {"music/a?b.mp3", false},
        {"music/a\\b.mp3", false},
        {"music/a\x01"
         "b.mp3",
         false},
        {"music/a\x7f"
         "b.mp3",
         false},
        {"music/a\xc2\x85"
         "b.mp3",
         false},  // U+0085 is a C1 control
        {"music/a\xc2\x9f"
         "b.mp3",
         false},
        {"music//x.mp3", false},
        {"music/../x.mp3", false},
        {"/music/x.mp3", false},
        {"music/\xff.mp3", false},  // not UTF-8
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = check_media_path(c.path);
        EXPECT_EQ(r.has_value(), c.accepted) << c.path;
        EXPECT_EQ(r ? *r : r.error().path, c.path);
    }
}

TEST(MediaPath, ReservedDeviceNames) {
    // The name compared is the part before the first dot, without regard to case and with trailing
    // white space dropped: Com1.tar.gz gives com1 and is refused. The whole stem has to match, so
    // lpt10 and nul_x pass. The superscript digits in the third and first places count like plain
    // ones, as com¹ shows.
    const std::vector<Case> cases = {
        {"music/CON.mp3", false},
        {"music/nul", false},
        {"video/Com1.tar.gz", false},
        {"music/lpt\xc2\xb3.mp3", false},      // lpt³
        {"music/com\xc2\xb9", false},          // com¹
        {"music/con .mp3", false},             // the stem's trailing space is dropped
        {"music/aux\xe3\x80\x80.mp3", false},  // ... and so is U+3000
        {"music/CONIN$.txt", false},
        {"music/conout$", false},
        {"music/prn/x.mp3", false},  // a folder part counts too
        {"music/com0.mp3", false},
        {"music/lpt9", false},
        {"music/con.", false},
        {"music/ con.mp3", true},     // leading space stays in the stem
        {"music/com\xc2\xb4", true},  // ´ is no superscript digit
        {"music/lpt10", true},
        {"music/nul_x.mp3", true},
        {"music/c\xc3\xb6n.mp3", true},  // cön
    };
    for (const auto& c : cases) EXPECT_EQ(check_media_path(c.path).has_value(), c.accepted) << c.path;
}

TEST(MediaPath, LengthCountsCharactersNotBytes) {
    const std::string han = "\xea\xb0\x80";              // 가, three bytes
    // At three bytes a letter this is far beyond 200 bytes, so it would fail if the media rule
    // counted bytes. One more letter makes 201 characters and is refused.
    std::string at_limit = "music/" + repeat(han, 194);  // 6 + 194 = 200 characters, 588 bytes
    std::string over = "music/" + repeat(han, 195);
    EXPECT_TRUE(check_media_path(at_limit));
    EXPECT_FALSE(check_media_path(over));
    EXPECT_FALSE(check_file_path(at_limit));  // the release rule counts bytes, and wants ASCII
}

TEST(PathRefusals, Texts) {
    // The refusal functions only build the text around a given path. Calling them directly pins
    // the wording apart from the checks that use it.
    EXPECT_EQ(file_path_refusal("a/../b"), "릴리스 안의 파일 경로로 쓸 수 없다: a/../b");
    EXPECT_EQ(media_path_refusal("music/CON.mp3"),
              "미디어 파일 경로로 쓸 수 없다: music/CON.mp3 (music/ 이나 video/ 아래, `.` 으로 "
              "시작하지 않는 이름, Windows 가 받는 글자, 200자까지)");
}

// Wraps the text in MediaPath directly, without going through check_media_path, so a row tests
// check_entries alone. The size is fixed at 1, since no row depends on it.
MediaEntry entry(std::string path, std::string sha = std::string(64, 'a')) {
    return MediaEntry{MediaPath(std::move(path)), 1, std::move(sha)};
}

struct EntriesCase {
    std::string name;
    std::vector<MediaEntry> entries;
    std::string error;  // empty: accepted
};

// Texts are compared in full, which pins the spelling reported as well as the kind of error. A
// clash of place names the later entry as it was written, while a clash of file and folder names
// the lower-cased path: the file music/A/B is reported as music/a/b.
TEST(CheckEntries, Table) {
    const std::string upper(64, 'A');
    // The last row shows that folders are checked after all places. The file music/a already
    // clashes with the folder of music/a/x.mp3 at the second entry, yet the reported error is the
    // duplicate found at the third.
    const std::vector<EntriesCase> cases = {
        {"distinct", {entry("music/a.mp3"), entry("music/b.mp3"), entry("video/a.mp3")}, ""},
        {"empty", {}, ""},
        {"upper-case digest", {entry("music/a.mp3", upper)}, "해시의 꼴이 아니다: " + upper + " (music/a.mp3)"},
        {"short digest",
         {entry("music/a.mp3", std::string(63, 'a'))},
         "해시의 꼴이 아니다: " + std::string(63, 'a') + " (music/a.mp3)"},
        {"non-hex digest",
         {entry("music/a.mp3", std::string(63, 'a') + "g")},
         "해시의 꼴이 아니다: " + std::string(63, 'a') + "g (music/a.mp3)"},
        {"same place by case", {entry("music/A.mp3"), entry("music/a.mp3")}, "같은 자리의 파일이 둘이다: music/a.mp3"},
        {"same place, Hangul and Latin",
         {entry("music/\xea\xb0\x80/X.mp3"), entry("music/\xea\xb0\x80/x.mp3")},
         "같은 자리의 파일이 둘이다: music/\xea\xb0\x80/x.mp3"},
        // Full lower-casing: U+0130 becomes "i" and U+0307, so it meets that spelling ...
        {"full mapping",
         {entry("music/\xc4\xb0.mp3"), entry("music/i\xcc\x87.mp3")},
         "같은 자리의 파일이 둘이다: music/i\xcc\x87.mp3"},
        // ... and not the bare "i" a one-to-one mapping would give.
        {"full mapping keeps i apart", {entry("music/\xc4\xb0.mp3"), entry("music/i.mp3")}, ""},
        {"non-ASCII capitals",
         {entry("music/\xc3\x84.mp3"), entry("music/\xc3\xa4.mp3")},  // Ä ä
         "같은 자리의 파일이 둘이다: music/\xc3\xa4.mp3"},
        {"file and folder",
         {entry("video/clips"), entry("video/Clips/x.mp4")},
         "파일이면서 폴더인 경로가 있다: video/clips"},
        {"file and folder, other order",
         {entry("video/Clips/x.mp4"), entry("video/clips")},
         "파일이면서 폴더인 경로가 있다: video/clips"},
        {"deep folder", {entry("music/a/b/c.mp3"), entry("music/A/B")}, "파일이면서 폴더인 경로가 있다: music/a/b"},
        {"digest checked before place",
         {entry("music/a.mp3"), entry("music/A.mp3", upper)},
         "해시의 꼴이 아니다: " + upper + " (music/A.mp3)"},
        {"place checked before folders",
         {entry("music/a"), entry("music/a/x.mp3"), entry("music/A")},
         "같은 자리의 파일이 둘이다: music/A"},
    };
    for (const auto& c : cases) {
        auto r = check_entries(c.entries);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text());
        } else {
            // The error is taken on the next line, so an accepted list must end the test here.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace hv::release
