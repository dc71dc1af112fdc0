// The strict check of a stored release: what verify_release_dir refuses, then links and
// anything the manifest does not list.
#include <gtest/gtest.h>

#include <functional>

#include "hv/release/fixtures.hpp"
#include "hv/release/folders.hpp"

namespace hv::release {
namespace {

using test::dev_key;
using test::dev_public;
using test::other_key;
using test::TempDir;
using test::version;
using test::write_text;

// The folder path points inside dir and stays empty until pack has run, so both are kept together
// for the length of a test.
struct Stored {
    TempDir dir;
    fs::path folder;  // <store>/agent/1.0
};

// Returns nothing and fills its argument because ASSERT_TRUE can be used only in a function
// returning void. If packing fails, the folder is left empty.
void pack(Stored& s, const crypto::Ed25519KeyPair& key) {
    write_text(s.dir / "src" / "hv-agent.exe", "agent");
    // The nested file makes lib and lib/deep folders on a listed file's way. The strict check has
    // to allow those two without their being listed themselves.
    write_text(s.dir / "src" / "lib" / "deep" / "part.dat", "part");
    ASSERT_TRUE(pack_release(s.dir / "store", "agent", s.dir / "src", version("1.0"), 0, key));
    s.folder = s.dir / "store" / "agent" / "1.0";
}

TEST(StrictTree, ListedReleasePasses) {
    Stored s;
    pack(s, dev_key());
    auto m = verify_release_tree_strict(s.folder, dev_public(), "agent", version("1.0"));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->files.size(), 2u);
}

TEST(StrictTree, RefusesWhatTheFolderCheckRefuses) {
    Stored s;
    // The tree itself is complete and matches its manifest; only the signing key differs from the
    // one trusted below.
    pack(s, other_key());
    auto m = verify_release_tree_strict(s.folder, dev_public(), "agent", version("1.0"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "목록의 서명이 맞지 않는다. 이 프로그램이 믿는 열쇠로 서명된 릴리스가 아니다");
}

TEST(StrictTree, RefusesUnlistedThingsAndLinks) {
    // Each change alters a good release and returns the path that the refusal must name. A text
    // that begins with a space comes after the path, and any other comes before it.
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& folder)> change;  // gives the path the text names
        const char* text;                                        // before or after that path
    } cases[] = {
        {"a file beside the listed ones",
         [](const fs::path& f) {
             write_text(f / "files" / "readme.txt", "x");
             return f / "files" / "readme.txt";
         },
         "목록에 없는 것이 있다: "},
        {"a file beside the manifest",
         [](const fs::path& f) {
             write_text(f / "notes.txt", "x");
             return f / "notes.txt";
         },
         "목록에 없는 것이 있다: "},
        {"an empty folder on no listed file's way",
         [](const fs::path& f) {
             fs::create_directory(f / "files" / "lib" / "empty");
             return f / "files" / "lib" / "empty";
         },
         "목록에 없는 것이 있다: "},
        {"a link beside the listed files",
         [](const fs::path& f) {
             // A link that is not listed gets the text for unlisted things, not the one for links.
             fs::create_symlink("/bin/sh", f / "files" / "sh");
             return f / "files" / "sh";
         },
         "목록에 없는 것이 있다: "},
        {"files/ as a link to a true copy",
         [](const fs::path& f) {
             // The copy is moved beside the release folder, not into it, so it is not an unlisted
             // thing itself. All contents still match, which leaves the link as the only reason to
             // refuse.
             fs::rename(f / "files", f.parent_path() / "elsewhere");
             fs::create_directory_symlink(f.parent_path() / "elsewhere", f / "files");
             return f / "files";
         },
         " 가 다른 곳으로 이어지는 연결이다"},
        {"the release folder as a link to a true copy",
         [](const fs::path& f) {
             fs::rename(f, f.parent_path() / "real");
             fs::create_directory_symlink(f.parent_path() / "real", f);
             return f;
         },
         " 가 다른 곳으로 이어지는 연결이다"},
    };
    for (const auto& c : cases) {
        // Each row packs its own release, since the changes are not undone.
        Stored s;
        pack(s, dev_key());
        const fs::path named = c.change(s.folder);
        auto m = verify_release_tree_strict(s.folder, dev_public(), "agent", version("1.0"));
        ASSERT_FALSE(m) << c.name;
        const std::string text = c.text;
        // The path is expected as it was passed in, not as the link resolves.
        const std::string want = text.starts_with(" ") ? named.string() + text : text + named.string();
        EXPECT_EQ(m.error().text(), want) << c.name;
    }
}

}  // namespace
}  // namespace hv::release
