/*
 * Exercises the packing, hashing, verifying, installing and pruning of release folders on real
 * files in temporary directories. The fixtures build on one another: `Release` packs a small
 * signed release into a store, `Install` adds a kiosk folder and a source that records how it is
 * used, and `Reuse` places 1.0 and then packs 1.1 into the same store. The table-driven tests make
 * a fresh fixture for a case, spoil one thing in it, and compare the error text, often with the
 * number of files fetched. That number shows how far an install got before it stopped. Expected
 * counts and error choices depend on the manifest listing files in byte order of their paths.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hv/release/fixtures.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/paths.hpp"

namespace hv::release {
namespace {

using test::dev_key;
using test::dev_public;
using test::other_key;
using test::read_text;
using test::sha256_hex;
using test::TempDir;
using test::version;
using test::write_text;

TEST(Join, Paths) {
    EXPECT_EQ(join_relative("/base", "a/b/c.txt"), fs::path("/base") / "a" / "b" / "c.txt");
    std::vector<std::string> parts;
    // Iterating over a path yields its components, so this shows that the slashes of a manifest
    // path became real separators and not part of one long file name.
    for (const auto& p : join_relative("/base", "a/b/c.txt").lexically_relative("/base")) parts.push_back(p.string());
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c.txt"}));
    EXPECT_EQ(join_path("/base", "app", "1.0"), fs::path("/base/app/1.0"));
    EXPECT_EQ(media_blob_path("/s", "ab"), fs::path("/s/media/blobs/ab"));
}

TEST(HashFile, StreamsWholeFiles) {
    TempDir dir;
    // 3 MiB plus 5 bytes, 3145733 in all, so reading in blocks of a power of two ends with a short
    // block.
    std::string big((3 << 20) + 5, '\0');
    // The pattern repeats every 896 bytes (7 * 128). No power of two is a multiple of that, so
    // neighbouring blocks of such a size differ, and a block hashed twice or skipped would change
    // the digest.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
    write_text(dir / "big", big);
    write_text(dir / "empty", "");
    auto h = hash_file(dir / "big");
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->size, big.size());
    EXPECT_EQ(h->digest, sha256_hex(big));
    auto e = hash_file(dir / "empty");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, 0u);
    // Written out as a literal, so the empty case does not rest on `sha256_hex` agreeing with the
    // code under test.
    EXPECT_EQ(e->digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashFile, RefusesWhatIsNoRegularFile) {
    TempDir dir;
    write_text(dir / "real", "x");
    // The link points at a good regular file, so a refusal can only come from the link itself not
    // being followed.
    fs::create_symlink(dir / "real", dir / "link");
    // A plain blocking open of a FIFO for reading waits until a writer comes, and none ever does
    // here: a `hash_file` that waited would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    auto missing = hash_file(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
    EXPECT_FALSE(hash_file(dir / "link"));
    EXPECT_FALSE(hash_file(dir / "fifo"));  // and does not wait for a writer
    EXPECT_FALSE(hash_file(dir / "folder"));
}

// A store holding one packed release, app 1.0, together with the source folder it came from.
// Members are initialised in the order they are declared, and `pack_fixture` reads `store` and
// `source`, so `manifest` has to stay below them.
struct Release {
    TempDir dir;
    fs::path store = dir / "store";
    fs::path source = dir / "source";
    Manifest manifest = pack_fixture();

    // Writes four files, one of them empty so that size 0 is covered as well, and packs them.
    // `Reuse` later edits the same source folder to make its second release.
    Manifest pack_fixture() const {
        write_text(source / "hv-kiosk.exe", "kiosk program");
        write_text(source / "assets/app/index.html", "<html>");
        write_text(source / "assets/app/app.js", "let x = 1;");
        write_text(source / "README", "");
        return *pack_release(store, "app", source, version("1.0"), 42, dev_key());
    }
    // Where the store keeps a version: `store/app/1.0` holds `manifest.json`, with the listed
    // files below `files`. An installed release has the same layout, so `verify_release_dir` works
    // on both.
    fs::path folder(std::string_view v = "1.0") const { return join_path(store, "app", v); }
    fs::path files(std::string_view v = "1.0") const { return folder(v) / "files"; }
};

TEST(Pack, ListsFilesInByteOrderWithSizesAndDigests) {
    Release r;
    std::vector<std::string> paths;
    for (const auto& f : r.manifest.files) paths.push_back(f.path);
    // Upper case sorts before lower case in byte order, so `README` leads. Other tests rely on
    // these positions: 0 is `README`, 1 is `app.js`, 2 is `index.html` and 3 is `hv-kiosk.exe`.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"README", "assets/app/app.js", "assets/app/index.html", "hv-kiosk.exe"}));
    EXPECT_EQ(r.manifest.files[3].size, 13u);
    EXPECT_EQ(r.manifest.files[3].sha256, sha256_hex("kiosk program"));
    EXPECT_EQ(read_text(r.files() / "assets/app/app.js"), "let x = 1;");
    // The `.partial-` folder is where a version is built beside its final name; none may remain
    // once packing has succeeded.
    EXPECT_FALSE(fs::exists(r.store / "app" / ".partial-1.0"));
    auto again = pack_release(r.store, "app", r.source, version("1.0"), 0, dev_key());
    EXPECT_FALSE(again);  // a version once packed is never replaced
}

TEST(Pack, RefusesLinksAndBadNames) {
    TempDir dir;
    write_text(dir / "src/a", "a");
    fs::create_symlink(dir / "src/a", dir / "src/b");
    EXPECT_FALSE(pack_release(dir / "store", "app", dir / "src", version("1"), 0, dev_key()));
    TempDir dir2;
    // The space makes the name unusable as a path in a release. The whole pack is refused, and no
    // folder for the version appears in the store.
    write_text(dir2 / "src/a b", "a");
    auto bad = pack_release(dir2 / "store", "app", dir2 / "src", version("1"), 0, dev_key());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "릴리스 안의 파일 경로로 쓸 수 없다: a b");
    EXPECT_FALSE(fs::exists(dir2 / "store/app/1"));
}

TEST(VerifyFiles, AcceptsAnIntactRelease) {
    Release r;
    // Verification walks the manifest and not the folder, so a file the manifest does not list
    // changes nothing for either function.
    write_text(r.files() / "unlisted", "not looked at");
    EXPECT_TRUE(verify_files(r.files(), r.manifest));
    auto m = verify_release_dir(r.folder(), dev_public(), "app", version("1.0"));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, r.manifest);
}

// A folder with one file changed by one byte, one missing, one a link: each refused with
// its text, naming the manifest path.
TEST(VerifyFiles, RefusesChangedMissingAndLinkedFiles) {
    // One way to spoil a freshly packed release and the text expected for it. The same text must
    // come from `verify_files` and, through its own error type, from `verify_release_dir`.
    struct Case {
        std::string name;
        std::function<void(const Release&)> spoil;
        std::string text;
    };
    // The first case keeps the length at 10 bytes, so only the digest can tell; the second grows
    // the file from 13 to 14 bytes. Both give the same text, since a wrong size and a wrong digest
    // are one kind of failure.
    const std::vector<Case> cases = {
        {"one byte changed", [](const Release& r) { write_text(r.files() / "assets/app/app.js", "let x = 2;"); },
         "파일의 내용이 목록과 다르다: assets/app/app.js"},
        {"one byte more", [](const Release& r) { write_text(r.files() / "hv-kiosk.exe", "kiosk program!"); },
         "파일의 내용이 목록과 다르다: hv-kiosk.exe"},
        {"missing", [](const Release& r) { fs::remove(r.files() / "assets/app/index.html"); },
         "파일이 없다: assets/app/index.html"},
        {"a link to an identical copy",
         [](const Release& r) {
             // The bytes behind the link are exactly the listed ones, so a check that followed
             // links would pass. A link counts as a missing file.
             write_text(r.dir / "elsewhere", "kiosk program");
             fs::remove(r.files() / "hv-kiosk.exe");
             fs::create_symlink(r.dir / "elsewhere", r.files() / "hv-kiosk.exe");
         },
         "파일이 없다: hv-kiosk.exe"},
        {"a linked folder on the way",
         [](const Release& r) {
             // Here the files are regular and only a folder above them is a link, so looking at
             // the last path component alone would not notice. `README` still passes, which makes
             // `app.js` the first listed file to fail.
             fs::rename(r.files() / "assets", r.dir / "assets-elsewhere");
             fs::create_directory_symlink(r.dir / "assets-elsewhere", r.files() / "assets");
         },
         "파일이 없다: assets/app/app.js"},
        {"a folder in its place",
         [](const Release& r) {
             fs::remove(r.files() / "README");
             fs::create_directory(r.files() / "README");
         },
         "파일이 없다: README"},
        {"the first failure in list order wins",
         [](const Release& r) {
             // Two failures at once: position 3 is missing and position 1 is changed. The error
             // must name position 1, whichever was spoiled first.
             fs::remove(r.files() / "hv-kiosk.exe");
             write_text(r.files() / "assets/app/app.js", "changed");
         },
         "파일의 내용이 목록과 다르다: assets/app/app.js"},
    };
    for (const auto& c : cases) {
        Release r;
        c.spoil(r);
        auto files = verify_files(r.files(), r.manifest);
        // A failed ASSERT leaves the whole test function, so the cases after it do not run; the
        // EXPECT checks let the loop go on.
        ASSERT_FALSE(files) << c.name;
        EXPECT_EQ(files.error().message(), c.text) << c.name;
        auto dir = verify_release_dir(r.folder(), dev_public(), "app", version("1.0"));
        ASSERT_FALSE(dir) << c.name;
        EXPECT_EQ(dir.error().text(), c.text) << c.name;
    }
}

TEST(VerifyFiles, DigestsCompareWithoutCaseButNotLength) {
    Release r;
    Manifest m = r.manifest;
    // The cast to `unsigned char` is needed because `toupper` is undefined for negative values
    // other than EOF, and `char` may be signed.
    for (auto& f : m.files)
        for (char& c : f.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_files(r.files(), m));
    Manifest shorter = r.manifest;
    // The 63 digits left are a correct prefix of the real digest, and the 65 digits further down
    // begin with all of it. A comparison that stopped at the shorter of the two strings would
    // accept both.
    shorter.files[0].sha256.pop_back();
    EXPECT_EQ(verify_files(r.files(), shorter).error(), ReleaseError{ReleaseError::Corrupt{"README"}});
    Manifest longer = r.manifest;
    longer.files[0].sha256 += "0";
    EXPECT_EQ(verify_files(r.files(), longer).error(), ReleaseError{ReleaseError::Corrupt{"README"}});
}

// A file with a known hash is not read again, but is still opened as it would be read: the
// known hash must be the listed one, and the file on disk a regular file of the known size.
TEST(VerifyFiles, KnownHashesAreComparedAndTheFilesStillLookedAt) {
    // As in the table above, except that `spoil` may also alter the hashes handed in as already
    // known. Those are matched to the manifest by position, so `k[3]` belongs to `hv-kiosk.exe`.
    struct Case {
        std::string name;
        std::function<void(const Release&, KnownHashes&)> spoil;
        std::string text;  // empty: verifies
    };
    const std::vector<Case> cases = {
        {"all known and intact", [](const Release&, KnownHashes&) {}, ""},
        {"a known hash not the listed one",
         [](const Release&, KnownHashes& k) { k[2]->digest = sha256_hex("something else"); },
         "파일의 내용이 목록과 다르다: assets/app/index.html"},
        {"a known size not the listed one", [](const Release&, KnownHashes& k) { k[3]->size += 1; },
         "파일의 내용이 목록과 다르다: hv-kiosk.exe"},
        {"grown on disk since it was hashed",
         [](const Release& r, KnownHashes&) { write_text(r.files() / "hv-kiosk.exe", "kiosk program!"); },
         "파일의 내용이 목록과 다르다: hv-kiosk.exe"},
        {"removed since it was hashed", [](const Release& r, KnownHashes&) { fs::remove(r.files() / "README"); },
         "파일이 없다: README"},
        {"a link in its place since",
         [](const Release& r, KnownHashes&) {
             // The known hash still agrees with the manifest and the linked bytes are identical;
             // only opening the path without following links can show the change.
             write_text(r.dir / "elsewhere", "kiosk program");
             fs::remove(r.files() / "hv-kiosk.exe");
             fs::create_symlink(r.dir / "elsewhere", r.files() / "hv-kiosk.exe");
         },
         "파일이 없다: hv-kiosk.exe"},
        {"an unknown one is read",
         [](const Release& r, KnownHashes& k) {
             // An empty entry means the hash is not known. The edit keeps the size at 10 bytes, so
             // the case fails as expected only if the file is really read.
             k[1].reset();
             write_text(r.files() / "assets/app/app.js", "let x = 2;");
         },
         "파일의 내용이 목록과 다르다: assets/app/app.js"},
    };
    for (const auto& c : cases) {
        Release r;
        KnownHashes known;
        // Starts from hashes that agree with the manifest, in its order, so whatever goes wrong in
        // a case comes from its `spoil`.
        for (const auto& f : r.manifest.files) known.push_back(FileHash{f.size, f.sha256});
        c.spoil(r, known);
        auto files = verify_files(r.files(), r.manifest, known);
        // The strict check of the whole tree takes the same known hashes and must reach the same
        // verdict with the same text.
        auto strict = verify_release_tree_strict(r.folder(), dev_public(), "app", version("1.0"), known);
        if (c.text.empty()) {
            EXPECT_TRUE(files) << c.name;
            EXPECT_TRUE(strict) << c.name;
            continue;
        }
        ASSERT_FALSE(files) << c.name;
        EXPECT_EQ(files.error().message(), c.text) << c.name;
        ASSERT_FALSE(strict) << c.name;
        EXPECT_EQ(strict.error().text(), c.text) << c.name;
    }
}

TEST(VerifyReleaseDir, ManifestFailures) {
    Release r;
    // The manifest is intact and rightly signed, but it is for `app`: a valid signature is not
    // enough when another component was asked for.
    auto wrong = verify_release_dir(r.folder(), dev_public(), "launcher", version("1.0"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "달라고 한 것과 다른 릴리스다: app 1.0 (달라고 한 것: launcher 1.0)");
    auto untrusted = verify_release_dir(r.folder(), other_key().public_key, "app", version("1.0"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().text(), "목록의 서명이 맞지 않는다. 이 프로그램이 믿는 열쇠로 서명된 릴리스가 아니다");

    // Valid JSON of the wrong shape. Only the outermost message of the error chain is compared,
    // which leaves the wording of the parser's own detail free.
    write_text(r.folder() / "manifest.json", "[]");
    auto unreadable = verify_release_dir(r.folder(), dev_public(), "app", version("1.0"));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().chain().front(), "목록을 해석하지 못했다");

    fs::remove(r.folder() / "manifest.json");
    auto missing = verify_release_dir(r.folder(), dev_public(), "app", version("1.0"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              (r.folder() / "manifest.json").string() + " 를 읽지 못했다: No such file or directory (os error 2)");
}

// A source that counts its calls and can run a check while a file is being fetched.
class WatchedSource final : public ReleaseSource {
public:
    explicit WatchedSource(fs::path store) : inner_(std::move(store)) {}
    // Counts the call before anything can fail, then answers with `manifest_override` when it is
    // set, so a test can serve any text without touching the store. The counters are `mutable`
    // because the source interface is const.
    Result<std::string> fetch_manifest(std::string_view c, const proto::ReleaseVersion& v) const override {
        ++manifests;
        if (manifest_override) return *manifest_override;
        return inner_.fetch_manifest(c, v);
    }
    // The count goes up before the copy is tried, so a fetch that fails is counted too.
    // `during_fetch` runs before the file is written, which lets a test look at the target in the
    // middle of an install.
    Status fetch_file(std::string_view c, const proto::ReleaseVersion& v, const FileEntry& e,
                      const fs::path& destination) const override {
        ++files;
        if (during_fetch) during_fetch();
        return inner_.fetch_file(c, v, e, destination);
    }
    // Goes through `fetch_file`, so both ways of fetching share one counter and one callback. With
    // `hashes` off it succeeds with an empty optional: the file is written but no hash is offered.
    // `corrupt_hash_of` spoils only the reported digest and leaves the file on disk correct.
    Result<std::optional<FileHash>> fetch_file_hashed(std::string_view c, const proto::ReleaseVersion& v,
                                                      const FileEntry& e, const fs::path& destination) const override {
        HV_TRY_VOID(fetch_file(c, v, e, destination));
        if (!hashes) return std::optional<FileHash>{};
        auto hash = HV_TRY(hash_file(destination));
        if (e.path == corrupt_hash_of) hash.digest = sha256_hex("not what was written");
        return std::optional<FileHash>{hash};
    }
    // Records how many files had been fetched when the flush came. A value equal to the number of
    // fetches shows that it came after the last one; a lower value would mean a file was fetched
    // later.
    Status flush_fetched() const override {
        flushed_after = files.load();
        return {};
    }
    // Notes the size as seen through the descriptor at this moment, which shows whether the copy
    // was already whole. The suffix appears only if `flush_fetched` ran earlier, so the text
    // records the order as well. The descriptor has to be examined before it is moved into the
    // base class call.
    Status flush_placed(Fd file, const fs::path& path) const override {
        struct stat st {};
        ::fstat(file.get(), &st);
        placed.push_back(
            fmt::format("{} {} bytes{}", path.string(), st.st_size, flushed_after >= 0 ? ", after the flush" : ""));
        return ReleaseSource::flush_placed(std::move(file), path);
    }
    mutable std::atomic<int> manifests = 0;
    mutable std::atomic<int> files = 0;
    mutable std::atomic<int> flushed_after = -1;  // the files fetched when the flush came
    mutable std::vector<std::string> placed;      // the copies the installer handed over
    std::optional<std::string> manifest_override;
    std::function<void()> during_fetch;
    bool hashes = false;          // hashes as it writes
    std::string corrupt_hash_of;  // the listed path whose hash it gets wrong

private:
    FolderSource inner_;
};

// An empty kiosk folder and a watched source over a packed store. `base` is built from `kiosk` and
// `source` from `release.store`, so those two must stay declared ahead of them.
struct Install {
    Release release;  // the store
    TempDir kiosk;
    fs::path base = kiosk / "releases";
    std::shared_ptr<WatchedSource> source = std::make_shared<WatchedSource>(release.store);

    Result<Installed> run(std::string_view v = "1.0") const {
        return install_release(source, dev_public(), "app", version(v), base);
    }
    fs::path target(std::string_view v = "1.0") const { return join_path(base, "app", v); }
    fs::path partial(std::string_view v = "1.0") const { return base / "app" / (".partial-" + std::string(v)); }
    // Uses `symlink_status`, so even a dangling link left under either name counts as something
    // left behind; a plain `exists` would follow the link and report nothing there.
    bool leaves_nothing(std::string_view v = "1.0") const {
        return !fs::exists(fs::symlink_status(partial(v))) && !fs::exists(fs::symlink_status(target(v)));
    }
};

TEST(InstallRelease, PlacesAVerifiedCopyOnce) {
    Install in;
    auto first = in.run();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->installed);
    EXPECT_EQ(first->manifest, in.release.manifest);
    EXPECT_FALSE(fs::exists(in.partial()));
    // The manifest is placed byte for byte as the store has it, so the signed text is kept and not
    // written anew.
    EXPECT_EQ(read_text(in.target() / "manifest.json"), read_text(in.release.folder() / "manifest.json"));
    EXPECT_TRUE(verify_release_dir(in.target(), dev_public(), "app", version("1.0")));
    EXPECT_EQ(in.source->files, 4);

    // The folder placed by the first run verifies on its own, so the second run returns it with
    // `installed` false and does not ask the source even for the manifest.
    auto second = in.run();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->installed);
    EXPECT_EQ(in.source->manifests, 1);  // nothing fetched for a folder that verifies
    EXPECT_EQ(in.source->files, 4);
}

// A source hashing as it writes: its hashes come back with the placement, the flush comes
// once after the last file, and a hash that is not the listed one refuses the placement.
TEST(InstallRelease, TakesTheHashesOfASourceThatHashesAsItWrites) {
    Install in;
    in.source->hashes = true;
    auto placed = in.run();
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(in.source->flushed_after, 4);
    ASSERT_EQ(placed->hashes.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(placed->hashes[i]);
        EXPECT_EQ(placed->hashes[i]->digest, in.release.manifest.files[i].sha256);
        EXPECT_EQ(placed->hashes[i]->size, in.release.manifest.files[i].size);
    }
    // A second install finds the target good and fetches nothing, so there are no hashes to hand
    // back: the list is empty, not four empty entries.
    EXPECT_TRUE(install_release(in.source, dev_public(), "app", version("1.0"), in.base).value().hashes.empty());

    Install wrong;
    wrong.source->hashes = true;
    // The file itself is written correctly, so the refusal can only come from comparing the
    // reported hash with the listed one.
    wrong.source->corrupt_hash_of = "hv-kiosk.exe";
    auto refused = wrong.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "파일의 내용이 목록과 다르다: hv-kiosk.exe");
    EXPECT_TRUE(wrong.leaves_nothing());
}

TEST(InstallRelease, ReplacesABrokenTargetOnlyOnceTheNewCopyIsComplete) {
    Install in;
    ASSERT_TRUE(in.run());
    write_text(in.target() / "files/hv-kiosk.exe", "tampered");
    bool old_untouched = true;
    // Runs at each fetch of the second install. Joining with the earlier value makes a single
    // sight of a changed target stick until the check after the run.
    in.source->during_fetch = [&] {
        old_untouched = old_untouched && read_text(in.target() / "files/hv-kiosk.exe") == "tampered";
    };
    auto again = in.run();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->installed);
    EXPECT_TRUE(old_untouched);
    EXPECT_EQ(read_text(in.target() / "files/hv-kiosk.exe"), "kiosk program");
    EXPECT_FALSE(fs::exists(in.partial()));
}

TEST(InstallRelease, RebuildsALeftoverPartialFolder) {
    Install in;
    // The leftover holds one file that is already right, one that is not listed and a valid
    // manifest. All four files are fetched all the same, so nothing in a partial folder is taken
    // over, and the stray does not reach the target.
    write_text(in.partial() / "files/hv-kiosk.exe", "kiosk program");
    write_text(in.partial() / "files/stray", "from a crash");
    write_text(in.partial() / "manifest.json", read_text(in.release.folder() / "manifest.json"));
    auto placed = in.run();
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_TRUE(placed->installed);
    EXPECT_EQ(in.source->files, 4);
    EXPECT_FALSE(fs::exists(in.target() / "files/stray"));
    EXPECT_FALSE(fs::exists(in.partial()));
}

// Every failure leaves neither a partial folder nor a target behind.
TEST(InstallRelease, FailuresLeaveNoPartialFolder) {
    struct Case {
        std::string name;
        std::function<void(Install&)> spoil;
        std::string text;  // the whole error text, or its start when it ends in ": "
        int files_fetched;
    };
    // The fetch counts follow list order. `hv-kiosk.exe` is last, so its mismatch comes after 4
    // fetches; `app.js` is second, so its absence stops the install at 2, the failing fetch
    // included. The text for the missing file holds a temporary path and is therefore put together
    // in the loop.
    const std::vector<Case> cases = {
        {"a store file changed by one byte",
         [](Install& in) { write_text(in.release.files() / "hv-kiosk.exe", "kiosk Program"); },
         "파일의 내용이 목록과 다르다: hv-kiosk.exe", 4},
        {"a store file missing", [](Install& in) { fs::remove(in.release.files() / "assets/app/app.js"); },
         (fs::path() / "").string() + "", 2},
        {"an untrusted manifest",
         [](Install& in) {
             // The manifest's contents are right and only the key is wrong; 0 fetches shows that
             // the signature is checked before any file is asked for.
             in.source->manifest_override = test::signed_text(write_manifest(in.release.manifest), other_key());
         },
         "목록의 서명이 맞지 않는다. 이 프로그램이 믿는 열쇠로 서명된 릴리스가 아니다", 0},
        {"another release's manifest",
         [](Install& in) {
             // Only the version differs from the one asked for, and the expected text names both:
             // first what was received, then what was wanted.
             Manifest m = in.release.manifest;
             m.version = version("0.9");
             in.source->manifest_override = test::signed_text(write_manifest(m));
         },
         "달라고 한 것과 다른 릴리스다: app 0.9 (달라고 한 것: app 1.0)", 0},
        {"no manifest", [](Install& in) { fs::remove(in.release.folder() / "manifest.json"); },
         "app 1.0 의 목록을 받지 못했다: ", 0},
        {"not a signed manifest", [](Install& in) { in.source->manifest_override = "{\"manifest\":1}"; },
         "받은 목록을 해석하지 못했다: ", 0},
        {"no files at all",
         [](Install& in) {
             // An empty list gets past the signature and version checks. The install then fails on
             // writing the manifest, without a single fetch, and must still leave nothing behind.
             Manifest m = in.release.manifest;
             m.files.clear();
             in.source->manifest_override = test::signed_text(write_manifest(m));
         },
         "목록을 적지 못했다: No such file or directory (os error 2)", 0},
    };
    for (const auto& c : cases) {
        Install in;
        c.spoil(in);
        auto r = in.run();
        ASSERT_FALSE(r) << c.name;
        const std::string text = r.error().text();
        if (c.name == "a store file missing") {
            const std::string src = (in.release.files() / "assets/app/app.js").string();
            EXPECT_EQ(text, src + " 를 받지 못했다: No such file or directory (os error 2)") << c.name;
        } else if (c.text.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text, c.text) << c.name;
        }
        EXPECT_EQ(in.source->files, c.files_fetched) << c.name;
        EXPECT_TRUE(in.leaves_nothing()) << c.name;
    }
}

// 1.0 placed, then 1.1 packed beside it in the store: app.js changed and data/new.bin added,
// the other three files as in 1.0.
struct Reuse : Install {
    // The versions whose placed files may be reused. Tests change this list to ask for no reuse or
    // for a pointless one.
    std::vector<proto::ReleaseVersion> from = {version("1.0")};
    Reuse() {
        EXPECT_TRUE(run("1.0"));
        write_text(release.source / "assets/app/app.js", "let x = 2;");
        write_text(release.source / "data/new.bin", "new in 1.1");
        EXPECT_TRUE(pack_release(release.store, "app", release.source, version("1.1"), 43, dev_key()));
        // Placing 1.0 has already fetched four files and flushed. Resetting both values lets the
        // tests see only what 1.1 costs.
        source->files = 0;
        source->flushed_after = -1;
    }
    Result<Installed> run_next() const {
        return install_release(source, dev_public(), "app", version("1.1"), base, from);
    }
    // Uses `lstat`, so a symbolic link is seen as itself, with its own inode, and cannot pass for
    // the file it points to.
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Two names with one inode are hard links to the same file, so equality shows that 1.1 took
    // the file from 1.0 without copying it.
    bool shares(std::string_view path) const {
        return inode(target("1.0") / "files" / path) == inode(target("1.1") / "files" / path);
    }
};

TEST(InstallReleaseReuse, FilesOfAVerifiedReleaseAreLinkedAndOnlyTheRestIsFetched) {
    Reuse in;
    auto placed = in.run_next();
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_TRUE(placed->installed);
    EXPECT_EQ(in.source->files, 2);  // app.js and data/new.bin
    for (auto shared : {"README", "assets/app/index.html", "hv-kiosk.exe"}) EXPECT_TRUE(in.shares(shared)) << shared;
    EXPECT_FALSE(in.shares("assets/app/app.js"));
    EXPECT_TRUE(verify_release_dir(in.target("1.1"), dev_public(), "app", version("1.1")));
    EXPECT_EQ(read_text(in.target("1.1") / "manifest.json"), read_text(in.release.folder("1.1") / "manifest.json"));
    EXPECT_FALSE(fs::exists(in.partial("1.1")));
    // 1.0 now shares inodes with 1.1, so this also shows that placing 1.1 wrote nothing into the
    // shared files.
    EXPECT_TRUE(verify_release_dir(in.target("1.0"), dev_public(), "app", version("1.0")));  // untouched
}

// Whatever became of an earlier release's file, it is placed only when it still matches, and
// otherwise fetched: never placed as it is.
TEST(InstallReleaseReuse, AReusedFileThatNoLongerMatchesIsFetchedInstead) {
    // `fetched` starts from the 2 files that 1.0 cannot supply, `app.js` and `data/new.bin`. One
    // more file that no longer matches makes 3; when nothing of 1.0 can be used, all 5 files of
    // 1.1 are fetched.
    struct Case {
        std::string name;
        std::function<void(Reuse&)> spoil;
        int fetched;
    };
    // Removes the old file first so that the text goes into a new one. Writing in place would
    // change the contents under every other hard link to the same inode.
    const auto replace = [](const fs::path& p, std::string_view text) {
        fs::remove(p);
        write_text(p, text);
    };
    const std::vector<Case> cases = {
        {"changed, same size", [&](Reuse& in) { replace(in.target("1.0") / "files/hv-kiosk.exe", "kiosk Program"); },
         3},
        {"one byte longer", [&](Reuse& in) { replace(in.target("1.0") / "files/hv-kiosk.exe", "kiosk program!"); }, 3},
        {"gone", [](Reuse& in) { fs::remove(in.target("1.0") / "files/hv-kiosk.exe"); }, 3},
        {"a link to an identical copy",
         [](Reuse& in) {
             write_text(in.kiosk / "elsewhere", "kiosk program");
             fs::remove(in.target("1.0") / "files/hv-kiosk.exe");
             fs::create_symlink(in.kiosk / "elsewhere", in.target("1.0") / "files/hv-kiosk.exe");
         },
         3},
        {"a linked folder on the way",
         [](Reuse& in) {
             // Both files below `assets` are now out of reach, but `app.js` had to be fetched
             // anyway, so only `index.html` is added: 2 + 1 = 3.
             fs::rename(in.target("1.0") / "files/assets", in.kiosk / "assets-elsewhere");
             fs::create_directory_symlink(in.kiosk / "assets-elsewhere", in.target("1.0") / "files/assets");
         },
         3},
        {"a manifest that no longer verifies",
         [](Reuse& in) {
             // The same manifest signed with the other key: the files of 1.0 are all intact, yet
             // none is used, because a release must verify before it can be a source for reuse.
             write_text(in.target("1.0") / "manifest.json",
                        test::signed_text(write_manifest(in.release.manifest), other_key()));
         },
         5},
        {"no manifest", [](Reuse& in) { fs::remove(in.target("1.0") / "manifest.json"); }, 5},
        {"not asked to reuse", [](Reuse& in) { in.from.clear(); }, 5},
        {"only the version being placed", [](Reuse& in) { in.from = {version("1.1")}; }, 5},
    };
    for (const auto& c : cases) {
        Reuse in;
        c.spoil(in);
        auto placed = in.run_next();
        ASSERT_TRUE(placed) << c.name << ": " << placed.error().text();
        EXPECT_EQ(in.source->files, c.fetched) << c.name;
        EXPECT_EQ(read_text(in.target("1.1") / "files/hv-kiosk.exe"), "kiosk program") << c.name;
        EXPECT_TRUE(verify_release_dir(in.target("1.1"), dev_public(), "app", version("1.1"))) << c.name;
        // The link cases could pass the content check above even if the link itself had been
        // carried over into the new release, so the kind of entry is checked too.
        EXPECT_FALSE(fs::is_symlink(in.target("1.1") / "files/hv-kiosk.exe")) << c.name;
        EXPECT_FALSE(fs::is_symlink(in.target("1.1") / "files/assets")) << c.name;
    }
}

// Checked as a fetched file: a reused file's mismatch is not the refusal; the store's is.
TEST(InstallReleaseReuse, TheRefusalsAreThoseOfAFullFetch) {
    Reuse in;
    fs::remove(in.target("1.0") / "files/hv-kiosk.exe");
    write_text(in.target("1.0") / "files/hv-kiosk.exe", "kiosk Program");
    // With the reused copy and the store's copy both wrong, the fallback fetch cannot help.
    // `app.js` is broken in the store too and stands earlier in the list, so it is the one to be
    // named.
    write_text(in.release.files("1.1") / "hv-kiosk.exe", "kiosk PROGRAM");  // the store is broken too
    write_text(in.release.files("1.1") / "assets/app/app.js", "let x = 3;");
    auto r = in.run_next();
    ASSERT_FALSE(r);
    // The first in list order, as when every file is fetched.
    EXPECT_EQ(r.error().text(), "파일의 내용이 목록과 다르다: assets/app/app.js");
    EXPECT_TRUE(in.leaves_nothing("1.1"));

    // The same damage to the store with reuse turned off. The texts can be compared directly
    // because they name the manifest path and not a temporary folder.
    Reuse full;
    full.from.clear();
    write_text(full.release.files("1.1") / "hv-kiosk.exe", "kiosk PROGRAM");
    write_text(full.release.files("1.1") / "assets/app/app.js", "let x = 3;");
    auto all = full.run_next();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), r.error().text());
}

// A release folder on another device cannot be linked from: its files are copied.
TEST(InstallReleaseReuse, AcrossDevicesTheFileIsCopied) {
    const fs::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    TempDir probe;
    // The test needs two file systems with different device numbers. Where the temporary folder
    // and `/dev/shm` are on the same one, a hard link would work and there would be nothing to
    // show.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(probe.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    Reuse in;
    // The process id keeps test runs going on at the same time apart, and a folder left under that
    // name is cleared first.
    const fs::path away = shm / ("hv-reuse-" + std::to_string(::getpid()));
    fs::remove_all(away);
    fs::copy(in.target("1.0"), away, fs::copy_options::recursive);
    fs::remove_all(in.target("1.0"));
    // The release folder itself is now a link to the other device. That is still accepted for
    // reuse, as the 2 fetches below show, whereas links below `files` are not.
    fs::create_directory_symlink(away, in.target("1.0"));
    auto placed = in.run_next();
    // Cleaned up before the first ASSERT, since a failure there would leave the function with the
    // folder still in `/dev/shm`.
    fs::remove_all(away);
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(in.source->files, 2);
    EXPECT_EQ(read_text(in.target("1.1") / "files/hv-kiosk.exe"), "kiosk program");
    EXPECT_TRUE(verify_release_dir(in.target("1.1"), dev_public(), "app", version("1.1")));
    // Each copy, whole, reaches the source's flush before the folder is put in place.
    const fs::path files = in.partial("1.1") / "files";
    std::vector<std::string> copies;
    // Expects the three unchanged files in list order, under the partial folder's path because
    // they are handed over before it is renamed. The strings lack the ", after the flush" ending,
    // so the comparison also requires each copy to come before `flush_fetched`.
    for (const auto& e : in.release.manifest.files)
        if (e.path != "assets/app/app.js" && e.path != "data/new.bin")
            copies.push_back(fmt::format("{} {} bytes", join_relative(files, e.path).string(), e.size));
    EXPECT_EQ(in.source->placed, copies);
    EXPECT_EQ(in.source->flushed_after, 2);
}

TEST(InstallRelease, AFailedReplacementKeepsTheOldTarget) {
    Install in;
    ASSERT_TRUE(in.run());
    // Spoils the target so that it must be replaced, then the store so that the replacement fails.
    // The old folder has to survive as it was, because it may only give way to a complete copy.
    write_text(in.target() / "files/README", "tampered");
    write_text(in.release.files() / "hv-kiosk.exe", "kiosk Program");  // the store is broken too
    auto r = in.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "파일의 내용이 목록과 다르다: hv-kiosk.exe");
    EXPECT_EQ(read_text(in.target() / "files/README"), "tampered");
    EXPECT_FALSE(fs::exists(in.partial()));
}

// Makes `dir` impossible to empty, for the length of the test; false when that cannot be done.
class Unremovable {
public:
    // Takes one of two ways. For an ordinary user a folder without write permission is enough, as
    // removing an entry needs write access to its folder. Root is not held back by mode bits, so
    // the file inside is made immutable instead, which not all file systems or containers allow;
    // `ok_` then stays false.
    explicit Unremovable(const fs::path& dir) : file_(dir / "pinned") {
        write_text(file_, "x");
        if (::geteuid() != 0) {
            // A non-empty `dir_` also tells the destructor which of the two ways has to be undone.
            dir_ = dir;
            ok_ = ::chmod(dir.c_str(), 0555) == 0;
            return;
        }
        int fd = ::open(file_.c_str(), O_RDONLY);
        int flags = 0;
        // Reads the current flags first and adds the one bit, so the file's other attributes are
        // kept when they are written back.
        ok_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
              (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (fd >= 0) ::close(fd);
    }
    // Undoes the pinning so that the folder can be deleted again. An instance must therefore be
    // destroyed before the temporary folder that holds it.
    ~Unremovable() {
        if (!dir_.empty()) {
            ::chmod(dir_.c_str(), 0755);
            return;
        }
        int fd = ::open(file_.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return ok_; }

private:
    fs::path file_;
    fs::path dir_;
    bool ok_ = false;
};

TEST(PruneReleases, KeepsWhatIsKeptAndTouchesNothingElse) {
    TempDir dir;
    const fs::path app = dir / "app";
    // Only 2.0 is kept, so `.partial-2.0` stays with it while `.partial-1.5` goes. `notes!` is not
    // a version name and is left alone.
    for (auto name : {"1.0", ".partial-1.5", ".partial-2.0", "2.0", "notes!", "10.0", "9.0"})
        write_text(app / name / "files/x", "x");
    // Version names alone are not enough: 3.0 is a plain file and 4.0 a link to a folder, and
    // neither is removed. The link inside 1.0 checks something else, that deleting a release does
    // not reach through to `outside`.
    write_text(app / "3.0", "a plain file");
    write_text(dir / "outside/keep-me", "x");
    fs::create_directory_symlink(dir / "outside", app / "4.0");
    fs::create_directory_symlink(dir / "outside", app / "1.0" / "files" / "link");
    write_text(app / ".partial-", "no version");

    auto pruned = prune_releases(dir.path(), "app", {"2.0"});
    ASSERT_TRUE(pruned) << pruned.error().text();
    // Sorted by bytes and not by version number: `.` (0x2E) comes before `0` (0x30), so `1.0`
    // precedes `10.0`, and `9.0` comes last.
    EXPECT_EQ(pruned->removed, (std::vector<std::string>{".partial-1.5", "1.0", "10.0", "9.0"}));
    EXPECT_TRUE(pruned->failed.empty());
    for (auto kept : {".partial-2.0", "2.0", "notes!", "3.0", "4.0", ".partial-"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(app / kept))) << kept;
    EXPECT_TRUE(fs::is_symlink(app / "4.0"));
    EXPECT_TRUE(fs::exists(dir / "outside/keep-me"));  // links inside were removed, not followed
}

TEST(PruneReleases, MissingFolderGivesEmptyLists) {
    TempDir dir;
    // No `app` folder was ever made. That counts as nothing to prune and not as an error.
    auto pruned = prune_releases(dir.path(), "app", {});
    ASSERT_TRUE(pruned);
    EXPECT_TRUE(pruned->removed.empty());
    EXPECT_TRUE(pruned->failed.empty());
}

TEST(PruneReleases, GoesOnPastAFolderItCannotRemove) {
    TempDir dir;
    write_text(dir / "app/1.0/files/x", "x");
    write_text(dir / "app/2.0/files/x", "x");
    // Declared after `dir`, so it is destroyed first and the folder is removable again by the time
    // `TempDir` goes.
    Unremovable pinned(dir / "app/1.0/files");
    if (!pinned.ok()) GTEST_SKIP() << "cannot make a folder unremovable here";
    auto pruned = prune_releases(dir.path(), "app", {});
    ASSERT_TRUE(pruned) << pruned.error().text();
    // The failure on 1.0 neither stops the run nor turns the whole result into an error: 2.0 is
    // still removed, and 1.0 is reported by name with its own error.
    EXPECT_EQ(pruned->removed, (std::vector<std::string>{"2.0"}));
    ASSERT_EQ(pruned->failed.size(), 1u);
    EXPECT_EQ(pruned->failed[0].first, "1.0");
    EXPECT_FALSE(pruned->failed[0].second.text().empty());
}

TEST(PruneReleases, AListingErrorNamesTheFolder) {
    TempDir dir;
    // Unlike a folder that is missing, a plain file in its place is an error, because it cannot be
    // listed.
    write_text(dir / "app", "a file where the folder should be");
    auto pruned = prune_releases(dir.path(), "app", {});
    ASSERT_FALSE(pruned);
    EXPECT_EQ(pruned.error().text(), (dir / "app").string() + " 를 읽지 못했다: Not a directory (os error 20)");
}

TEST(MediaStore, PackedMediaVerifiesAndSharesBlobs) {
    TempDir dir;
    write_text(dir / "media/music/calm/01.mp3", "tune");
    write_text(dir / "media/music/calm/02.mp3", "tune");  // the same content, one blob
    write_text(dir / "media/video/\xeb\xb4\x84.mp4", "film");
    auto packed = pack_media(dir / "store", dir / "media", version("m1"), 0, dev_key());
    ASSERT_TRUE(packed) << packed.error().text();
    // The manifest lists three paths although two of them have the same content and so the same
    // blob, which is stored under its digest.
    EXPECT_EQ(packed->files.size(), 3u);
    EXPECT_EQ(read_text(media_blob_path(dir / "store", sha256_hex("tune"))), "tune");
    auto checked = verify_stored_media(dir / "store", dev_public(), version("m1"));
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(*checked, *packed);
    // A media manifest lies in the store under the component name `media` and can be read back by
    // version like that of any other release.
    auto text = read_manifest_text(dir / "store", "media", version("m1"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(verify_media_manifest(*parse_signed_manifest(*text), dev_public(), version("m1")));

    // Changes one letter and keeps the length, so only the digest shows it. The error names the
    // path from the media list, which a reader can recognise, and not the blob's digest.
    write_text(media_blob_path(dir / "store", sha256_hex("film")), "Film");
    auto broken = verify_stored_media(dir / "store", dev_public(), version("m1"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "파일의 내용이 목록과 다르다: video/\xeb\xb4\x84.mp4");
}

TEST(MediaStore, RefusesPathsWindowsWouldAlter) {
    TempDir dir;
    // Windows reserves `CON` as a device name even when an extension follows, so this file could
    // not be placed there under its own name. The expected text is built from the path relative to
    // the media folder.
    write_text(dir / "media/music/CON.mp3", "x");
    auto packed = pack_media(dir / "store", dir / "media", version("m1"), 0, dev_key());
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().text(), media_path_refusal("music/CON.mp3"));
}

}  // namespace
}  // namespace hv::release
