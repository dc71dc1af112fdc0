// The media sync of the real program: targets from the real server, media from a folder store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "hv/atomic_file.hpp"
#include "hv/launcher/media_sync.hpp"
#include "hv/proto/operator.hpp"
#include "hv/release/pack.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/store_server.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the launcher executable as a child process and checks that packed media arrives in its
// data folder. Both tests pack a source tree signed with the key from this seed, and skip when the
// build does not trust that key. The first goes through a server: the kiosk is approved, its
// channel gets a media target, and the reports are polled until the sync is done. The second needs
// no server: it kills the launcher in the middle of a blob and starts it again on the same data
// folder, where the saved state and the partial file carry the work over.
constexpr std::string_view dev_seed_hex = "ed29e12143eefc0cf92b33babcdb6be4eb759be5528f9aa8aebb584ecd8c46e5";

// The stream is a temporary, so the file is flushed and closed when the statement ends and
// pack_media can read it whole.
void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

TEST(MediaProgram, TheChannelsMediaTargetIsFetchedFromAFolderStoreAndReported) {
    if (!release::trusted_key()) GTEST_SKIP() << "built without a release-signing key";
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path store = dir / "store";
    put(dir / "src" / "music" / "catalog.json", "{\"tracks\":[\"a\"]}");
    put(dir / "src" / "music" / "a.mp3", std::string(100'000, 'a'));
    put(dir / "src" / "video" / "b.mp4", std::string(200'000, 'b'));
    const auto key = *release::signing_key_from_text(dev_seed_hex);
    if (!release::is_trusted_signer(key)) GTEST_SKIP() << "built with another release-signing key";
    ASSERT_TRUE(release::pack_media(store, dir / "src", *proto::release_version_from_str("m1"), 0, key));

    constexpr std::string_view password = "media-test-password";
    fs::create_directories(dir / "server");
    hv::testing::ServerProgram server(HV_SERVER_BIN, dir / "server", password);
    const std::string address = "ws://127.0.0.1:" + std::to_string(server.port());
    // The folders in the environment keep the child inside the temporary folder, and the 100 ms
    // report period lets the polling below see progress soon.
    Program p(launcher_exe,
              {"--data-dir", data.string(), "--no-app", "--server", address, "--releases", store.string()},
              Env{{"XDG_DATA_HOME", (dir / "xdg").string()},
                  {"HV_KIOSK_ROOT", (dir / "root").string()},
                  {"NO_COLOR", "1"},
                  {"HV_LAUNCHER_REPORT_PERIOD_MS", "100"}});
    const auto waiting = hv::testing::read_waiting(p, data);

    hv::testing::OperatorClient op(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    op.log_in(std::string(password));
    ASSERT_EQ(hv::testing::fleet_of(op).pending.size(), 1u);
    ASSERT_TRUE(hv::testing::approve(op, waiting));
    p.read_until("승인됐습니다.");

    // The target of the channel the kiosk stands in.
    auto approved = hv::testing::fleet_of(op);
    ASSERT_EQ(approved.devices.size(), 1u);
    // The target is set on a channel, not on a device, so the channel is taken from the approved
    // device's own entry.
    ASSERT_TRUE(hv::testing::is_done(op.request(proto::OperatorRequest(proto::OperatorRequestSetMediaTarget{
        approved.devices.front().channel, *proto::release_version_from_str("m1")}))));

    // The limit only guards against a hang.
    std::optional<proto::MediaSync> media;
    for (int i = 0; i < 3000; ++i) {
        auto now = hv::testing::fleet_of(op);
        // A device can be listed before it has reported, and a report can come without media, so
        // each level is checked before it is read. The last media seen is kept for the failure
        // message.
        if (!now.devices.empty() && now.devices.front().report && now.devices.front().report->value->media)
            media = now.devices.front().report->value->media;
        if (media && media->phase == proto::MediaSyncPhase::Synced) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(media);
    EXPECT_EQ(media->phase, proto::MediaSyncPhase::Synced) << json::encode(*media);
    EXPECT_EQ(media->current, proto::release_version_from_str("m1"));
    EXPECT_TRUE(media->follows_target);
    // The three files are catalog.json, a.mp3 and b.mp4.
    EXPECT_EQ(media->total_files, 3u);
    EXPECT_EQ(media->done_bytes, media->total_bytes);

    // Comparing inside EXPECT_TRUE keeps 100,000 bytes out of the failure output.
    EXPECT_TRUE(slurp(data / "media" / "music" / "a.mp3") == std::string(100'000, 'a'));
    EXPECT_TRUE(slurp(data / "media" / "video" / "b.mp4") == std::string(200'000, 'b'));
    EXPECT_FALSE(fs::exists(data / "media" / ".sync"));
    const std::string saved = slurp(data / "state" / "media.json");
    auto state = read_media_state(saved);
    ASSERT_TRUE(state) << saved;
    // Writing the parsed state again must give the same bytes, so reading loses nothing that the
    // launcher saved.
    EXPECT_EQ(saved, write_media_state(*state));
    EXPECT_EQ(state->channel_target, proto::release_version_from_str("m1"));
    EXPECT_EQ(state->known.size(), 3u);

    p.signal(SIGTERM);
    auto o = p.wait();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("INFO hv_launcher::media_sync: 채널의 미디어 목표를 들었다. 맞춘다 target=m1"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("INFO hv_launcher::media_sync: 미디어를 맞췄다 version=m1"), std::string::npos) << o.out;
}

TEST(MediaProgram, AKilledLauncherContinuesThePartWithARangeRequestAtItsNextStart) {
    if (!release::trusted_key()) GTEST_SKIP() << "built without a release-signing key";
    const auto key = *release::signing_key_from_text(dev_seed_hex);
    if (!release::is_trusted_signer(key)) GTEST_SKIP() << "built with another release-signing key";
    TempDir dir;
    const fs::path data = dir / "data";
    constexpr std::size_t size = 8 * 1024 * 1024;
    std::string content(size, '\0');
    // The pattern repeats every 253 bytes, and a 64 KiB piece is 9 bytes more than a multiple of
    // that. A piece written one place too early or too late therefore does not match the content.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 13 % 253);
    put(dir / "src" / "video" / "large.mp4", content);
    ASSERT_TRUE(release::pack_media(dir / "store", dir / "src", *proto::release_version_from_str("m1"), 0, key));
    const std::string sha = release::hash_file(dir / "src" / "video" / "large.mp4")->digest;
    // The partial file is named after the SHA of the whole content, so the next start can find it
    // again.
    const fs::path part = data / "media" / ".sync" / "blobs" / (sha + ".part");

    // The store holds back the piece half-way through the blob until the launcher is gone.
    constexpr std::size_t piece = 64 * 1024;
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false;
    bool released = false;
    std::uint64_t held_at = 0;
    std::atomic<std::uint64_t> sent_after{0};
    std::atomic<bool> second_run{false};
    // Declared after the mutex, the condition variable and the counters that the hook captures by
    // reference, so the store is destroyed before them.
    hv::testing::StoreServer store(dir / "store");
    hv::testing::StoreServer::Switches held;
    held.piece = piece;
    held.before_piece = [&](std::uint64_t offset, std::size_t n) {
        // The second launcher is never held. Its bytes are counted here for whatever is sent, the
        // manifest included.
        if (second_run) {
            sent_after += n;
            return;
        }
        if (offset < size / 2) return;
        std::unique_lock lock(mu);
        // Only the first held piece sets held_at. With pieces of 65,536 bytes from offset 0, that
        // is 4,194,304, half of 8,388,608.
        if (!holding) {
            holding = true;
            held_at = offset;
            cv.notify_all();
        }
        cv.wait(lock, [&] { return released; });
    };
    store.set(held);

    // A media version asked for before: the start resumes it without a server.
    MediaState state;
    // Only the wanted version is set. That alone must make the launcher start fetching.
    state.wanted = *proto::release_version_from_str("m1");
    ASSERT_TRUE(save_media_state(data / "state" / "media.json", state));
    const Env env{
        {"XDG_DATA_HOME", (dir / "xdg").string()}, {"HV_KIOSK_ROOT", (dir / "root").string()}, {"NO_COLOR", "1"}};
    const std::vector<std::string> args{"--data-dir",       data.string(), "--no-app", "--server",
                                        "ws://127.0.0.1:9", "--releases",  store.url()};
    {
        Program first(launcher_exe, args, env);
        first.read_until("다 맞추지 못한 미디어가 있다. 이어서 받는다 version=m1");
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return holding; });
        }
        // Every piece before the held one is in the part before the kill.
        for (int i = 0; i < 20000 && fs::file_size(part) < held_at; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(fs::file_size(part), held_at);
        ::kill(first.pid(), SIGKILL);
        // The killed process is reaped before the next one starts, so two launchers never work on
        // the same data folder.
        first.wait();
    }
    // Set before the second launcher starts, or its first pieces would go uncounted.
    second_run = true;
    {
        // Changing the flag under the mutex keeps the waiting hook from missing the wake-up
        // between its check and its sleep.
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    // The first launcher's requests are dropped, so the ranges gathered below belong to the second
    // run.
    store.clear_requests();

    Program second(launcher_exe, args, env);
    const std::string out = second.read_until("미디어를 맞췄다 version=m1");
    EXPECT_NE(out.find("INFO hv_launcher::media_sync: 다 맞추지 못한 미디어가 있다. 이어서 받는다 version=m1"),
              std::string::npos)
        << out;
    std::vector<std::string> ranges;
    for (const auto& r : store.requests())
        if (r.target.ends_with("/media/blobs/" + sha)) ranges.push_back(r.range);
    // Exactly one blob request is allowed, open-ended from the held offset, for example
    // "bytes=4194304-". A download from the start or a second attempt would fail here.
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(held_at) + "-"});
    // The missing part and the manifest, with at most one piece more.
    const auto manifest = fs::file_size(dir / "store" / "media" / "m1" / "manifest.json");
    EXPECT_GE(sent_after.load(), size - held_at + manifest);
    // The extra piece leaves room for one sent on the killed launcher's connection after the
    // release. Starting over would send all 8,388,608 bytes and go far beyond this bound.
    EXPECT_LE(sent_after.load(), size - held_at + manifest + piece);
    // The bytes from before the kill and those from after it must join without a gap or an
    // overlap.
    EXPECT_TRUE(slurp(data / "media" / "video" / "large.mp4") == content);
    EXPECT_FALSE(fs::exists(data / "media" / ".sync"));
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait().code, 0);
}

}  // namespace
}  // namespace hv::launcher::testing
