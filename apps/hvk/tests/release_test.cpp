// hvk's release commands against the real server and scripted launchers: the channel targets
// and release rows, setting a target, applying the staged target kiosk by kiosk with a watch
// to each verdict, and rolling one kiosk back. hvk runs as the program.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "hv/server/auth.hpp"
#include "hv/testing/launcher.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/served_db.hpp"
#include "hv/testing/temp_dir.hpp"

namespace {

namespace proto = hv::proto;
using hv::testing::Env;
using hv::testing::KioskIdentity;
using hv::testing::LauncherScript;
using hv::testing::Program;
using hv::testing::ScriptedLauncher;

constexpr const char* password = "correct horse battery";

proto::KioskId id(const char* text) { return proto::kiosk_id_from_str(text).value(); }
proto::ReleaseVersion version(const char* text) { return proto::release_version_from_str(text).value(); }

class Release : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        ASSERT_TRUE(hv::server::set_operator_password(server.state().store, password));
        ops = std::make_unique<hv::testing::OperatorClient>(server.endpoint());
        ops->log_in(password);
    }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.port()); }
    Env env() const {
        return {{"HV_OPERATOR_DIR", operators.path().string()}, {"XDG_DATA_HOME", data.path().string()}};
    }
    Program::Outcome hvk(std::vector<std::string> args, std::string_view input = "") {
        args.insert(args.begin(), {"--server", url()});
        return hv::testing::run(HVK_BIN, args, env(), input);
    }
    void login() {
        auto r = hvk({"login", "--stdin"}, std::string(password) + "\n");
        ASSERT_EQ(r.code, 0) << r.err;
    }

    void request_done(proto::OperatorRequest request) {
        auto r = ops->request(std::move(request));
        ASSERT_TRUE(hv::testing::is_done(r)) << hv::json::encode(r);
    }
    // A kiosk approved by the operator, on `channel`, its first report read by the server.
    std::unique_ptr<ScriptedLauncher> kiosk(const char* kiosk_id, LauncherScript script = {},
                                            proto::Channel channel = proto::Channel::Dev) {
        auto k = std::make_unique<ScriptedLauncher>(server.endpoint(), KioskIdentity(id(kiosk_id)), std::move(script));
        k->wait_pending();
        request_done(proto::OperatorRequestApprove{k->id(), k->identity().code()});
        k->wait_welcomed();
        if (channel != proto::Channel::Prod) request_done(proto::OperatorRequestSetChannel{k->id(), channel});
        return k;
    }
    void set_target(proto::Channel channel, std::optional<proto::ReleaseVersion> app) {
        request_done(proto::OperatorRequestSetTarget{channel, std::move(app)});
    }

    hv::testing::TempDir operators;
    hv::testing::TempDir data;
    hv::testing::TestServer server;
    std::unique_ptr<hv::testing::OperatorClient> ops;
};

TEST_F(Release, ScriptedLauncherStagesItsTargetAndAppliesIt) {
    auto k = kiosk("KSK-7QF2K3M9");
    set_target(proto::Channel::Dev, version("2026.11.09-1"));
    k->wait_patch([](const proto::PatchReport& p) { return p.staged == version("2026.11.09-1"); }, "staged target");

    auto r =
        ops->request(proto::OperatorRequestCommand{k->id(), proto::DeviceCommandApplyRelease{version("2026.11.09-1")}});
    auto* done = hv::testing::ok(r);
    ASSERT_TRUE(done) << hv::json::encode(r);
    k->wait_patch([](const proto::PatchReport& p) { return p.apply && p.apply->phase == proto::ApplyPhase::Applied; },
                  "applied");
    EXPECT_EQ(k->last_report().patch->current, proto::AppSlot(proto::AppSlotRelease{version("2026.11.09-1")}));
    ASSERT_EQ(k->commands().size(), 1u);
}

}  // namespace
