/*
 * Tests for the code that brings a kiosk's media folder to a signed version from a store, built up
 * in layers. The first tests pin the saved state, the disk space rule, the retry delays and the
 * split of changes as plain functions. The fixtures then pack a source folder into a store, run
 * one sync and compare the folder, the log and the state file. MediaRun is the base: others add a
 * supervised application, a background task or an HTTP store. Runs share one context and a clock
 * that skips its sleeps, while fixtures with an io_context let go of what uses it before they stop
 * it and join its thread.
 */
#include "hv/launcher/media_sync.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "hv/fd.hpp"
#include "hv/launcher/blocking.hpp"
#include "hv/platform/fake_sysinfo.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/read_bytes.hpp"
#include "hv/testing/store_server.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The development release-signing seed, whose public half the tests trust.
constexpr std::string_view dev_seed_hex = "ed29e12143eefc0cf92b33babcdb6be4eb759be5528f9aa8aebb584ecd8c46e5";
// Parsed on first use and kept for the process, so the returned reference stays good. pack() signs
// with this pair.
const crypto::Ed25519KeyPair& dev_key() {
    static const crypto::Ed25519KeyPair key = *release::signing_key_from_text(dev_seed_hex);
    return key;
}
// The public half in the form the run context wants as its trusted key. It comes from the pair
// that signs the packs, so a pack made here passes the signature check.
release::ReleaseKey dev_public() {
    release::ReleaseKey k{};
    std::copy(dev_key().public_key.begin(), dev_key().public_key.end(), k.begin());
    return k;
}
// For literals that are known to parse: the result is dereferenced without a look.
proto::ReleaseVersion version(std::string_view text) { return *proto::release_version_from_str(text); }

// A missing file reads as an empty string, so a comparison with non-empty content fails as an
// ordinary mismatch instead of throwing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Makes the parent folders first. The stream is a temporary, so the content is flushed and the
// file closed when the statement ends, and a write time set afterwards stays as set.
void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A clock whose sleeps pass at once and move it on.
class SkippingClock final : public RunClock {
public:
    // Time stands still between sleeps; only sleep_for moves it, so a wait of many minutes passes
    // at once and can be counted.
    std::chrono::steady_clock::time_point now() const override { return now_; }
    void sleep_for(std::chrono::milliseconds d) override {
        now_ += d;
        ++sleeps;
        // Gives a test's other thread its moment.
        if (real_pause) std::this_thread::sleep_for(5ms);
    }
    // Counts calls, not time. Both members are atomic because a test may touch them while a run
    // sleeps on another thread.
    std::atomic<std::size_t> sleeps = 0;
    std::atomic<bool> real_pause = false;

private:
    std::chrono::steady_clock::time_point now_{};
};

// ---- the state file ----

TEST(MediaStateFile, ATwentyDigitWriteTimeIsWrittenBackWithTheSameDigits) {
    // The write time has 21 digits: too large for 64 bits (about 1.8e19) and too long for a double
    // to hold exactly. A parse through either would change the digits on the way back.
    const std::string text = R"({"current":"1.0","known":{"music/a.mp3":{"size":3,"modified":123456789012345678901,)"
                             R"("sha256":"ab"}}})";
    auto state = read_media_state(text);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(file_time_text(state->known.at("music/a.mp3").modified), "123456789012345678901");
    EXPECT_EQ(write_media_state(*state),
              "{\n  \"current\": \"1.0\",\n  \"wanted\": null,\n  \"channel_target\": null,\n  \"known\": {\n"
              "    \"music/a.mp3\": {\n      \"size\": 3,\n      \"modified\": 123456789012345678901,\n"
              "      \"sha256\": \"ab\"\n    }\n  }\n}");
}

// What the reader accepts: absent keys, a null current, and keys it does not know. It refuses a
// null known, a repeated key, a malformed version and text after the object. A write time is
// required and must be a bare unsigned integer, so a sign, a fraction and an exponent fail. The
// largest one taken is 2^128 - 1, and one more is refused.
TEST(MediaStateFile, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{}", true},
        {R"({"known":null})", false},
        {R"({"current":null,"wanted":"1.1","other":5})", true},
        {R"({"current":"1.0","current":"1.1"})", false},
        {R"({"current":"bad version!"})", false},
        {R"({"known":{"music/a":{"size":1,"modified":-5,"sha256":"x"}}})", false},
        {R"({"known":{"music/a":{"size":1,"modified":1.5,"sha256":"x"}}})", false},
        {R"({"known":{"music/a":{"size":1,"modified":1e3,"sha256":"x"}}})", false},
        {R"({"known":{"music/a":{"size":1,"sha256":"x"}}})", false},
        {R"({"known":{"music/a":{"size":1,"modified":340282366920938463463374607431768211455,"sha256":"x"}}})", true},
        {R"({"known":{"music/a":{"size":1,"modified":340282366920938463463374607431768211456,"sha256":"x"}}})", false},
        {"{} x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_media_state(c.text).has_value(), c.ok) << c.text;
    // An empty state still writes each key. Unset versions become null, but known becomes {},
    // since the reader would refuse null there.
    EXPECT_EQ(write_media_state(MediaState{}),
              "{\n  \"current\": null,\n  \"wanted\": null,\n  \"channel_target\": null,\n  \"known\": {}\n}");
}

TEST(MediaStateFile, AnUndecodableFileWarnsAndAMissingOneDoesNot) {
    hv::testing::TempDir dir;
    hv::testing::LogCapture logs("info");
    // No file at all is the ordinary first start and gives the default state in silence. This
    // check stands before the damaged file is written, because the capture keeps what was logged
    // earlier.
    EXPECT_EQ(load_media_state(dir.path() / "state" / "media.json"), MediaState{});
    EXPECT_FALSE(logs.contains("미디어 상태 파일을 읽지 못했다"));
    // Well-formed JSON that the reading rules refuse, so the warning covers more than syntax
    // errors.
    put(dir.path() / "state" / "media.json", R"({"known":null})");
    EXPECT_EQ(load_media_state(dir.path() / "state" / "media.json"), MediaState{});
    EXPECT_TRUE(logs.contains("WARN hv_launcher::media_sync: 미디어 상태 파일을 읽지 못했다. 처음부터 견준다 file="));
}

// The loader has to judge what stands at the path before it reads. A blocking open of a pipe would
// wait for a writer, and /dev/zero has no end. Each case must come back with the default state and
// a warning.
TEST(MediaStateFile, AFolderAPipeADeviceOrAnOversizedFileWarnsAsADamagedOne) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        // Null where just the general warning is checked, as for the empty file.
        const char* why;
    } cases[] = {
        {"folder", [](const fs::path& f) { fs::create_directories(f); }, "파일이 아니라 폴더다"},
        {"pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "파일이 아니라 파이프다"},
        {"/dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "파일이 아니라 장치다"},
        {"150 MB",
         [](const fs::path& f) {
             std::ofstream(f).close();
             // Sets the length without writing the data: 150 << 20 is 157286400 bytes, far over
             // the limit of 1048576.
             fs::resize_file(f, 150u << 20);
         },
         "파일이 너무 크다(한도 1048576 바이트)"},
        {"empty", [](const fs::path& f) { std::ofstream(f).close(); }, nullptr},
    };
    for (const auto& c : cases) {
        hv::testing::TempDir dir;
        const fs::path file = dir.path() / "state" / "media.json";
        fs::create_directories(file.parent_path());
        c.plant(file);
        // A new capture for each case, so a warning from the case before cannot satisfy this one.
        hv::testing::LogCapture logs("info");
        EXPECT_EQ(load_media_state(file), MediaState{}) << c.name;
        EXPECT_TRUE(
            logs.contains("WARN hv_launcher::media_sync: 미디어 상태 파일을 읽지 못했다. 처음부터 견준다 file="))
            << c.name;
        if (c.why) {
            EXPECT_TRUE(logs.contains(c.why)) << c.name;
        }
    }
}

TEST(MediaStateFile, SavedThroughThePartialFile) {
    hv::testing::TempDir dir;
    const fs::path file = dir.path() / "state" / "media.json";
    MediaState state;
    state.wanted = version("2.0");
    ASSERT_TRUE(save_media_state(file, state));
    EXPECT_EQ(slurp(file), write_media_state(state));
    // The content goes to a neighbour named with .partial added, which must be gone once the save
    // has succeeded.
    EXPECT_FALSE(fs::exists(dir.path() / "state" / "media.json.partial"));
    // A bare file name has an empty parent path, and is refused rather than written into the
    // working directory.
    EXPECT_EQ(save_media_state("media.json", state).error().text(), "파일 경로에 폴더가 없다");
}

// ---- disk space ----

TEST(MediaSpace, TheCheckKeeps512MiBAndShowsItsSizes) {
    constexpr std::uint64_t mib = 1'048'576;
    const std::uint64_t need = 700 * mib;
    // The need is 700 MiB plus the 512 MiB reserve, 1212 MiB in all, while 1.1 GiB is about 1126
    // MiB: too little, though the download alone would fit.
    auto problem = media_space_problem(need, std::uint64_t(1.1 * 1024 * mib));
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "디스크 여유 공간이 모자란다. 받을 것이 700.0MB 이고 512.0MB 를 더 남겨야 하는데 1.1GB 남았다");
    // The limit itself is enough: exactly 1212 MiB free passes and one byte less does not.
    EXPECT_FALSE(media_space_problem(need, need + 512 * mib));
    EXPECT_TRUE(media_space_problem(need, need + 512 * mib - 1));
    // Free space that could not be found out does not stop a sync.
    EXPECT_FALSE(media_space_problem(need, std::nullopt));
}

TEST(MediaSpace, TheLongestMountAboveThePathWins) {
    // Mounts are matched by whole path parts, so /var/libx is no parent of /var/lib/halvora
    // although the text begins alike. /var stands here twice, and the later entry with 5 is the
    // one that counts.
    std::vector<platform::DiskSpace> disks = {{"/", 1}, {"/var", 2}, {"/var/lib", 3}, {"/var/libx", 4}, {"/var", 5}};
    EXPECT_EQ(media_free_space("/var/lib/halvora/media", disks), 3u);
    EXPECT_EQ(media_free_space("/var/log", disks), 5u);
    EXPECT_EQ(media_free_space("/home", disks), 1u);
    // With no disks there is no answer, which is the unknown case that media_space_problem lets
    // through.
    EXPECT_FALSE(media_free_space("/home", std::span<const platform::DiskSpace>{}));
}

// ---- whole runs over a folder store ----

class MediaRun : public ::testing::Test {
protected:
    fs::path store() const { return dir_.path() / "store"; }
    fs::path media() const { return dir_.path() / "data" / "media"; }
    fs::path source() const { return dir_.path() / "src"; }

    // Packs the source folder as `v`.
    void pack(std::string_view v) {
        // A failed ASSERT in a helper returns from the helper alone; the test that called it goes
        // on.
        auto packed = release::pack_media(store(), source(), version(v), 0, dev_key());
        ASSERT_TRUE(packed) << packed.error().text();
    }
    // Built on the first call and kept, so later runs of the same test see the same context and
    // progress, and a test can change a context field between runs. The system source is shared by
    // pointer, so a disk list set later is seen too.
    MediaShared& shared() {
        if (!shared_) {
            shared_ = std::make_shared<MediaShared>();
            auto& ctx = shared_->context;
            ctx.media_folder = media();
            ctx.state_file = dir_.path() / "data" / "state" / "media.json";
            ctx.trusted_key = dev_public();
            // Holds its own copy of the store path, so the callable does not lean on the fixture.
            ctx.open_source = [s = store()]() -> Result<std::shared_ptr<const MediaSource>> {
                return std::make_shared<const FolderMediaSource>(s);
            };
            ctx.clock = &clock_;
            ctx.system = system_;
        }
        return *shared_;
    }
    Status run(std::string_view v) {
        // Stays false, so the run ends by its own result. The cancel test calls sync_media_once
        // itself with a flag of its own.
        std::atomic<bool> cancel{false};
        return sync_media_once(version(v), shared(), cancel);
    }

    hv::testing::TempDir dir_;
    // The context keeps a plain pointer to this clock. Members are destroyed in reverse order, so
    // shared_ below goes before it.
    SkippingClock clock_;
    std::shared_ptr<platform::FakeSystemSource> system_ = std::make_shared<platform::FakeSystemSource>();
    std::shared_ptr<MediaShared> shared_;
};

TEST_F(MediaRun, FilesStandAtTheirPathsAndTheStagingFolderIsGone) {
    put(source() / "music" / "catalog.json", "{\"tracks\":1}");
    put(source() / "music" / "a.mp3", std::string(3000, 'a'));
    put(source() / "video" / "clips" / "b.mp4", std::string(5000, 'b'));
    put(source() / "video" / "same.mp4", std::string(5000, 'b'));
    pack("m1");
    hv::testing::LogCapture logs("info");
    // The contents are 12 bytes of catalog, 3000 of a.mp3 and 5000 that two videos share, which
    // makes 8012 fetched bytes for four changed files.
    auto r = run("m1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(slurp(media() / "music" / "a.mp3"), std::string(3000, 'a'));
    EXPECT_EQ(slurp(media() / "video" / "clips" / "b.mp4"), std::string(5000, 'b'));
    EXPECT_EQ(slurp(media() / "video" / "same.mp4"), std::string(5000, 'b'));
    EXPECT_FALSE(fs::exists(media() / ".sync"));
    // One content for the two paths that share it.
    EXPECT_TRUE(logs.contains(
        "INFO hv_launcher::media_sync: 미디어를 바꿔 놓았다 version=m1 files=4 changed=4 fetched_bytes=8012"));
    const MediaState state = *read_media_state(slurp(dir_.path() / "data" / "state" / "media.json"));
    // After a full sync current and wanted name the same version. A wanted version without a
    // matching current is what the task takes up again at its start.
    EXPECT_EQ(state.current, version("m1"));
    EXPECT_EQ(state.wanted, version("m1"));
    ASSERT_EQ(state.known.size(), 4u);
    EXPECT_EQ(state.known.at("music/a.mp3").size, 3000u);
    // Progress counts distinct contents, not paths: four files with three contents.
    EXPECT_EQ(shared().progress.total_files.load(), 3u);
}

TEST_F(MediaRun, ASecondSyncOfTheSameVersionHashesAndFetchesNothing) {
    put(source() / "music" / "a.mp3", std::string(3000, 'a'));
    pack("m1");
    ASSERT_TRUE(run("m1"));
    // Same size and write time: the cache is trusted, so even a changed content goes unseen.
    const fs::path a = media() / "music" / "a.mp3";
    // Taken before the rewrite and put back after it. Otherwise the new write time alone would
    // make the cache entry stale and the file would be hashed.
    const auto when = fs::last_write_time(a);
    put(a, std::string(3000, 'z'));
    fs::last_write_time(a, when);
    hv::testing::LogCapture logs("info");
    ASSERT_TRUE(run("m1"));
    EXPECT_TRUE(logs.contains("미디어를 바꿔 놓았다 version=m1 files=1 changed=0 fetched_bytes=0"));
    EXPECT_EQ(slurp(a), std::string(3000, 'z'));
}

// The same hidden change as in the test above, but with the cache lost, so the file is hashed,
// found wrong and fetched again.
TEST_F(MediaRun, ABrokenStateFileGivesAFullCompare) {
    put(source() / "music" / "a.mp3", std::string(3000, 'a'));
    pack("m1");
    ASSERT_TRUE(run("m1"));
    const fs::path a = media() / "music" / "a.mp3";
    const auto when = fs::last_write_time(a);
    put(a, std::string(3000, 'z'));
    fs::last_write_time(a, when);
    // Drops the known sizes and write times along with the rest, so nothing vouches for the
    // changed file.
    put(dir_.path() / "data" / "state" / "media.json", "{broken");
    hv::testing::LogCapture logs("info");
    ASSERT_TRUE(run("m1"));
    EXPECT_TRUE(logs.contains("WARN hv_launcher::media_sync: 미디어 상태 파일을 읽지 못했다. 처음부터 견준다"));
    EXPECT_TRUE(logs.contains("미디어를 바꿔 놓았다 version=m1 files=1 changed=1 fetched_bytes=3000"));
    EXPECT_EQ(slurp(a), std::string(3000, 'a'));
}

TEST_F(MediaRun, TooLittleSpaceFailsBeforeAnyDownload) {
    put(source() / "music" / "a.mp3", std::string(3000, 'a'));
    pack("m1");
    // The root mount lies above every path, so the media folder has 100 bytes free. Both 3000 and
    // 100 bytes round to 0.0MB in the message.
    system_->disk_list = {{"/", 100}};
    auto r = run("m1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "디스크 여유 공간이 모자란다. 받을 것이 0.0MB 이고 512.0MB 를 더 남겨야 하는데 0.0MB 남았다");
    // The check comes before the folder for the contents is even made.
    EXPECT_FALSE(fs::exists(media() / ".sync" / "blobs"));
}

TEST_F(MediaRun, APartialContentIsContinuedAndAWrongCompleteOneFetchedAgain) {
    put(source() / "music" / "a.mp3", std::string(3000, 'a'));
    put(source() / "music" / "b.mp3", std::string(2000, 'b'));
    pack("m1");
    // Contents in the staging folder are named by their sha256, which the manifest gives.
    const auto manifest = *release::verify_stored_media(store(), dev_public(), version("m1"));
    // The order of the manifest is not taken for granted. Both references point into it, so it
    // must outlive them.
    const auto& a = manifest.files[0].path == "music/a.mp3" ? manifest.files[0] : manifest.files[1];
    const auto& b = manifest.files[0].path == "music/a.mp3" ? manifest.files[1] : manifest.files[0];
    const fs::path blobs = media() / ".sync" / "blobs";
    // The part holds what the store would send: only the rest of it is fetched.
    put(blobs / (a.sha256 + ".part"), std::string(1000, 'a'));
    // Has the finished name and the right length of 2000, so hashing alone can tell that it is
    // wrong.
    put(blobs / b.sha256, std::string(2000, 'x'));
    hv::testing::LogCapture logs("info");
    ASSERT_TRUE(run("m1"));
    // The report counts whole contents, 3000 + 2000, although 1000 bytes of the first one were
    // already there.
    EXPECT_TRUE(logs.contains("fetched_bytes=5000"));
    EXPECT_EQ(slurp(media() / "music" / "a.mp3"), std::string(3000, 'a'));
    EXPECT_EQ(slurp(media() / "music" / "b.mp3"), std::string(2000, 'b'));
}

// Three limits of the clean-up and the placing: files outside the media subfolders stay, a linked
// folder is not entered, and a link at a destination is replaced rather than written through.
TEST_F(MediaRun, CleanUpRemovesUnlistedFilesLeavesALinkedVideoFolderAndReplacesALinkAtADestination) {
    put(source() / "music" / "a.mp3", "aaa");
    pack("m1");
    put(media() / "music" / "old.mp3", "old");
    // Sits alone in its folder, so the emptied folder has to go as well.
    put(media() / "music" / "deep" / "older.mp3", "old");
    // Lies directly in the media folder, not under music or video.
    put(media() / "notes.txt", "kept");
    put(dir_.path() / "elsewhere" / "clip.mp4", "outside");
    put(dir_.path() / "target.mp3", "target");
    // m1 lists nothing under video, so it is the clean-up that meets this link.
    fs::create_directory_symlink(dir_.path() / "elsewhere", media() / "video");
    // Writing through this link would overwrite target.mp3. The checks at the end want a plain
    // file here and the target unchanged.
    fs::create_symlink(dir_.path() / "target.mp3", media() / "music" / "a.mp3");
    hv::testing::LogCapture logs("info");
    ASSERT_TRUE(run("m1"));
    EXPECT_TRUE(logs.contains("INFO hv_launcher::media_sync: 새 미디어 목록에 없는 파일을 지웠다 path=" +
                              (media() / "music" / "old.mp3").string()));
    EXPECT_FALSE(fs::exists(media() / "music" / "old.mp3"));
    EXPECT_FALSE(fs::exists(media() / "music" / "deep"));
    EXPECT_TRUE(logs.contains("WARN hv_launcher::media_sync: 다른 곳으로 이어지는 연결이라 그 안을 지우지 않는다 dir=" +
                              (media() / "video").string()));
    EXPECT_EQ(slurp(dir_.path() / "elsewhere" / "clip.mp4"), "outside");
    EXPECT_EQ(slurp(media() / "notes.txt"), "kept");
    EXPECT_FALSE(fs::is_symlink(media() / "music" / "a.mp3"));
    EXPECT_EQ(slurp(media() / "music" / "a.mp3"), "aaa");
    EXPECT_EQ(slurp(dir_.path() / "target.mp3"), "target");
}

TEST_F(MediaRun, AnUnconfirmedTrialWaitsAndFailsAfter900SecondsWithTheBlobsKept) {
    put(source() / "music" / "a.mp3", "new content");
    pack("m1");
    // Makes the change a replacement, which waits for a quiet moment. A file that is new to the
    // folder would go in without the wait.
    put(media() / "music" / "a.mp3", "old content");
    struct Case {
        const char* reason;
        std::function<bool()> trial;
        // May be empty, as in the first case, where the unconfirmed trial alone holds the run
        // back.
        std::function<std::optional<proto::ApplyReport>()> apply;
    } cases[] = {
        {"이 런처가 에이전트의 확인을 기다리는 시험 런처다", [] { return false; }, {}},
        {"앱 릴리스가 제대로 뜨는지 지켜보는 중이다", [] { return true; },
         [] {
             return std::optional(proto::ApplyReport{version("9"), proto::ApplyPhase::Checking, std::nullopt});
         }},
    };
    for (const auto& c : cases) {
        shared().context.trial_confirmed = c.trial;
        shared().context.apply_report = c.apply;
        // The clock lives through both cases, so the count starts anew for each.
        clock_.sleeps = 0;
        auto r = run("m1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), std::string(c.reason) + ". 미디어는 받아 두었고 바꿔 놓기는 다음 시도에 한다");
        EXPECT_EQ(clock_.sleeps, 900u);
        EXPECT_EQ(slurp(media() / "music" / "a.mp3"), "old content");
        // The content, 11 bytes, stays in the staging folder under its digest, so the next try can
        // use it without a fetch.
        EXPECT_EQ(fs::file_size(media() / ".sync" / "blobs" / release::hash_file(source() / "music" / "a.mp3")->digest),
                  11u);
    }
}

TEST_F(MediaRun, ACancelledRunEndsAtItsFirstCheck) {
    put(source() / "music" / "a.mp3", "aaa");
    pack("m1");
    // Set before the run begins, so the outcome does not hang on timing.
    std::atomic<bool> cancel{true};
    auto r = sync_media_once(version("m1"), shared(), cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "다른 미디어를 시켜서 그만두었다");
}

// Contents no two of which share a byte pattern.
std::string varied(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // The shifts below would leave a state of zero at zero for good. The + 1 lets seed 0 start at
    // 1.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Bounds the bytes read to prove that hashing happens while copying, not in a second pass over the
// placed files.
TEST_F(MediaRun, AFirstSyncReadsEachByteOnceAndNeverHashesAPlacedFile) {
    std::uint64_t total = 0;
    for (unsigned i = 0; i < 6; ++i) {
        const std::size_t size = (1u << 20) + i * 77'777;
        // Even numbers go to music and odd ones to video, and each file differs in size and
        // content, so none can be taken for another.
        put(source() / (i % 2 ? "video" : "music") / fmt::format("{}.bin", i), varied(size, i));
        total += size;
    }
    pack("m1");
    // The count belongs to this thread, the one that does the run.
    const std::uint64_t before = hv::testing::thread_read_bytes();
    ASSERT_TRUE(run("m1"));
    // Taken before the checks below, which read all the files again on this same thread.
    const std::uint64_t read = hv::testing::thread_read_bytes() - before;
    // The store's copy once; the manifest and the state file are the rest.
    EXPECT_GE(read, total);
    // The margin is a tenth of 7458111 bytes, about 746 KB. Reading even the smallest file,
    // 1048576 bytes, a second time would go over it.
    EXPECT_LE(read, total + total / 10) << "read " << read << " for " << total;
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(slurp(media() / (i % 2 ? "video" : "music") / fmt::format("{}.bin", i)),
                  varied((1u << 20) + i * 77'777, i));
    const MediaState state = *read_media_state(slurp(dir_.path() / "data" / "state" / "media.json"));
    EXPECT_EQ(state.known.size(), 6u);
    // The digest noted during the copy must be that of the file as it now stands.
    EXPECT_EQ(state.known.at("music/0.bin").sha256, release::hash_file(media() / "music" / "0.bin")->digest);
}

TEST_F(MediaRun, APartWhoseEarlierBytesAreWrongIsRefusedAndRemoved) {
    put(source() / "music" / "a.mp3", std::string(3000, 'a'));
    pack("m1");
    const std::string sha = release::hash_file(source() / "music" / "a.mp3")->digest;
    const fs::path part = media() / ".sync" / "blobs" / (sha + ".part");
    put(part, std::string(1000, 'x'));  // left by an earlier run, but not what the store holds
    auto r = run("m1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "받은 파일의 내용이 목록과 다르다: music/a.mp3");
    // The part has to go. If it stayed, the next try would continue from the same wrong 1000 bytes
    // and fail in the same way.
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(media() / "music" / "a.mp3"));
}

// m1 holds A at music/a.mp3; m2 moves it to music/b.mp3 and video/again.mp4, with a new c.mp3.
class MediaReuse : public MediaRun {
protected:
    // Syncs m1 first, so a.mp3 is in the folder and in the state file, then packs m2 from an
    // emptied source so that it no longer lists a.mp3. A failed ASSERT here keeps the test body
    // from running.
    void SetUp() override {
        put(source() / "music" / "a.mp3", content_a);
        pack("m1");
        ASSERT_TRUE(run("m1"));
        fs::remove_all(source());
        put(source() / "music" / "b.mp3", content_a);
        put(source() / "video" / "again.mp4", content_a);
        put(source() / "music" / "c.mp3", "new in m2");
        pack("m2");
        // Read while a.mp3 is still good; spoil_a comes later, in the tests.
        sha_a = release::hash_file(media() / "music" / "a.mp3")->digest;
    }
    // The store no longer holds A: only the folder can give it.
    void drop_from_store() { fs::remove(store() / "media" / "blobs" / sha_a); }
    // Other bytes at a.mp3 with its size and write time, so only hashing tells.
    void spoil_a() {
        const fs::path a = media() / "music" / "a.mp3";
        const auto when = fs::last_write_time(a);
        // Removed first so that put makes a new file. Truncating in place would also change the
        // content under any other hard link to it.
        fs::remove(a);
        put(a, std::string(content_a.size(), 'z'));
        fs::last_write_time(a, when);
    }
    void expect_m2() {
        EXPECT_EQ(slurp(media() / "music" / "b.mp3"), content_a);
        EXPECT_EQ(slurp(media() / "video" / "again.mp4"), content_a);
        EXPECT_EQ(slurp(media() / "music" / "c.mp3"), "new in m2");
        // m2 does not list a.mp3, so the clean-up must have removed it after its content was
        // reused.
        EXPECT_FALSE(fs::exists(media() / "music" / "a.mp3"));
        EXPECT_FALSE(fs::exists(media() / ".sync"));
    }

    const std::string content_a = varied(40'000, 9);
    std::string sha_a;
};

TEST_F(MediaReuse, AContentAlreadyInTheFolderIsTakenFromThereAndReportedAsAFetchWouldBe) {
    // Without the store's copy the run can succeed only by reusing the file in the folder.
    drop_from_store();
    hv::testing::LogCapture logs("info");
    auto r = run("m2");
    ASSERT_TRUE(r) << r.error().text();
    expect_m2();
    // A reused content counts as a fetched one: 40000 bytes of A and 9 of c.mp3. Progress below
    // counts two contents for three files.
    EXPECT_TRUE(logs.contains("미디어를 바꿔 놓았다 version=m2 files=3 changed=3 fetched_bytes=40009"));
    EXPECT_EQ(shared().progress.done_files.load(), 2u);
    EXPECT_EQ(shared().progress.total_files.load(), 2u);
}

TEST_F(MediaReuse, AFileChangedOnDiskIsFetchedAndNeverPlaced) {
    spoil_a();
    auto r = run("m2");
    ASSERT_TRUE(r) << r.error().text();
    expect_m2();

    // Without the store's copy the spoiled file is still refused: the run fails, nothing placed.
    fs::remove_all(media());
    // Goes together with the media folder, so the next run builds m1 up from nothing.
    fs::remove(dir_.path() / "data" / "state" / "media.json");
    // Must come before drop_from_store, because this run still needs A from the store.
    ASSERT_TRUE(run("m1"));
    spoil_a();
    drop_from_store();
    auto none = run("m2");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text().starts_with("music/b.mp3 를 받지 못했다: ")) << none.error().text();
    EXPECT_FALSE(fs::exists(media() / "music" / "b.mp3"));
    EXPECT_FALSE(fs::exists(media() / "video" / "again.mp4"));
    // A content that failed its hash must not be left under its finished name, where a later run
    // would find it.
    EXPECT_FALSE(fs::exists(media() / ".sync" / "blobs" / sha_a));
}

// A file that cannot be hard-linked (here: marked immutable) is copied, and checked while copied.
TEST_F(MediaReuse, AFileThatCannotBeLinkedIsCopied) {
    const fs::path a = media() / "music" / "a.mp3";
    // Needs a privilege and a file system that knows the flag, so a false result skips the test.
    // The flags are read first and one bit changed, which keeps the others as they were.
    auto set_immutable = [&](bool on) {
        Fd fd(::open(a.c_str(), O_RDONLY));
        int flags = 0;
        if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    };
    if (!set_immutable(true)) GTEST_SKIP() << "files cannot be made immutable here";
    drop_from_store();
    auto r = run("m2");
    // Cleared before the first ASSERT, which may return early. An immutable file could not be
    // deleted with the temporary folder.
    set_immutable(false);
    ASSERT_TRUE(r) << r.error().text();
    // expect_m2 would not do here: the flag also keeps a.mp3 from being removed by the clean-up.
    EXPECT_EQ(slurp(media() / "music" / "b.mp3"), content_a);
    EXPECT_EQ(slurp(media() / "video" / "again.mp4"), content_a);
}

// The delay is 60 seconds doubled n - 1 times: the ninth is 15360, and the tenth would be 30720
// but is held at 21600. A huge count must end at the same limit, not overflow in the doubling.
TEST(MediaRetry, TheDelaysDoubleUpToSixHours) {
    const std::int64_t expected[] = {60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 21600, 21600};
    for (std::uint32_t n = 1; n <= 11; ++n) EXPECT_EQ(media_retry_delay(n).count(), expected[n - 1]) << n;
    EXPECT_EQ(media_retry_delay(4'000'000'000u).count(), 21600);
}

// ---- the pause of the application ----

class MediaPauseRun : public MediaRun {
protected:
    // Set before start_app, so the supervisor and the application it starts meet in this test's
    // own folder.
    void SetUp() override { ::setenv("HV_PIPE_DIR", (dir_.path() / "pipes").c_str(), 1); }
    // The context holds a copy of the supervisor handle, so both are let go before the loop stops.
    // The thread is joined last, and is absent if start_app was not called.
    void TearDown() override {
        shared_.reset();
        supervisor_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
        ::unsetenv("HV_PIPE_DIR");
    }
    void start_app() {
        supervisor_ =
            spawn_supervisor(io_.get_executor(), SupervisorSettings{HV_FAKE_KIOSK_BIN, dir_.path() / "data" / "app",
                                                                    dir_.path() / "data" / "logs" / "app.log",
                                                                    pipe_name, screen_.subscribe(), std::nullopt});
        thread_ = std::thread([this] {
            // Keeps run() from returning while the loop has nothing to do.
            auto work = boost::asio::make_work_guard(io_);
            io_.run();
        });
        // The run finds the application through these two, so start_app comes before run().
        shared().context.supervisor = supervisor_;
        shared().context.executor = io_.get_executor();
    }

    const std::string pipe_name = "\\\\.\\pipe\\halvora-kiosk-KSK-7QF2K3M9";
    async::WatchSender<proto::Screen> screen_ =
        std::move(async::watch(proto::Screen(proto::ScreenConnecting{"KSK-7QF2K3M9"})).first);
    boost::asio::io_context io_;
    std::thread thread_;
    std::optional<SupervisorHandle> supervisor_;
};

TEST_F(MediaPauseRun, NewFilesAloneLeaveTheApplicationRunning) {
    put(source() / "music" / "a.mp3", "aaa");
    put(source() / "video" / "b.mp4", "bbb");
    pack("m1");
    hv::testing::LogCapture logs("info");
    start_app();
    // Waits until the application is up; otherwise its first start could fall into the run and
    // blur the count below.
    logs.wait_for("INFO hv_launcher::supervisor: 앱이 인사했다");
    ASSERT_TRUE(run("m1"));
    EXPECT_FALSE(logs.contains("미디어를 바꿔 놓는 동안 앱을 내려 둔다"));
    EXPECT_EQ(logs.count("INFO hv_launcher::supervisor: 앱을 띄웠다"), 1u);
}

TEST_F(MediaPauseRun, ReplacedFilesAndCatalogsGoInWithTheApplicationDownCatalogsLast) {
    put(source() / "music" / "catalog.json", "{\"new\":1}");
    // Neither catalog is in the folder yet, but a catalog goes in with the application down even
    // when it is new.
    put(source() / "video" / "catalog.json", "{\"new\":2}");
    put(source() / "music" / "a.mp3", "new a");
    put(source() / "music" / "fresh.mp3", "fresh");
    pack("m1");
    put(media() / "music" / "a.mp3", "old a");
    hv::testing::LogCapture logs("debug");
    start_app();
    logs.wait_for("INFO hv_launcher::supervisor: 앱이 인사했다");
    ASSERT_TRUE(run("m1"));
    // The lines are copied after the second start is logged, so both the stop and the restart are
    // among them.
    logs.wait_for("INFO hv_launcher::supervisor: 앱을 띄웠다", 2);
    const auto lines = logs.lines();
    // Gives lines.size() when nothing matches, so the ASSERT_LT checks below also prove that the
    // line was found.
    auto index_of = [&](std::string_view needle) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return i;
        return lines.size();
    };
    const auto down = index_of("INFO hv_launcher::supervisor: 미디어를 바꿔 놓는 동안 앱을 내려 둔다");
    const auto up = index_of("INFO hv_launcher::supervisor: 앱을 다시 띄운다");
    ASSERT_LT(down, lines.size());
    ASSERT_LT(up, lines.size());
    EXPECT_LT(down, up);
    EXPECT_EQ(slurp(media() / "music" / "a.mp3"), "new a");
    EXPECT_EQ(slurp(media() / "video" / "catalog.json"), "{\"new\":2}");
}

TEST(MediaSplit, NewFilesApartAndCatalogsLastInManifestOrder) {
    hv::testing::TempDir dir;
    put(dir.path() / "music" / "old.mp3", "x");
    put(dir.path() / "video" / "catalog.json", "x");
    std::vector<release::MediaEntry> entries;
    for (const char* p :
         {"music/catalog.json", "music/old.mp3", "video/new.mp4", "video/catalog.json", "music/new.mp3"})
        entries.push_back({release::MediaPath(std::string(p)), 1, "x"});
    std::vector<const release::MediaEntry*> changes;
    // Pointers are taken once entries is complete, since a growing vector would move its elements.
    for (const auto& e : entries) changes.push_back(&e);
    auto split = split_media_changes(changes, dir.path());
    auto paths = [](const std::vector<const release::MediaEntry*>& list) {
        std::vector<std::string> out;
        for (const auto* e : list) out.push_back(e->path);
        return out;
    };
    // Fresh means that nothing stands at the destination and that it is no catalog.
    // music/catalog.json has no file yet and still counts as replaced.
    EXPECT_EQ(paths(split.fresh), (std::vector<std::string>{"video/new.mp4", "music/new.mp3"}));
    // A stable sort moves the catalogs to the end and keeps manifest order otherwise, so music's
    // catalog stays before video's.
    std::stable_sort(split.replaced.begin(), split.replaced.end(), catalog_last);
    EXPECT_EQ(paths(split.replaced),
              (std::vector<std::string>{"music/old.mp3", "music/catalog.json", "video/catalog.json"}));
}

}  // namespace
}  // namespace hv::launcher

namespace hv::launcher {
namespace {

// ---- the task ----

class MediaTask : public MediaRun {
protected:
    // Dropping the handle ends the loop, then the io thread is stopped and joined. The wait for
    // runs comes last but before the members are destroyed, since a run uses the clock and io_.
    void TearDown() override {
        handle_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
        // The loop starts no run now; one under way still hands its outcome to `io_`.
        EXPECT_TRUE(wait_for_own_thread_jobs(std::chrono::seconds(20)));
    }
    // Builds its own context instead of using shared(). trial_ is copied here, so a test sets it
    // before the call. With keyed false there is no trusted key, and each run fails for that
    // reason.
    void start(bool keyed = true) {
        MediaRunContext ctx;
        ctx.media_folder = media();
        if (keyed) ctx.trusted_key = dev_public();
        ctx.trial_confirmed = trial_;
        ctx.open_source = [s = store()]() -> Result<std::shared_ptr<const MediaSource>> {
            return std::make_shared<const FolderMediaSource>(s);
        };
        ctx.clock = &clock_;
        // Two clocks are at work: clock_ skips the waits inside a run, and steady_ holds the waits
        // between runs until a test advances it.
        handle_ = start_media_sync(io_.get_executor(), dir_.path() / "data", std::move(ctx), {&steady_});
        thread_ = std::thread([this] {
            auto work = boost::asio::make_work_guard(io_);
            io_.run();
        });
    }
    boost::asio::io_context io_;
    std::thread thread_;
    std::optional<MediaSyncHandle> handle_;
    hv::testing::ManualSteadyClock steady_;
    std::function<bool()> trial_ = [] { return true; };
};

TEST_F(MediaTask, FailuresWithoutProgressWaitLongerEachTime) {
    MediaState saved;
    // A wanted version with no current one is unfinished work, so the task starts a run without
    // being asked.
    saved.wanted = version("m1");
    ASSERT_TRUE(save_media_state(dir_.path() / "data" / "state" / "media.json", saved));
    hv::testing::LogCapture logs("info");
    start(false);
    const std::string no_key = "이 런처에는 믿는 서명 열쇠가 없다. 어떤 릴리스도 받아들이지 않는다";
    for (auto [n, delay] : {std::pair{1, 60}, {2, 120}, {3, 240}}) {
        logs.wait_for("WARN hv_launcher::media_sync: 미디어를 맞추지 못했다 version=m1 reason=\"" + no_key +
                      "\" failures=" + std::to_string(n) + " retry_in_secs=" + std::to_string(delay));
        const auto at = steady_.now() + std::chrono::seconds(delay);
        // The task must already be asleep until this moment. Advancing earlier would let it count
        // its delay from the later time and miss the step.
        steady_.wait_for_sleeper(at);
        EXPECT_EQ(handle_->snapshot().phase, proto::MediaSyncPhase::Failed);
        EXPECT_EQ(handle_->snapshot().problem, no_key);
        steady_.advance(std::chrono::seconds(delay));
    }
    logs.wait_for("failures=4 retry_in_secs=480");
    // The missing key is told at once as the answer to a request, without waiting for a run to
    // fail.
    EXPECT_EQ(apply_media_target(*handle_, version("m1")).error(), no_key);
}

TEST_F(MediaTask, AnotherTargetCancelsTheRunningOneWhichKeepsItsContents) {
    // m1 replaces a file and so waits for a quiet moment that never comes; m2 only adds one.
    put(source() / "music" / "a.mp3", "new a");
    pack("m1");
    fs::remove_all(source());
    put(source() / "video" / "b.mp4", "b");
    pack("m2");
    put(media() / "music" / "a.mp3", "old a");
    std::atomic<bool> polled{false};
    // Refuses each time, so m1 stays in its wait, and tells the test that the wait has been
    // reached.
    trial_ = [&polled] {
        polled = true;
        return false;
    };
    // Without a real pause the skipped sleeps would use up the whole wait in an instant, and m1
    // would fail before m2 is asked for.
    clock_.real_pause = true;
    hv::testing::LogCapture logs("info");
    start();
    ASSERT_TRUE(apply_media_target(*handle_, version("m1")));
    while (!polled) std::this_thread::sleep_for(1ms);
    // Asking again for the running version is answered, not refused, and leaves the run alone.
    EXPECT_EQ(apply_media_target(*handle_, version("m1")),
              "미디어 m1 을 이미 받는 중입니다. 진행은 상태 보고에 나옵니다");
    ASSERT_TRUE(apply_media_target(*handle_, version("m2")));
    logs.wait_for("INFO hv_launcher::media_sync: 미디어를 맞췄다 version=m2");
    EXPECT_TRUE(logs.contains("INFO hv_launcher::media_sync: 다른 미디어를 시켜서 받던 것을 그만두었다 version=m1"));
    // A run given up for another target is no failure and brings no retry delay.
    EXPECT_FALSE(logs.contains("미디어를 맞추지 못했다"));
    // m2 does not list it: its clean-up removes it.
    EXPECT_FALSE(fs::exists(media() / "music" / "a.mp3"));
    EXPECT_EQ(slurp(media() / "video" / "b.mp4"), "b");
    // The status follows the log line; the limit only guards against a hang.
    for (int i = 0; i < 5000 && handle_->snapshot().phase != proto::MediaSyncPhase::Synced; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(handle_->snapshot().current, version("m2"));
}

TEST_F(MediaTask, AnUnfinishedVersionResumesAtStartAndASyncedOneDoesNot) {
    put(source() / "music" / "a.mp3", "aaa");
    pack("m1");
    MediaState saved;
    // Written before start(), which reads it to find what is left to do.
    saved.wanted = version("m1");
    ASSERT_TRUE(save_media_state(dir_.path() / "data" / "state" / "media.json", saved));
    hv::testing::LogCapture logs("info");
    start();
    logs.wait_for("INFO hv_launcher::media_sync: 미디어를 맞췄다 version=m1");
    EXPECT_TRUE(logs.contains("INFO hv_launcher::media_sync: 다 맞추지 못한 미디어가 있다. 이어서 받는다 version=m1"));
    const auto status = handle_->snapshot();
    EXPECT_EQ(status.phase, proto::MediaSyncPhase::Synced);
    EXPECT_EQ(status.current, version("m1"));
    EXPECT_EQ(slurp(media() / "music" / "a.mp3"), "aaa");
}

TEST_F(MediaTask, TheVersionBeingFetchedIsNotAskedForAgain) {
    start();
    // Sets the status by hand with no run under way, which shows that the answer is drawn from the
    // status. Neither version is packed, as the replies alone matter here.
    handle_->shared->update_status([](proto::MediaSync& s) {
        s.wanted = version("m2");
        s.phase = proto::MediaSyncPhase::Fetching;
    });
    EXPECT_EQ(apply_media_target(*handle_, version("m2")),
              "미디어 m2 을 이미 받는 중입니다. 진행은 상태 보고에 나옵니다");
    EXPECT_EQ(apply_media_target(*handle_, version("m3")),
              "미디어 m3 을 맞추기 시작합니다. 진행은 상태 보고에 나옵니다");
}

TEST_F(MediaTask, AChannelTargetHeardBeforeIsIgnoredAfterARestart) {
    MediaState saved;
    // current equals wanted, so nothing is left to resume, and the saved channel target is the one
    // told again below.
    saved.current = version("m1");
    saved.wanted = version("m1");
    saved.channel_target = version("m1");
    ASSERT_TRUE(save_media_state(dir_.path() / "data" / "state" / "media.json", saved));
    hv::testing::LogCapture logs("info");
    start();
    // Holds as soon as start() returns: the status is filled from the saved state, not by a run.
    EXPECT_EQ(handle_->snapshot().phase, proto::MediaSyncPhase::Synced);
    media_target_changed(*handle_, version("m1"));
    EXPECT_FALSE(logs.contains("채널의 미디어 목표를 들었다"));
}

}  // namespace
}  // namespace hv::launcher

namespace hv::launcher {
namespace {

// ---- over the tests' HTTP store ----

class MediaHttpRun : public MediaRun {
protected:
    // The loop runs before serve() is called, as the source opened there works on its executor.
    void SetUp() override {
        thread_ = std::thread([this] {
            auto work = boost::asio::make_work_guard(io_);
            io_.run();
        });
    }
    // The context goes first, since its open_source reaches back into this fixture and the loop.
    void TearDown() override {
        shared_.reset();
        io_.stop();
        thread_.join();
    }
    // The blob store serves from the store folder; every piece it sends is counted.
    void serve() {
        server_ = std::make_unique<hv::testing::StoreServer>(store());
        setting_ = make_store_setting(ReleaseStore(HttpStore{server_->url()}));
        // set() takes the switches as a whole, so a test that sets its own has to bring the
        // counter again.
        hv::testing::StoreServer::Switches counting;
        counting.piece = 16 * 1024;
        // Called as the server sends, while the test thread reads the sum, hence the atomic.
        counting.before_piece = [this](std::uint64_t, std::size_t n) { sent_ += n; };
        server_->set(counting);
        shared().context.open_source = [this] { return open_media_source(*setting_, io_.get_executor()); };
    }
    // The Range header of each request for the blob, in order.
    std::vector<std::string> blob_ranges(const std::string& sha) const {
        std::vector<std::string> ranges;
        for (const auto& r : server_->requests())
            if (r.target.ends_with("/media/blobs/" + sha)) ranges.push_back(r.range);
        return ranges;
    }

    boost::asio::io_context io_;
    std::thread thread_;
    std::unique_ptr<hv::testing::StoreServer> server_;
    std::shared_ptr<ReleaseStoreSetting> setting_;
    std::atomic<std::uint64_t> sent_{0};
};

TEST_F(MediaHttpRun, APartIsContinuedWithARangeRequestAndStartedOverWhenTheRangeIsIgnored) {
    std::string content(1'000'000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 16 KiB pieces or the 300000
    // byte start, so a piece put in the wrong place changes the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    put(source() / "video" / "long.mp4", content);
    pack("m1");
    serve();
    const std::string sha = release::hash_file(source() / "video" / "long.mp4")->digest;
    const fs::path part = media() / ".sync" / "blobs" / (sha + ".part");
    struct Case {
        hv::testing::StoreServer::Fault fault;
        bool started_over;
    } cases[] = {{hv::testing::StoreServer::Fault::None, false}, {hv::testing::StoreServer::Fault::IgnoreRange, true}};
    for (const auto& c : cases) {
        // Clears what the case before placed, or the second case would have nothing to fetch.
        fs::remove_all(media());
        put(part, content.substr(0, 300'000));
        auto switches = hv::testing::StoreServer::Switches{};
        switches.fault = c.fault;
        switches.piece = 16 * 1024;
        switches.before_piece = [this](std::uint64_t, std::size_t n) { sent_ += n; };
        server_->set(switches);
        server_->clear_requests();
        sent_ = 0;
        hv::testing::LogCapture logs("info");
        auto r = run("m1");
        ASSERT_TRUE(r) << r.error().text();
        // Compared as a bool so that a failure does not print a megabyte of bytes.
        EXPECT_TRUE(slurp(media() / "video" / "long.mp4") == content);
        const auto ranges = blob_ranges(sha);
        // Continuing takes one request from byte 300000. Starting over takes a second one without
        // a range.
        const std::vector<std::string> resumed{"bytes=300000-"}, restarted{"bytes=300000-", ""};
        EXPECT_EQ(ranges, c.started_over ? restarted : resumed);
        const bool logged = logs.contains(
            "INFO hv_launcher::store: 보관소가 이어 받기를 받지 않았다. 처음부터 받는다 url=" + server_->url() +
            "/media/blobs/" + sha + " from=300000");
        EXPECT_EQ(logged, c.started_over);
        if (c.started_over) {
            // A lower bound, because the answer that ignored the range may have sent some pieces
            // before it was dropped.
            EXPECT_GE(sent_.load(), 1'000'000u);
        } else {
            // The missing part, and the manifest.
            EXPECT_EQ(sent_.load(), 700'000u + fs::file_size(store() / "media" / "m1" / "manifest.json"));
            EXPECT_TRUE(logs.contains("fetched_bytes=1000000"));
        }
    }
}

TEST_F(MediaHttpRun, ContentsAreHashedAsTheyArriveAndOnesInTheFolderAreNotAskedFor) {
    const std::string a = varied(600'000, 3);
    put(source() / "music" / "a.mp3", a);
    pack("m1");
    serve();
    const std::uint64_t before = hv::testing::thread_read_bytes();
    ASSERT_TRUE(run("m1"));
    // Nothing that came over the network is read back from the disk.
    EXPECT_LT(hv::testing::thread_read_bytes() - before, 64u * 1024);
    EXPECT_EQ(slurp(media() / "music" / "a.mp3"), a);

    // m2 holds the same content under another name, and the folder still has it from m1.
    fs::remove_all(source());
    put(source() / "music" / "moved.mp3", a);
    pack("m2");
    server_->clear_requests();
    ASSERT_TRUE(run("m2"));
    std::vector<std::string> targets;
    for (const auto& r : server_->requests()) targets.push_back(r.target);
    // The store has the blob too, so the result alone would not tell where it came from; the list
    // of requests does.
    EXPECT_EQ(targets, std::vector<std::string>{"/media/m2/manifest.json"});
    EXPECT_EQ(slurp(media() / "music" / "moved.mp3"), a);
}

TEST_F(MediaHttpRun, AStoreWithoutTheVersionFailsWithTheManifestText) {
    put(source() / "music" / "a.mp3", "a");
    pack("m1");
    serve();
    // m9 was not packed. Only the start of the text is fixed, as the rest carries the cause given
    // by the store.
    auto r = run("m9");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("미디어 m9 의 목록을 받지 못했다: ")) << r.error().text();
}

}  // namespace
}  // namespace hv::launcher
