// hv-launcher at the real server with the report period it ships with: what a duty changes
// reaches the fleet, as hvk shows it, without waiting for the next periodic report.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "hv/atomic_file.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/release/pack.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/server_program.hpp"
#include "releases.hpp"
#include "support.hpp"

namespace hv::launcher::testing {

// What `hvk --json status` prints.
struct StatusOutput {
    std::int64_t at = 0;
    std::vector<proto::DeviceView> devices;
};
HV_RECORD(StatusOutput, "StatusOutput", HV_FIELD(at), HV_FIELD(devices));

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::ApplyPhase;

constexpr std::string_view password = "at-once-test-password";
// Well inside the 30 s period, so only a report asked for by the change can show it in time.
constexpr auto at_once = 2s;

class ReportsAtOnce : public ::testing::Test {
protected:
    fs::path data() const { return dir_ / "data"; }
    fs::path store() const { return dir_ / "store"; }

    void SetUp() override {
        fs::create_directories(dir_ / "server");
        server_.emplace(HV_SERVER_BIN, dir_ / "server", password);
        op_.emplace(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
        op_->log_in(std::string(password));
        auto login = hvk({"login", "--stdin"}, std::string(password) + "\n");
        ASSERT_EQ(login.code, 0) << login.err;
    }

    std::string address() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }
    hv::testing::Program::Outcome hvk(std::vector<std::string> args, std::string_view input = "") const {
        args.insert(args.begin(), {"--server", address()});
        return hv::testing::run(
            HVK_BIN, args,
            {{"HV_OPERATOR_DIR", (dir_ / "operator").string()}, {"XDG_DATA_HOME", (dir_ / "operator-data").string()}},
            input);
    }

    // The launcher without a report period of the test's own.
    std::unique_ptr<Program> launch(std::vector<std::string> args, Env extra = {}) {
        args.insert(args.begin(), {"--data-dir", data().string(), "--server", address()});
        Env env{{"XDG_DATA_HOME", (dir_ / "xdg").string()},
                {"HV_KIOSK_ROOT", (dir_ / "root").string()},
                {"NO_COLOR", "1"},
                {"HV_PIPE_DIR", (dir_ / "pipes").string()}};
        env.insert(env.end(), extra.begin(), extra.end());
        return std::make_unique<Program>(launcher_exe, args, env);
    }

    // The kiosk approved and its first report at the server.
    void approve(Program& p) {
        const auto waiting = hv::testing::read_waiting(p, data());
        kiosk_ = waiting.id();
        ASSERT_TRUE(hv::testing::approve(*op_, waiting));
        ASSERT_TRUE(shown_within(10s, [](const proto::LauncherReport&) { return true; }));
    }

    // True once `hvk --json status` shows a report of the kiosk for which `ready` holds, within
    // `limit` from now.
    bool shown_within(std::chrono::milliseconds limit, const std::function<bool(const proto::LauncherReport&)>& ready) {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            auto out = hvk({"--json", "status"});
            EXPECT_EQ(out.code, 0) << out.err;
            auto status = json::decode<StatusOutput>(out.out);
            EXPECT_TRUE(status) << out.out;
            if (status)
                for (const auto& d : status->devices)
                    if (d.kiosk_id == *kiosk_ && d.report && ready(*d.report->value)) return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        last_ = hvk({"--json", "status"}).out;
        return false;
    }
    void set_target(const std::string& v) {
        ASSERT_TRUE(hv::testing::is_done(
            op_->request(proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Prod, version(v)}))));
    }
    void command(proto::DeviceCommand c) {
        auto r = op_->request(proto::OperatorRequest(proto::OperatorRequestCommand{*kiosk_, std::move(c)}));
        ASSERT_TRUE(hv::testing::ok(r)) << json::encode(r);
    }
    static std::function<bool(const proto::LauncherReport&)> apply_is(std::string v, ApplyPhase phase) {
        return [v, phase](const proto::LauncherReport& r) {
            return r.patch && r.patch->apply && r.patch->apply->version.str() == v && r.patch->apply->phase == phase;
        };
    }

    TempDir dir_;
    std::optional<hv::testing::ServerProgram> server_;
    std::optional<hv::testing::OperatorClient> op_;
    std::optional<proto::KioskId> kiosk_;
    std::string last_;  // hvk's last answer, for a failure's message
};

TEST_F(ReportsAtOnce, ACrashLoopShowsInHvkStatusAtOnce) {
    auto p = launch({"--app", HV_FAKE_KIOSK_BIN}, {{"HV_FAKE_KIOSK", "exit 1"}});
    approve(*p);
    p->read_until("ERROR hv_launcher::supervisor: 앱이 5분 안에 5번 끝났다.");
    EXPECT_TRUE(shown_within(at_once, [](const proto::LauncherReport& r) {
        return r.app && r.app->state == proto::AppState::CrashLooping;
    })) << last_;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().code, 0);
}

TEST_F(ReportsAtOnce, AnApplysCheckingItsVerdictAndARollbackShowInHvkStatusAtOnce) {
    pack_app(store(), "1.0", "version 1.0");
    pack_app(store(), "2.0", "exit 1");
    auto p = launch({"--app", HV_FAKE_KIOSK_BIN, "--releases", store().string()}, {{"HV_APPLY_CHECK_SECS", "2"}});
    approve(*p);

    set_target("1.0");
    ASSERT_TRUE(shown_within(10s, [](const proto::LauncherReport& r) {
        return r.patch && r.patch->staged && r.patch->staged->str() == "1.0";
    })) << last_;
    command(proto::DeviceCommandApplyRelease{version("1.0")});
    EXPECT_TRUE(shown_within(at_once, apply_is("1.0", ApplyPhase::Checking))) << last_;
    p->read_until("INFO hv_launcher::applier: 새 버전이 제대로 떴다. 적용을 마쳤다 version=1.0");
    EXPECT_TRUE(shown_within(at_once, apply_is("1.0", ApplyPhase::Applied))) << last_;

    set_target("2.0");
    ASSERT_TRUE(shown_within(10s, [](const proto::LauncherReport& r) {
        return r.patch && r.patch->staged && r.patch->staged->str() == "2.0";
    })) << last_;
    command(proto::DeviceCommandApplyRelease{version("2.0")});
    p->read_until("ERROR hv_launcher::applier: 새 버전이 제대로 뜨지 않았다. 이전 버전으로 되돌린다 version=2.0");
    EXPECT_TRUE(shown_within(at_once, apply_is("2.0", ApplyPhase::RolledBack))) << last_;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().code, 0);
}

TEST_F(ReportsAtOnce, AFinishedMediaSyncShowsInHvkStatusAtOnce) {
    const auto key = *release::signing_key_from_text(release::test::dev_seed_hex);
    if (!release::is_trusted_signer(key)) GTEST_SKIP() << "built with another release-signing key";
    const fs::path src = dir_ / "media-src";
    fs::create_directories(src / "music");
    std::ofstream(src / "music" / "catalog.json") << "{\"tracks\":[\"a\"]}";
    std::ofstream(src / "music" / "a.mp3") << std::string(100'000, 'a');
    ASSERT_TRUE(release::pack_media(store(), src, *proto::release_version_from_str("m1"), 0, key));
    auto p = launch({"--no-app", "--releases", store().string()});
    approve(*p);
    ASSERT_TRUE(hv::testing::is_done(op_->request(proto::OperatorRequest(
        proto::OperatorRequestSetMediaTarget{proto::Channel::Prod, *proto::release_version_from_str("m1")}))));
    p->read_until("INFO hv_launcher::media_sync: 미디어를 맞췄다 version=m1");
    EXPECT_TRUE(shown_within(at_once, [](const proto::LauncherReport& r) {
        return r.media && r.media->phase == proto::MediaSyncPhase::Synced;
    })) << last_;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().code, 0);
}

}  // namespace
}  // namespace hv::launcher::testing
