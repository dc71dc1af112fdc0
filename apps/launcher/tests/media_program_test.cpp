// The media sync of the real program: targets from the real server, media from a folder store.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hv/atomic_file.hpp"
#include "hv/launcher/media_sync.hpp"
#include "hv/proto/operator.hpp"
#include "hv/release/pack.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/server_program.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view dev_seed_hex = "ed29e12143eefc0cf92b33babcdb6be4eb759be5528f9aa8aebb584ecd8c46e5";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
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
    Program p(launcher_exe,
              {"--data-dir", data.string(), "--no-app", "--server", address, "--releases", store.string()},
              Env{{"XDG_DATA_HOME", (dir / "xdg").string()},
                  {"HV_KIOSK_ROOT", (dir / "root").string()},
                  {"NO_COLOR", "1"},
                  {"HV_LAUNCHER_REPORT_PERIOD_MS", "100"}});
    p.read_until("    확인 코드     ");

    hv::testing::OperatorClient op(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    op.log_in(std::string(password));
    auto fleet = [&op] {
        auto r = op.request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
        auto* response = hv::testing::ok(r);
        if (!response) throw std::runtime_error("fleet refused");
        return std::get<proto::FleetSnapshot>(*response);
    };
    auto waiting = fleet();
    ASSERT_EQ(waiting.pending.size(), 1u);
    ASSERT_TRUE(hv::testing::is_done(op.request(proto::OperatorRequest(
        proto::OperatorRequestApprove{waiting.pending[0].kiosk_id, waiting.pending[0].fingerprint}))));
    p.read_until("승인됐습니다.");

    // The target of the channel the kiosk stands in.
    auto approved = fleet();
    ASSERT_EQ(approved.devices.size(), 1u);
    ASSERT_TRUE(hv::testing::is_done(op.request(proto::OperatorRequest(proto::OperatorRequestSetMediaTarget{
        approved.devices.front().channel, *proto::release_version_from_str("m1")}))));

    // The limit only guards against a hang.
    std::optional<proto::MediaSync> media;
    for (int i = 0; i < 3000; ++i) {
        auto now = fleet();
        if (!now.devices.empty() && now.devices.front().report && now.devices.front().report->value->media)
            media = now.devices.front().report->value->media;
        if (media && media->phase == proto::MediaSyncPhase::Synced) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(media);
    EXPECT_EQ(media->phase, proto::MediaSyncPhase::Synced) << json::encode(*media);
    EXPECT_EQ(media->current, proto::release_version_from_str("m1"));
    EXPECT_TRUE(media->follows_target);
    EXPECT_EQ(media->total_files, 3u);
    EXPECT_EQ(media->done_bytes, media->total_bytes);

    EXPECT_TRUE(slurp(data / "media" / "music" / "a.mp3") == std::string(100'000, 'a'));
    EXPECT_TRUE(slurp(data / "media" / "video" / "b.mp4") == std::string(200'000, 'b'));
    EXPECT_FALSE(fs::exists(data / "media" / ".sync"));
    const std::string saved = slurp(data / "state" / "media.json");
    auto state = read_media_state(saved);
    ASSERT_TRUE(state) << saved;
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

}  // namespace
}  // namespace hv::launcher::testing
