// The stager against stores on disk and on loopback: what it stages, how it retries on the
// hand-moved clock, and when a fetch under way is stopped.
#include "hv/launcher/stager.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "hv/launcher/runtime.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/gate.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/store_server.hpp"
#include "hv/testing/temp_dir.hpp"
#include "release_support.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;
using hv::testing::LogCapture;
using hv::testing::ManualSteadyClock;
using hv::testing::StoreServer;
using hv::testing::TempDir;
using release_support::version;
using namespace std::chrono_literals;

constexpr const char* fetched_text = "새 버전을 받아 두었다. 운영자가 적용을 시키면 바뀐다";
constexpr const char* intact_text =
    "새 버전은 전에 받아 둔 것이 온전하다. 다시 받지 않는다. 운영자가 적용을 시키면 바뀐다";
constexpr const char* failed_text = "새 버전을 받아 두지 못했다";
constexpr const char* stopped_text = "목표가 바뀌어 받던 것을 그만두었다";

// A store folder with releases packed at test time.
struct Store {
    TempDir dir;
    fs::path store() const { return dir.path() / "store"; }
    fs::path releases() const { return dir.path() / "releases"; }
    void pack(std::string_view v, std::size_t size = 1000) {
        const fs::path src = dir.path() / "src" / std::string(v);
        release_support::write_tree(
            src, {{"hv-kiosk.exe", "program " + std::string(v)}, {"data/big.bin", std::string(size, 'q')}});
        ASSERT_TRUE(release::pack_release(store(), "app", src, version(v), 0, release_support::dev_key()));
    }
};

struct Stagers {
    Runtime runtime{2};
    ManualSteadyClock clock;
    std::shared_ptr<ReleaseStoreSetting> setting;
    std::optional<StagerHandle> handle;

    Stagers(const Store& s, StoreChoice store, bool keyed = true, std::optional<StagerApplier> applier = {}) {
        setting = make_store_setting(std::move(store));
        StagerSettings settings;
        settings.clock = &clock;
        settings.fetch.clock = &clock;
        std::optional<release::ReleaseKey> key;
        if (keyed) {
            key.emplace();
            std::copy(release_support::dev_key().public_key.begin(), release_support::dev_key().public_key.end(),
                      key->begin());
        }
        handle = spawn_stager(runtime.io().get_executor(), setting, s.releases(), key, std::move(applier), settings);
    }
    ~Stagers() {
        handle.reset();
        runtime.shutdown();
    }
    void target(std::optional<std::string_view> app) {
        proto::ChannelTarget t;
        if (app) t.app = version(*app);
        set_channel_target(*handle, t);
    }
};

TEST(Stager, StagesTheTargetFromAFolderStoreAndPublishesIt) {
    Store s;
    s.pack("1.0");
    LogCapture logs;
    Stagers st(s, FolderStore{s.store()});
    st.target("1.0");
    logs.wait_for(fetched_text);
    const auto line = logs.matching(fetched_text).at(0);
    EXPECT_NE(line.find("version=1.0"), std::string::npos) << line;
    EXPECT_NE(line.find("files=2"), std::string::npos) << line;
    EXPECT_NE(line.find("bytes=1011"), std::string::npos) << line;
    EXPECT_TRUE(release::verify_release_dir(s.releases() / "app/1.0", release_support::dev_key().public_key, "app",
                                            version("1.0")));
    // The status follows once the attempt is over.
    auto status = st.handle->status;
    for (;;) {
        auto now = status.latest();
        if (now.staged) {
            EXPECT_EQ(now.target, version("1.0"));
            EXPECT_EQ(now.staged, version("1.0"));
            EXPECT_FALSE(now.problem);
            break;
        }
        st.runtime.block_on([](auto& r) -> boost::asio::awaitable<void> { co_await r.async_changed(); }(status));
    }
}

TEST(Stager, TheSameTargetAgainFetchesNothingAndACopyOnDiskIsIntact) {
    Store s;
    s.pack("1.0");
    StoreServer server(s.store());
    {
        LogCapture logs;
        Stagers st(s, HttpStore{server.url()});
        st.target("1.0");
        logs.wait_for(fetched_text);
        const auto served = server.requests().size();
        EXPECT_EQ(served, 3u);  // the manifest and two files
        st.target("1.0");
        st.target(std::nullopt);
        st.target("1.0");
        // A later target proves the ones before were read.
        s.pack("1.1");
        st.target("1.1");
        logs.wait_for("version=1.1");
        EXPECT_EQ(logs.count(fetched_text), 2u);
    }
    // A new run finds the copy whole.
    LogCapture logs;
    server.clear_requests();
    Stagers st(s, HttpStore{server.url()});
    st.target("1.1");
    logs.wait_for(intact_text);
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST(Stager, ATamperedFileIsRetriedAfterOneTwoAndFourMinutesAndAStoreChangeStartsAgain) {
    Store s;
    s.pack("1.0");
    {
        // Same size, other bytes: only the digest tells.
        std::fstream f(s.store() / "app/1.0/files/data/big.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f.put('X');
    }
    LogCapture logs;
    Stagers st(s, FolderStore{s.store()});
    st.target("1.0");
    auto at = ManualSteadyClock::start;
    const std::pair<int, int> schedule[] = {{1, 60}, {2, 120}, {3, 240}};
    for (const auto& [times, secs] : schedule) {
        logs.wait_for(failed_text, static_cast<std::size_t>(times));
        const auto line = logs.matching(failed_text).back();
        EXPECT_NE(line.find(fmt::format("times={}", times)), std::string::npos) << line;
        EXPECT_NE(line.find(fmt::format("retry_in_secs={}", secs)), std::string::npos) << line;
        EXPECT_NE(line.find("data/big.bin"), std::string::npos) << line;
        at += std::chrono::seconds(secs);
        st.clock.wait_for_sleeper(at);
        if (times < 3) st.clock.advance(std::chrono::seconds(secs));
    }
    // The third wait is cut short by a new store; its failure counts from 1.
    st.setting->sender.set(FolderStore{s.store()});
    logs.wait_for(failed_text, 4);
    const auto line = logs.matching(failed_text).back();
    EXPECT_NE(line.find("times=1 "), std::string::npos) << line;
    EXPECT_NE(line.find("retry_in_secs=60"), std::string::npos) << line;
    // The status follows the failure's line.
    auto watch = st.handle->status;
    auto status = watch.latest();
    while (!status.problem) {
        st.runtime.block_on([](auto& r) -> boost::asio::awaitable<void> { co_await r.async_changed(); }(watch));
        status = watch.latest();
    }
    EXPECT_EQ(status.target, version("1.0"));
    EXPECT_FALSE(status.staged);
    EXPECT_NE(status.problem->find("data/big.bin"), std::string::npos) << *status.problem;
}

TEST(Stager, WithoutATrustedKeyEveryAttemptFailsWithTheKeyText) {
    Store s;
    s.pack("1.0");
    LogCapture logs;
    Stagers st(s, FolderStore{s.store()}, false);
    st.target("1.0");
    logs.wait_for(failed_text);
    EXPECT_NE(
        logs.matching(failed_text).at(0).find("이 런처에는 믿는 서명 열쇠가 없다. 어떤 릴리스도 받아들이지 않는다"),
        std::string::npos);
    st.clock.wait_for_sleeper(ManualSteadyClock::start + 60s);
    st.clock.advance(60s);
    logs.wait_for(failed_text, 2);
    EXPECT_NE(logs.matching(failed_text).at(1).find("times=2"), std::string::npos);
}

TEST(Stager, NoStoreFailsWithItsReason) {
    Store s;
    LogCapture logs;
    Stagers st(s, std::unexpected(std::string("이 런처에는 릴리스 보관소가 정해져 있지 않다(--releases)")));
    st.target("1.0");
    logs.wait_for(failed_text);
    EXPECT_NE(logs.matching(failed_text).at(0).find("이 런처에는 릴리스 보관소가 정해져 있지 않다(--releases)"),
              std::string::npos);
}

TEST(Stager, ATargetChangeStopsTheFetchButTheSameTargetDoesNot) {
    Store s;
    s.pack("1.0", 200'000);
    s.pack("2.0", 200'000);
    s.pack("3.0", 200'000);
    StoreServer server(s.store());
    hv::testing::Gate hold;
    StoreServer::Switches held;
    held.before_piece = [&](std::uint64_t, std::size_t) { hold.pass(); };
    server.set(held);
    LogCapture logs;
    Stagers st(s, HttpStore{server.url()});

    hold.arm();
    st.target("1.0");
    ASSERT_TRUE(hold.wait_held());
    st.target("1.0");  // the same again: the fetch goes on
    hold.release();
    logs.wait_for(fetched_text);
    EXPECT_FALSE(logs.contains(stopped_text));

    hold.arm();
    st.target("2.0");
    ASSERT_TRUE(hold.wait_held());
    st.target("3.0");
    logs.wait_for(stopped_text);
    EXPECT_NE(logs.matching(stopped_text).at(0).find("version=2.0"), std::string::npos);
    logs.wait_for("version=3.0");
    EXPECT_EQ(logs.matching(fetched_text).back().find("version=3.0") != std::string::npos, true);
    EXPECT_FALSE(fs::exists(s.releases() / "app/2.0"));
    EXPECT_FALSE(fs::exists(s.releases() / "app/.partial-2.0"));
    EXPECT_FALSE(logs.contains(failed_text));
    hold.release();
}

// The files a request asked for, by the store's listed paths, and their bytes on the store's disk.
std::uint64_t served_bytes(const StoreServer& server, const fs::path& store) {
    std::uint64_t bytes = 0;
    for (const auto& r : server.requests()) bytes += fs::file_size(store / r.target.substr(1));
    return bytes;
}

TEST(StagerReuse, ASecondReleaseFetchesOnlyTheManifestAndWhatTheStagedOneLacks) {
    Store s;
    s.pack("1.0", 300'000);
    s.pack("1.1", 300'000);  // data/big.bin as in 1.0, another program
    StoreServer server(s.store());
    LogCapture logs;
    Stagers st(s, HttpStore{server.url()});
    st.target("1.0");
    logs.wait_for(fetched_text);
    server.clear_requests();
    st.target("1.1");
    logs.wait_for("version=1.1");
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/app/1.1/manifest.json", "/app/1.1/files/hv-kiosk.exe"}));
    EXPECT_EQ(served_bytes(server, s.store()),
              fs::file_size(s.store() / "app/1.1/manifest.json") + std::string("program 1.1").size());
    // Logged as a full fetch logs it: every listed file and byte.
    const auto line = logs.matching(fetched_text).back();
    EXPECT_NE(line.find("files=2"), std::string::npos) << line;
    EXPECT_NE(line.find("bytes=300011"), std::string::npos) << line;
    EXPECT_TRUE(release::verify_release_dir(s.releases() / "app/1.1", release_support::dev_key().public_key, "app",
                                            version("1.1")));
}

TEST(StagerReuse, AStagedFileChangedOnDiskIsFetchedAndNeverPlaced) {
    Store s;
    s.pack("1.0", 300'000);
    s.pack("1.1", 300'000);
    StoreServer server(s.store());
    LogCapture logs;
    Stagers st(s, HttpStore{server.url()});
    st.target("1.0");
    logs.wait_for(fetched_text);
    {
        // Same size, other bytes: only the digest tells.
        std::fstream f(s.releases() / "app/1.0/files/data/big.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f.put('X');
    }
    server.clear_requests();
    st.target("1.1");
    logs.wait_for("version=1.1");
    EXPECT_FALSE(logs.contains(failed_text));
    EXPECT_EQ(server.requests().size(), 3u);  // the manifest and both files
    EXPECT_TRUE(release::verify_release_dir(s.releases() / "app/1.1", release_support::dev_key().public_key, "app",
                                            version("1.1")));
}

TEST(StagerReuse, TheReleaseInForceIsReusedAfterARestart) {
    Store s;
    s.pack("1.0", 300'000);
    s.pack("1.1", 300'000);
    {
        // Placed by an earlier run and applied since; this run has staged nothing yet.
        LogCapture logs;
        Stagers st(s, FolderStore{s.store()});
        st.target("1.0");
        logs.wait_for(fetched_text);
    }
    StoreServer server(s.store());
    StagerApplier applier;
    applier.current = [] { return std::optional<proto::ReleaseVersion>(version("1.0")); };
    LogCapture logs;
    Stagers st(s, HttpStore{server.url()}, true, applier);
    st.target("1.1");
    logs.wait_for(fetched_text);
    EXPECT_EQ(server.requests().size(), 2u);  // the manifest and the program
    EXPECT_TRUE(release::verify_release_dir(s.releases() / "app/1.1", release_support::dev_key().public_key, "app",
                                            version("1.1")));
}

TEST(RetryDelay, DoublesFromTheBaseUpToSixHours) {
    const std::int64_t want[] = {60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 21600, 21600};
    for (std::uint32_t t = 1; t <= 11; ++t) EXPECT_EQ(retry_delay(t, 60s, 21600s).count(), want[t - 1]) << t;
    EXPECT_EQ(retry_delay(40, 60s, 21600s).count(), 21600);
    EXPECT_EQ(retry_delay(4'000'000'000u, 60s, 21600s).count(), 21600);
}

}  // namespace
}  // namespace hv::launcher
