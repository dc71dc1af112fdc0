// hv-launcher staging the releases an operator targets on the real server, from a store folder
// and from an http store on loopback, with releases packed at test time by hv-release-dev.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "hv/proto/operator.hpp"
#include "hv/release/folders.hpp"
#include "hv/testing/gate.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/store_server.hpp"
#include "release_support.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;
using hv::testing::StoreServer;
using namespace std::chrono_literals;

constexpr std::string_view password = "staging-test-password";
constexpr const char* fetched_text = "새 버전을 받아 두었다. 운영자가 적용을 시키면 바뀐다";
constexpr const char* intact_text =
    "새 버전은 전에 받아 둔 것이 온전하다. 다시 받지 않는다. 운영자가 적용을 시키면 바뀐다";

std::string last_line(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

class Staging : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "server");
        server_ = std::make_unique<hv::testing::ServerProgram>(HV_SERVER_BIN, dir_ / "server", password);
        release_support::write_file(key_file(), std::string(release_support::dev_seed_hex) + "\n");
    }

    fs::path data() const { return dir_ / "data"; }
    fs::path store() const { return dir_ / "store"; }
    fs::path key_file() const { return dir_ / "release.key"; }
    fs::path app_releases() const { return data() / "releases" / "app"; }

    // `files` files of `size` bytes each, packed by the packing tool's stand-in.
    void pack(const std::string& version, int files = 3, std::size_t size = 10'000) {
        const fs::path src = dir_ / "src" / version;
        release_support::write_file(src / "hv-kiosk.exe", "program " + version);
        for (int i = 0; i < files; ++i)
            release_support::write_file(src / "data" / fmt::format("part-{}.bin", i), std::string(size, 'a' + i % 26));
        auto o = hv::testing::run(HV_RELEASE_DEV_BIN,
                                  {"pack", "--store", store().string(), "--app", src.string(), "--version", version},
                                  {{"HV_RELEASE_KEY_FILE", key_file().string()}});
        ASSERT_EQ(o.code, 0) << o.err;
    }

    std::unique_ptr<Program> start(const std::string& releases) {
        return std::make_unique<Program>(
            launcher_exe,
            std::vector<std::string>{"--data-dir", data().string(), "--no-app", "--server",
                                     "ws://127.0.0.1:" + std::to_string(server_->port()), "--releases", releases},
            Env{{"XDG_DATA_HOME", (dir_ / "xdg").string()},
                {"HV_KIOSK_ROOT", (dir_ / "root").string()},
                {"NO_COLOR", "1"}});
    }

    hv::testing::OperatorClient& op() {
        if (!op_) {
            op_ = std::make_unique<hv::testing::OperatorClient>(
                boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
            op_->log_in(std::string(password));
        }
        return *op_;
    }

    proto::FleetSnapshot fleet() {
        auto r = op().request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
        auto* response = hv::testing::ok(r);
        if (!response) throw std::runtime_error("fleet refused");
        return std::get<proto::FleetSnapshot>(*response);
    }

    void approve(Program& p) { hv::testing::approve_launcher(p, data(), op()); }

    // A kiosk approved without a channel named is in prod.
    void target(const std::string& version) {
        ASSERT_TRUE(hv::testing::is_done(op().request(proto::OperatorRequest(
            proto::OperatorRequestSetTarget{proto::Channel::Prod, release_support::version(version)}))));
    }

    // The patch the fleet last heard of once `done` holds for it; the limit only guards a hang.
    proto::PatchReport patch_when(const std::function<bool(const proto::PatchReport&)>& done) {
        proto::PatchReport last;
        for (int i = 0; i < 3000; ++i) {
            auto now = fleet();
            if (!now.devices.empty() && now.devices[0].report && now.devices[0].report->value->patch) {
                last = *now.devices[0].report->value->patch;
                if (done(last)) return last;
            }
            std::this_thread::sleep_for(10ms);
        }
        return last;
    }

    static std::optional<std::string> read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    hv::testing::TempDir tmp_;
    fs::path dir_ = tmp_.path();
    std::unique_ptr<hv::testing::ServerProgram> server_;
    std::unique_ptr<hv::testing::OperatorClient> op_;
};

class StagingFrom : public Staging, public ::testing::WithParamInterface<bool> {};

TEST_P(StagingFrom, TheTargetIsStagedReportedFetchedOnceAndFoundIntactAfterARestart) {
    const bool http = GetParam();
    pack("1.0");
    pack("1.1");
    std::unique_ptr<StoreServer> store_server;
    std::string releases = store().string();
    if (http) {
        store_server = std::make_unique<StoreServer>(store());
        releases = store_server->url("/");
    }
    auto p = start(releases);
    approve(*p);
    target("1.0");

    const std::string first = p->read_until(fetched_text);
    const std::string line = last_line(first);
    EXPECT_NE(line.find(" INFO hv_launcher::stager: "), std::string::npos) << line;
    EXPECT_NE(line.find("version=1.0"), std::string::npos) << line;
    EXPECT_NE(line.find("files=4 bytes=30011"), std::string::npos) << line;
    EXPECT_NE(line.find("from=" + releases), std::string::npos) << line;
    auto patch = patch_when([](const proto::PatchReport& r) { return r.staged.has_value(); });
    EXPECT_EQ(patch.target, release_support::version("1.0"));
    EXPECT_EQ(patch.staged, release_support::version("1.0"));
    EXPECT_FALSE(patch.problem);
    EXPECT_TRUE(release::verify_release_dir(app_releases() / "1.0", release_support::dev_key().public_key, "app",
                                            release_support::version("1.0")));

    // The same target again fetches nothing; the next one shows it was heard.
    const std::size_t served = store_server ? store_server->requests().size() : 0;
    target("1.0");
    target("1.1");
    const std::string between = p->read_until("version=1.1", first.size()).substr(first.size());
    EXPECT_EQ(between.find("version=1.0"), std::string::npos) << between;
    // Logged as a full fetch is, whatever came from the staged copy.
    EXPECT_NE(last_line(between).find("version=1.1 from=" + releases + " files=4 bytes=30011"), std::string::npos)
        << between;
    if (store_server) {
        // 1.1: the manifest and its program; the three data files are those 1.0 holds.
        EXPECT_EQ(store_server->requests().size(), served + 2);
    }
    patch_when([](const proto::PatchReport& r) { return r.staged == release_support::version("1.1"); });

    p->signal(SIGINT);
    EXPECT_EQ(p->wait().code, 0);
    if (store_server) store_server->clear_requests();
    auto again = start(releases);
    const std::string restarted = last_line(again->read_until(intact_text));
    EXPECT_NE(restarted.find("version=1.1"), std::string::npos) << restarted;
    if (store_server) {
        EXPECT_TRUE(store_server->requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Store, StagingFrom, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http" : "Folder"; });

TEST_F(Staging, AKillDuringADownloadLeavesNoReleaseAndTheNextStartStagesItAgain) {
    pack("2.0", 4, 1'000'000);
    StoreServer store_server(store());
    hv::testing::Gate hold;
    StoreServer::Switches held;
    held.before_piece = [&](std::uint64_t, std::size_t) { hold.pass(); };
    store_server.set(held);
    hold.arm(1);  // past the manifest

    auto p = start(store_server.url());
    approve(*p);
    target("2.0");
    ASSERT_TRUE(hold.wait_held());
    EXPECT_TRUE(fs::exists(app_releases() / ".partial-2.0"));
    EXPECT_FALSE(fs::exists(app_releases() / "2.0"));
    p->signal(SIGKILL);
    EXPECT_EQ(p->wait().code, 128 + SIGKILL);
    hold.release();
    EXPECT_FALSE(fs::exists(app_releases() / "2.0"));

    // A half copy under the release's own name is no release either.
    fs::copy(app_releases() / ".partial-2.0", app_releases() / "2.0", fs::copy_options::recursive);

    auto again = start(store_server.url());
    const std::string line = last_line(again->read_until(fetched_text));
    EXPECT_NE(line.find("version=2.0"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(app_releases() / ".partial-2.0"));
    EXPECT_TRUE(release::verify_release_dir(app_releases() / "2.0", release_support::dev_key().public_key, "app",
                                            release_support::version("2.0")));
}

}  // namespace
}  // namespace hv::launcher::testing
