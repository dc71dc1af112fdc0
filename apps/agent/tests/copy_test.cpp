// The copy of a staged release into the agent's store over real folders: every guard of the
// staging side, as the refusal a failed try records, and the stored copy kept or repaired.
#include "hv/agent/copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include "hv/agent/launcher_slots.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/pack.hpp"

namespace hv::agent {
namespace {

using release::test::dev_key;
using release::test::other_key;
using release::test::read_text;
using release::test::sha256_hex;
using release::test::signed_text;
using release::test::TempDir;
using release::test::version;
using release::test::write_text;

// Runs copy_release_from_staging over real folders in a temporary directory and compares the
// outcome with an exact error text or a strict check of the stored tree. Staged lays out a data
// folder with the staging side and an agent folder with the store; pack or list fills the staging
// side, a test may then damage it, and copy brings it across under the development public key. The
// guard table also passes each refusal to finish_launcher_try, so its text is checked as returned
// and as recorded. The other tests cover a missing key, a stored copy reused or repaired, and a
// release of many files.
struct Staged {
    TempDir dir;
    // Members initialise in declaration order, so dir stays first and staging stays after data:
    // each path is built from one above it.
    fs::path data = dir / "data";
    fs::path staging = data / "releases";
    fs::path agent = dir / "agent";
    release::ReleaseKey key{};

    Staged() {
        std::copy(dev_key().public_key.begin(), dev_key().public_key.end(), key.begin());
        fs::create_directories(staging);
        fs::create_directories(agent);
    }
    // Without an argument this is the version folder, where manifest.json sits. With one it is a
    // path below files, so "sub/a.txt" gives data/releases/launcher/1.0/files/sub/a.txt.
    fs::path staged(std::string_view rest = "") const {
        fs::path p = staging / "launcher" / "1.0";
        return rest.empty() ? p : release::join_relative(p / "files", rest);
    }
    fs::path stored(std::string_view rest = "") const {
        fs::path p = agent / "releases" / "launcher" / "1.0";
        return rest.empty() ? p : release::join_relative(p / "files", rest);
    }
    // Packs the files given (path, content) as launcher 1.0 in the staging folder.
    void pack(std::vector<std::pair<std::string, std::string>> files,
              const crypto::Ed25519KeyPair& signer = dev_key()) {
        // The source folder is not emptied here, so a second call on the same Staged would still
        // find the files of the first.
        const fs::path src = dir / "src";
        for (const auto& [path, content] : files) write_text(release::join_relative(src, path), content);
        // A failed ASSERT returns from this helper only; the test that called it runs on.
        ASSERT_TRUE(release::pack_release(staging, "launcher", src, version("1.0"), 0, signer));
    }
    // A signed manifest listing the given (path, size) entries, with `pad` spaces after it.
    void list(std::vector<std::pair<std::string, std::uint64_t>> entries, std::size_t pad = 0) {
        // The sizes are claims: no file of that size is written, and the hash is that of empty
        // text. This lets a test list 512 MiB or more at no cost, but such a release can never be
        // copied successfully.
        release::Manifest m{"launcher", version("1.0"), 0, {}};
        for (const auto& [path, size] : entries) m.files.push_back({path, size, sha256_hex("")});
        write_text(staged() / "manifest.json", signed_text(release::write_manifest(m)) + std::string(pad, ' '));
        write_text(staged("hv-launcher.exe"), "small");
    }
    Status copy() const { return copy_release_from_staging(launcher_component, data, agent, key, version("1.0")); }
};

std::string s(const fs::path& p) { return p.string(); }

// Both functions get the same Staged. The expected text is built at run time because many refusals
// name paths inside the temporary directory.
struct GuardCase {
    const char* name;
    std::function<void(Staged&)> setup;
    std::function<std::string(const Staged&)> want;  // empty text: the copy succeeds
};

TEST(StagedCopy, GuardTable) {
    const std::string limit = "launcher 릴리스가 너무 크다(한도 536870912 바이트)";
    const GuardCase cases[] = {
        {"manifest of exactly the limit",
         [](Staged& t) {
             t.pack({{"hv-launcher.exe", "exe"}});
             std::string text = read_text(t.staged() / "manifest.json");
             // Spaces fill the manifest up to exactly the limit. The copy must still succeed, so
             // length is the only thing under test. The subtraction needs a packed manifest no
             // longer than the limit.
             write_text(t.staged() / "manifest.json", text + std::string(staged_manifest_limit - text.size(), ' '));
         },
         [](const Staged&) { return std::string(); }},
        {"manifest one byte over",
         [](Staged& t) {
             t.pack({{"hv-launcher.exe", "exe"}});
             std::string text = read_text(t.staged() / "manifest.json");
             write_text(t.staged() / "manifest.json", text + std::string(staged_manifest_limit + 1 - text.size(), ' '));
         },
         [](const Staged& t) { return s(t.staged() / "manifest.json") + " 가 너무 크다"; }},
        {"sizes of exactly 512 MiB pass the size check",
         [](Staged& t) {
             // 536870912 is still allowed, so the try gets as far as the file itself, which holds
             // the five bytes of "small". The corrupt-file message, in place of the limit message,
             // shows that the size check let it through.
             t.list({{"hv-launcher.exe", 536870912}});
         },
         [](const Staged&) {
             return release::ReleaseError{release::ReleaseError::Corrupt{"hv-launcher.exe"}}.message();
         }},
        {"one byte more",
         [](Staged& t) {
             t.list({{"hv-launcher.exe", 536870913}});
         },
         [limit](const Staged&) { return limit; }},
        {"overflowing sum",
         [](Staged& t) {
             // In 64 bits UINT64_MAX + 2 wraps round to 1, so a plain sum would look tiny and
             // pass. The expected text is the same as for a release that is too big.
             t.list({{"a", UINT64_MAX}, {"hv-launcher.exe", 2}});
         },
         [limit](const Staged&) { return limit; }},
        {"hard link",
         [](Staged& t) {
             t.pack({{"hv-launcher.exe", "exe"}});
             // The second name lies outside staging and the bytes stay as signed, so only the
             // file's link count, now 2, gives it away.
             ASSERT_EQ(::link(t.staged("hv-launcher.exe").c_str(), (t.dir / "second-name").c_str()), 0);
         },
         [](const Staged& t) { return s(t.staged("hv-launcher.exe")) + " 에 다른 이름이 붙어 있다(하드 링크)"; }},
        {"linked folder",
         [](Staged& t) {
             t.pack({{"hv-launcher.exe", "exe"}, {"sub/a.txt", "a"}});
             fs::create_directories(t.dir / "elsewhere");
             // The folder moves out and a link takes its place, so the staged path still opens the
             // right bytes and a hash would match. Only the resolved path differs, which is why
             // the expected text uses fs::canonical.
             fs::rename(t.staged("sub"), t.dir / "elsewhere" / "sub");
             fs::create_directory_symlink(t.dir / "elsewhere" / "sub", t.staged("sub"));
         },
         [](const Staged& t) {
             return s(t.staged("sub/a.txt")) + " 의 실제 자리가 다르다(" +
                    s(fs::canonical(t.dir / "elsewhere" / "sub" / "a.txt")) +
                    "). 위 폴더에 다른 곳으로 이어지는 연결이 있다";
         }},
        {"staging itself a link",
         [](Staged& t) {
             t.pack({{"hv-launcher.exe", "exe"}});
             fs::rename(t.staging, t.dir / "real-staging");
             fs::create_directory_symlink(t.dir / "real-staging", t.staging);
         },
         [](const Staged& t) {
             return "런처가 받아 둔 곳 " + s(t.staging) + " 가 폴더가 아니거나 다른 곳으로 이어지는 연결이다";
         }},
        {"longer file",
         [](Staged& t) {
             t.pack({{"hv-launcher.exe", "exe"}});
             // The first three bytes still equal the signed content. Reading just the listed 3
             // bytes would give a matching hash, so the 9 extra bytes have to be noticed
             // separately.
             write_text(t.staged("hv-launcher.exe"), "exe and more");
         },
         [](const Staged& t) { return s(t.staged("hv-launcher.exe")) + " 가 목록에 적힌 크기보다 크다"; }},
        {"program only below bin",
         [](Staged& t) {
             // The release is properly signed and complete, but the program has to sit at the top
             // of files, not in a folder below it.
             t.pack({{"bin/hv-launcher.exe", "exe"}});
         },
         [](const Staged&) { return std::string("릴리스에 hv-launcher.exe 가 없다"); }},
        {"another key",
         [](Staged& t) {
             t.pack({{"hv-launcher.exe", "exe"}}, other_key());
         },
         [](const Staged&) { return release::ReleaseError{release::ReleaseError::BadSignature{}}.message(); }},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each row, so damage done by one setup cannot reach the next.
        Staged t;
        c.setup(t);
        // Must come after setup: the linked-folder row resolves a path that exists only once setup
        // has moved the folder.
        const std::string want = c.want(t);
        Status copied = t.copy();
        if (want.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a successful copy.
            EXPECT_TRUE(copied) << c.name << ": " << copied.error().text();
            EXPECT_TRUE(release::verify_release_tree_strict(t.stored(), t.key, "launcher", version("1.0"))) << c.name;
            continue;
        }
        ASSERT_FALSE(copied) << c.name;
        EXPECT_EQ(copied.error().text(), want) << c.name;
        EXPECT_FALSE(fs::exists(t.stored())) << c.name;
        // A refusal leaves neither the finished folder nor the partial one beside it.
        EXPECT_FALSE(fs::exists(t.agent / "releases" / "launcher" / ".partial-1.0")) << c.name;

        // As a failed try records it.
        LauncherSeatState seat;
        seat.agent_dir = t.agent;
        seat.copying = ReleaseCopyJob{"launcher", version("1.0")};
        finish_launcher_try(seat, {version("1.0"), false}, std::unexpected(copied.error().text()), nullptr, 5);
        ASSERT_TRUE(seat.slots.refused) << c.name;
        EXPECT_EQ(seat.slots.refused->detail, "런처가 받아 둔 것을 옮겨 적거나 확인하지 못했다: " + want) << c.name;
    }
}

// The staging folder is empty here, yet the error is about the key and not about a missing
// manifest: the key is checked first.
TEST(StagedCopy, WithoutTrustedKeyNothingIsRead) {
    Staged t;
    Status copied = copy_release_from_staging(launcher_component, t.data, t.agent, std::nullopt, version("1.0"));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), "이 에이전트에는 믿는 서명 열쇠가 없다");
}

// EXPECT is used because ASSERT needs a function returning void. If stat fails, the zeroed struct
// gives inode 0.
ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

TEST(StagedCopy, ValidStoredVersionIsNotCopiedAgain) {
    Staged t;
    t.pack({{"hv-launcher.exe", "exe"}});
    ASSERT_TRUE(t.copy());
    const ino_t first = inode(t.stored("hv-launcher.exe"));
    // A second copy would now fail: the staged file no longer matches its manifest.
    write_text(t.staged("hv-launcher.exe"), "xyz");
    EXPECT_TRUE(t.copy());
    // An unchanged inode shows the file was not replaced by a new one, and the old text below
    // shows it was not overwritten in place.
    EXPECT_EQ(inode(t.stored("hv-launcher.exe")), first);
    EXPECT_EQ(read_text(t.stored("hv-launcher.exe")), "exe");
}

TEST(StagedCopy, StoredFolderWithExtraFileIsRepaired) {
    Staged t;
    t.pack({{"hv-launcher.exe", "exe"}});
    ASSERT_TRUE(t.copy());
    write_text(t.stored("extra.txt"), "planted");
    auto strict = release::verify_release_tree_strict(t.stored(), t.key, "launcher", version("1.0"));
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().text(), "목록에 없는 것이 있다: " + s(t.stored("extra.txt")));
    // The stored tree fails the strict check, so it cannot be reused as in the test before. The
    // repair relies on the staged release still being intact.
    Status copied = t.copy();
    EXPECT_TRUE(copied) << copied.error().text();
    EXPECT_FALSE(fs::exists(t.stored("extra.txt")));
    EXPECT_TRUE(release::verify_release_tree_strict(t.stored(), t.key, "launcher", version("1.0")));
}

// More files than are kept open unflushed at once: every one placed with its staged bytes and
// mode, and the placed folder passes the strict check that reads every file.
TEST(StagedCopy, ManyFilesArePlacedWithTheirBytes) {
    Staged t;
    std::vector<std::pair<std::string, std::string>> files{{"hv-launcher.exe", "exe"}};
    // File i has i * 997 bytes, from an empty file at 0 to 148553 bytes at 149, spread over three
    // folders. Differing sizes and letters make swapped or cut content show up.
    for (int i = 0; i < 150; ++i)
        files.emplace_back("part" + std::to_string(i % 3) + "/file-" + std::to_string(i),
                           std::string(i * 997, 'a' + i % 26));
    t.pack(files);
    // The mode is set on the staged file after packing, and the copy has to carry the execute bit
    // over.
    ASSERT_EQ(::chmod(t.staged("hv-launcher.exe").c_str(), 0755), 0);
    Status copied = t.copy();
    ASSERT_TRUE(copied) << copied.error().text();
    for (const auto& [path, content] : files) EXPECT_EQ(read_text(t.stored(path)), content) << path;
    EXPECT_EQ(fs::status(t.stored("hv-launcher.exe")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(release::verify_release_tree_strict(t.stored(), t.key, "launcher", version("1.0")));
}

}  // namespace
}  // namespace hv::agent
