// hv-launcher at the real server with the report period it ships with: what a duty changes
// reaches the fleet, as hvk shows it, without waiting for the next periodic report.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "fleet_support.hpp"
#include "hv/atomic_file.hpp"
#include "hv/release/pack.hpp"
#include "releases.hpp"

namespace hv::launcher::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::ApplyPhase;

constexpr std::string_view password = "at-once-test-password";
// Well inside the 30 s period, so only a report asked for by the change can show it in time.
constexpr auto at_once = 2s;

// SetUp() has the server running before each test body, which then starts and approves its own
// launcher. The tests mostly wait for the log line that marks a change and then give the fleet
// view `at_once` to show it, so the time the change itself takes is not counted.
class ReportsAtOnce : public AtTheFleet {
protected:
    fs::path store() const { return dir_ / "store"; }

    void SetUp() override { start_server(password); }
    // Hides the base's approve() and fixes its second argument, so the tests pass just the
    // program.
    void approve(Program& p) { AtTheFleet::approve(p, 10s); }
    void set_target(const std::string& v) {
        // This waits for the server's answer and not for staging, so a test that goes on to apply
        // the version first waits for `staged` itself.
        ASSERT_TRUE(hv::testing::is_done(
            op_->request(proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Prod, version(v)}))));
    }
    void command(proto::DeviceCommand c) {
        auto r = op_->request(proto::OperatorRequest(proto::OperatorRequestCommand{*kiosk_, std::move(c)}));
        ASSERT_TRUE(hv::testing::ok(r)) << json::encode(r);
    }
    // Both values are captured by copy because the returned function outlives this call. patch and
    // apply are tested before use, since a report may come without them.
    static std::function<bool(const proto::LauncherReport&)> apply_is(std::string v, ApplyPhase phase) {
        return [v, phase](const proto::LauncherReport& r) {
            return r.patch && r.patch->apply && r.patch->apply->version.str() == v && r.patch->apply->phase == phase;
        };
    }
};

TEST_F(ReportsAtOnce, ACrashLoopShowsInHvkStatusAtOnce) {
    // No release is involved: the script reaches the bundled application through the environment,
    // and it ends with code 1 at every start.
    auto p = launch({"--app", HV_FAKE_KIOSK_BIN}, {{"HV_FAKE_KIOSK", "exit 1"}});
    approve(*p);
    // The line is logged when the application has ended five times within five minutes. Reading up
    // to it first keeps the time of those restarts out of the two seconds allowed below.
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
    // Staging has work of its own to do, so it gets 10 s, which is still less than the 30 s report
    // period.
    ASSERT_TRUE(shown_within(10s, [](const proto::LauncherReport& r) {
        return r.patch && r.patch->staged && r.patch->staged->str() == "1.0";
    })) << last_;
    command(proto::DeviceCommandApplyRelease{version("1.0")});
    // Checking lasts as long as the watch, two seconds here, so the look at the fleet begins right
    // after the command without waiting for a log line.
    EXPECT_TRUE(shown_within(at_once, apply_is("1.0", ApplyPhase::Checking))) << last_;
    p->read_until("INFO hv_launcher::applier: 새 버전이 제대로 떴다. 적용을 마쳤다 version=1.0");
    EXPECT_TRUE(shown_within(at_once, apply_is("1.0", ApplyPhase::Applied))) << last_;

    set_target("2.0");
    ASSERT_TRUE(shown_within(10s, [](const proto::LauncherReport& r) {
        return r.patch && r.patch->staged && r.patch->staged->str() == "2.0";
    })) << last_;
    command(proto::DeviceCommandApplyRelease{version("2.0")});
    // 2.0 exits with code 1, so its watch ends in a rollback to 1.0. The report goes on naming
    // 2.0, the version that was judged, now as RolledBack.
    p->read_until("ERROR hv_launcher::applier: 새 버전이 제대로 뜨지 않았다. 이전 버전으로 되돌린다 version=2.0");
    EXPECT_TRUE(shown_within(at_once, apply_is("2.0", ApplyPhase::RolledBack))) << last_;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().code, 0);
}

TEST_F(ReportsAtOnce, AFinishedMediaSyncShowsInHvkStatusAtOnce) {
    const auto key = *release::signing_key_from_text(release::test::dev_seed_hex);
    // The media release is signed with the development key, and a build that trusts another key
    // would not accept it. The test is then skipped before a launcher is started.
    if (!release::is_trusted_signer(key)) GTEST_SKIP() << "built with another release-signing key";
    const fs::path src = dir_ / "media-src";
    fs::create_directories(src / "music");
    std::ofstream(src / "music" / "catalog.json") << "{\"tracks\":[\"a\"]}";
    std::ofstream(src / "music" / "a.mp3") << std::string(100'000, 'a');
    ASSERT_TRUE(release::pack_media(store(), src, *proto::release_version_from_str("m1"), 0, key));
    // Without an application the predicate below looks at the media part of the report alone.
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
