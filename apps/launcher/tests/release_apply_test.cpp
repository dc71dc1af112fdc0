// hv-launcher at the real server applying and rolling back releases staged from a store, with
// the fake application as each release's build.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "hv/atomic_file.hpp"
#include "hv/json/codec.hpp"
#include "hv/launcher/applier.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/server_program.hpp"
#include "releases.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::ApplyPhase;
using proto::ApplyReport;

constexpr std::string_view password = "apply-test-password";

// With no detail given the field is nullopt, so comparing a whole ApplyReport with this also
// asserts that the launcher sent no reason with the phase.
ApplyReport report(const std::string& v, ApplyPhase phase, std::optional<std::string> detail = std::nullopt) {
    return ApplyReport{version(v), phase, std::move(detail)};
}
proto::AppSlot rel(const std::string& v) { return proto::AppSlot(proto::AppSlotRelease{version(v)}); }

// The helpers have an order. start_server() comes before launch(), whose address() needs the port,
// and approve() before command(), which dereferences kiosk_. A version is packed with release()
// and staged through target() before a test applies it and reads the outcome with judged().
class ReleaseApply : public ::testing::Test {
protected:
    fs::path data() const { return dir_ / "data"; }
    fs::path releases() const { return data() / "releases"; }
    fs::path store() const { return dir_ / "store"; }
    fs::path slot_file() const { return data() / "state" / "app-slot.json"; }

    // Packed into the folder store; the launcher stages it once the channel targets it.
    void release(const std::string& v, const std::string& script = "") {
        // The script "version 1.0" makes the fake application report 1.0 as its own version, which
        // is how judged() tells which build is running. A script such as "exit 1" makes a build
        // that ends by itself.
        pack_app(store(), v, script.empty() ? "version " + v : script);
    }

    // check_secs sets how long a new build is watched: "2" brings a verdict quickly, "3600" keeps
    // the watch open for the whole test. The 100 ms report period lets report_when() see changes
    // soon after they happen.
    Env env(const std::string& check_secs) const {
        return {{"XDG_DATA_HOME", (dir_ / "xdg").string()},
                {"HV_KIOSK_ROOT", (dir_ / "root").string()},
                {"NO_COLOR", "1"},
                {"HV_PIPE_DIR", (dir_ / "pipes").string()},
                {"HV_APPLY_CHECK_SECS", check_secs},
                {"HV_LAUNCHER_REPORT_PERIOD_MS", "100"}};
    }
    // The data folder is the same on every call, so a second launch() acts as a restart that finds
    // the app-slot.json left by the first. The --app binary is the bundled application, the last
    // resort when no release can run.
    std::unique_ptr<Program> launch(const std::string& check_secs) {
        return std::make_unique<Program>(
            launcher_exe,
            std::vector<std::string>{"--data-dir", data().string(), "--app", HV_FAKE_KIOSK_BIN, "--server", address(),
                                     "--releases", store().string()},
            env(check_secs));
    }

    void start_server() {
        fs::create_directories(dir_ / "server");
        server_.emplace(HV_SERVER_BIN, dir_ / "server", password);
        op_.emplace(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
        op_->log_in(std::string(password));
    }
    std::string address() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }

    // The kiosk waiting at the server, approved.
    void approve(Program& p) {
        const auto waiting = hv::testing::read_waiting(p, data());
        kiosk_ = waiting.id();
        ASSERT_TRUE(hv::testing::approve(*op_, waiting));
        // Commands go to a welcomed session: its first report says it is there.
        report_when([](const proto::LauncherReport&) { return true; });
    }

    // The command's output, or "refused: " and the server's message.
    std::string command(proto::DeviceCommand c) {
        // kiosk_ is filled by approve(), so a command sent before that would dereference an empty
        // optional.
        auto r = op_->request(proto::OperatorRequest(proto::OperatorRequestCommand{*kiosk_, std::move(c)}));
        if (auto* ok = hv::testing::ok(r)) {
            auto* done = std::get_if<proto::OperatorResponseCommandDone>(ok);
            return done && done->output ? *done->output : "(no output)";
        }
        return "refused: " + hv::testing::err(r)->message;
    }
    // The phase of the last apply as app-slot.json has it.
    std::string phase_in_file() const {
        // json::encode keeps the quotes of a JSON string, so a caller compares with
        // "\"checking\"". An unreadable file or one without a last apply gives "(none)", which
        // matches neither expected phase.
        auto slots = read_app_slots(slurp(slot_file()));
        return slots && slots->last ? json::encode(slots->last->phase) : "(none)";
    }
    // The kiosk's channel (prod, as none was named) targets `v`, and the launcher has staged it:
    // the stager keeps only what is wanted, staged, current and previous.
    void target(const std::string& v) {
        ASSERT_TRUE(hv::testing::is_done(
            op_->request(proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Prod, version(v)}))));
        // Waiting here keeps a following apply() from reaching the launcher before the release is
        // in its folder.
        report_when([&](const proto::LauncherReport& r) { return r.patch->staged && r.patch->staged->str() == v; });
    }
    std::string apply(const std::string& v) { return command(proto::DeviceCommandApplyRelease{version(v)}); }
    std::string rollback() { return command(proto::DeviceCommandRollbackRelease{}); }

    // The latest report once `ready` holds; the limits only guard against a hang.
    template <class Ready>
    proto::LauncherReport report_when(Ready ready) {
        // Kept outside the loop so that the exception at the end can show the last report seen,
        // which tells what the launcher was doing instead.
        std::optional<proto::LauncherReport> last;
        // 3000 tries with a 10 ms pause give at least 30 s before the test gives up.
        for (int i = 0; i < 3000; ++i) {
            auto r = op_->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
            auto* response = hv::testing::ok(r);
            if (!response) throw std::runtime_error("fleet refused");
            const auto& fleet = std::get<proto::FleetSnapshot>(*response);
            if (!fleet.devices.empty() && fleet.devices[0].report) last = *fleet.devices[0].report->value;
            // patch and app are checked before `ready` is called, so the predicates may
            // dereference both without a check of their own. They still have to check optional
            // parts such as staged and apply.
            if (last && last->patch && last->app && ready(*last)) return *last;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the report never showed what the test waits for: " +
                                 (last ? json::encode(*last) : std::string("no report")));
    }
    // The apply of `v` judged, with the application running as `app`.
    proto::LauncherReport judged(const std::string& v, const std::string& app) {
        // `v` is the version the verdict is about and `app` the one running afterwards; they
        // differ after a rollback, as in judged("2.0", "1.0"). Waiting for Running as well passes
        // over reports in which the verdict is in but the application is still being restarted.
        return report_when([&](const proto::LauncherReport& r) {
            return r.patch->apply && r.patch->apply->version.str() == v &&
                   r.patch->apply->phase != ApplyPhase::Checking && r.app->state == proto::AppState::Running &&
                   r.app->version == app;
        });
    }

    // Declared first and so destroyed last: the client and the server are gone before the folder
    // they worked in.
    TempDir dir_;
    std::optional<hv::testing::ServerProgram> server_;
    std::optional<hv::testing::OperatorClient> op_;
    std::optional<proto::KioskId> kiosk_;
};

TEST_F(ReleaseApply, AHealthyBuildIsKeptAndOneThatEndsIsRolledBack) {
    release("1.0");
    release("2.0", "exit 1");
    release("3.0", "exit 1");
    release("4.0");
    start_server();
    auto p = launch("2");
    approve(*p);

    target("1.0");
    // The answer comes when the watch begins and says nothing of its result, so the verdict has to
    // be read from a later report.
    EXPECT_EQ(apply("1.0"), "1.0 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다");
    auto kept = judged("1.0", "1.0");
    EXPECT_EQ(kept.patch->apply, report("1.0", ApplyPhase::Applied));
    EXPECT_EQ(kept.patch->current, rel("1.0"));
    // Compared as exact text, so key order, indentation, the null detail and the missing final
    // newline all count. The previous slot is the bundled application because that ran before this
    // first apply.
    EXPECT_EQ(slurp(slot_file()), R"({
  "current": {
    "kind": "release",
    "version": "1.0"
  },
  "previous": {
    "kind": "bundled"
  },
  "last": {
    "version": "1.0",
    "phase": "applied",
    "detail": null
  }
})");

    // A build that ends: back to the release before it.
    target("2.0");
    EXPECT_EQ(apply("2.0"), "2.0 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다");
    auto back = judged("2.0", "1.0");
    EXPECT_EQ(back.patch->apply, report("2.0", ApplyPhase::RolledBack, "앱이 스스로 끝났다(exit code: 1)"));
    EXPECT_EQ(back.patch->current, rel("1.0"));
    // Going back uses up the previous slot: 1.0 is current again and nothing is recorded behind
    // it.
    EXPECT_EQ(back.patch->previous, std::nullopt);

    // The operator's rollback, with a previous release and without one.
    target("4.0");
    EXPECT_EQ(apply("4.0"), "4.0 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다");
    judged("4.0", "4.0");
    EXPECT_EQ(rollback(), "1.0 로 되돌립니다.");
    // The report already held a settled phase for 4.0 before the rollback, so it is the running
    // version changing to 1.0 that shows the order was carried out.
    auto ordered = judged("4.0", "1.0");
    EXPECT_EQ(ordered.patch->apply, report("4.0", ApplyPhase::RolledBack, "운영자가 되돌렸다"));
    // The first rollback took the one previous release, so a second has nowhere to go and is
    // refused.
    EXPECT_EQ(rollback(), "refused: 기기가 명령을 해내지 못했습니다: 되돌릴 이전 버전이 없다");

    // The release before is damaged meanwhile: the bundled application, both reasons told.
    target("3.0");
    // 1.0 is running now and becomes the previous release once 3.0 is applied. The added line
    // makes its file differ from what was signed, which comes to light when 3.0 ends and the
    // launcher turns back to 1.0. The temporary stream closes at the end of the statement, so the
    // change is on disk before the apply.
    std::ofstream(releases() / "app" / "1.0" / "files" / "fake-kiosk.txt", std::ios::app) << "changed\n";
    EXPECT_EQ(apply("3.0"), "3.0 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다");
    // The bundled application runs without a release's script and reports 1.0.0-fake.
    auto bundled = judged("3.0", "1.0.0-fake");
    ASSERT_TRUE(bundled.patch->apply && bundled.patch->apply->detail);
    // Only the beginning is compared, since the text after the colon is the detail of the failed
    // check.
    EXPECT_TRUE(bundled.patch->apply->detail->starts_with(
        "앱이 스스로 끝났다(exit code: 1). 이전 버전 1.0 이 온전하지 않아 내장 앱으로 돌아갔다: "))
        << *bundled.patch->apply->detail;
    EXPECT_EQ(bundled.patch->current, proto::AppSlot(proto::AppSlotBundled{}));

    p->signal(SIGTERM);
    const auto o = p->wait();
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("ERROR hv_launcher::applier: 이전 버전도 온전하지 않다. 내장 앱으로 돌아간다 earlier=1.0"),
              std::string::npos)
        << o.out;
}

TEST_F(ReleaseApply, AWatchCutShortByAKillIsWatchedAgainAtTheNextStart) {
    release("1.0");
    release("2.0");
    start_server();
    // An hour's watch cannot end during the test, so the kill is sure to fall inside it.
    auto p = launch("3600");
    approve(*p);
    target("1.0");
    EXPECT_EQ(apply("1.0"), "1.0 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다");
    // judged() passes over the Checking phase, so the wait for it is written out here.
    report_when([](const proto::LauncherReport& r) {
        return r.patch->apply == report("1.0", ApplyPhase::Checking) && r.app->version == "1.0";
    });
    const std::string refused =
        "refused: 기기가 명령을 해내지 못했습니다: 1.0 을 적용하고 지켜보는 중이다. 판정이 난 뒤에 다시 시킨다";
    // 2.0 is packed but was never targeted; the refusal still names the running watch of 1.0 as
    // its reason.
    EXPECT_EQ(apply("2.0"), refused);
    EXPECT_EQ(rollback(), refused);
    // SIGKILL cannot be caught, so the launcher gets no chance to save anything on the way out.
    // The "checking" found in the file must have been written while the watch was running.
    p->signal(SIGKILL);
    p->wait();
    EXPECT_EQ(phase_in_file(), "\"checking\"");

    // The same data folder with a two-second watch: the restarted launcher finds the unfinished
    // apply, starts 1.0 again and reaches a verdict this time.
    auto again = launch("2");
    again->read_until(
        "WARN hv_launcher::applier: 지켜보는 도중에 런처가 꺼졌었다. 새 버전을 다시 띄워 처음부터 지켜본다 version=1.0");
    again->read_until("INFO hv_launcher::applier: 새 버전이 제대로 떴다. 적용을 마쳤다 version=1.0");
    judged("1.0", "1.0");  // published once the file is written
    EXPECT_EQ(phase_in_file(), "\"applied\"");
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait().code, 0);
}

}  // namespace
}  // namespace hv::launcher::testing
