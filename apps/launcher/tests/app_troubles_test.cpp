// hv-launcher at the real server with an application that cannot run, and hvk as the operator
// runs it: what the launcher's log and the operator's tools say about the cause.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/server_program.hpp"
#include "support.hpp"

namespace hv::launcher::testing {

// What `hvk --json status` prints.
struct FleetOutput {
    std::int64_t at = 0;
    std::vector<proto::DeviceView> devices;
};
HV_RECORD(FleetOutput, "FleetOutput", HV_FIELD(at), HV_FIELD(devices));

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view password = "app-troubles-password";

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class AppTroubles : public ::testing::Test {
protected:
    fs::path data() const { return dir_ / "data"; }

    void SetUp() override {
        fs::create_directories(dir_ / "server");
        server_.emplace(HV_SERVER_BIN, dir_ / "server", password,
                        Env{{"HV_IOT_APIS", "dev=https://iot-dev.example,prod=https://iot.example"}});
        op_.emplace(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
        op_->log_in(std::string(password));
        auto login = hvk({"login", "--stdin"}, std::string(password) + "\n");
        ASSERT_EQ(login.code, 0) << login.err;
    }

    std::string address() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }
    Program::Outcome hvk(std::vector<std::string> args, std::string_view input = "") const {
        args.insert(args.begin(), {"--server", address()});
        return hv::testing::run(
            HVK_BIN, args,
            {{"HV_OPERATOR_DIR", (dir_ / "operator").string()}, {"XDG_DATA_HOME", (dir_ / "operator-data").string()}},
            input);
    }

    // The launcher as the agent starts it, without an IoT address of its own.
    std::unique_ptr<Program> launch(std::vector<std::string> args, Env extra = {}) {
        args.insert(args.begin(), {"--data-dir", data().string(), "--server", address()});
        Env env{{"XDG_DATA_HOME", (dir_ / "xdg").string()},
                {"HV_KIOSK_ROOT", (dir_ / "root").string()},
                {"NO_COLOR", "1"},
                {"HV_PIPE_DIR", (dir_ / "pipes").string()}};
        env.insert(env.end(), extra.begin(), extra.end());
        return std::make_unique<Program>(launcher_exe, args, env);
    }

    // Approved, with its first report at the server.
    void approve(Program& p) {
        const auto waiting = hv::testing::read_waiting(p, data());
        kiosk_ = waiting.id();
        ASSERT_TRUE(hv::testing::approve(*op_, waiting));
        ASSERT_TRUE(reported([](const proto::LauncherReport&) { return true; }));
    }

    // True once `hvk --json status` shows a report of the kiosk for which `ready` holds; the
    // limit only guards against a hang.
    bool reported(const std::function<bool(const proto::LauncherReport&)>& ready) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        do {
            auto out = hvk({"--json", "status"});
            auto status = json::decode<FleetOutput>(out.out);
            EXPECT_TRUE(status) << out.out << out.err;
            if (status)
                for (const auto& d : status->devices)
                    if (d.kiosk_id == *kiosk_ && d.report && ready(*d.report->value)) return true;
            last_ = out.out;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    TempDir dir_;
    std::optional<hv::testing::ServerProgram> server_;
    std::optional<hv::testing::OperatorClient> op_;
    std::optional<proto::KioskId> kiosk_;
    std::string last_;  // hvk's last answer, for a failure's message
};

TEST_F(AppTroubles, AMissingAppFileIsAnErrorWithItsPathOnceAndHvkShowsTheCause) {
    const fs::path exe = dir_ / "install" / "hv-kiosk.exe";
    auto p = launch({"--app", exe.string()});
    approve(*p);
    const std::string cause = "키오스크 앱 실행 파일이 없다: " + exe.string();
    ASSERT_TRUE(reported([&](const proto::LauncherReport& r) {
        return r.app && r.app->state == proto::AppState::NotInstalled && r.app->problem == cause;
    })) << last_;

    const auto status = hvk({"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("없음(" + cause + ")"), std::string::npos) << status.out;
    const auto diagnosis = hvk({"diagnose", kiosk_->str()});
    EXPECT_EQ(diagnosis.code, 0) << diagnosis.err;
    EXPECT_NE(diagnosis.out.find("없음(" + cause + ")"), std::string::npos) << diagnosis.out;

    p->signal(SIGTERM);
    const auto o = p->wait();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(count(o.out,
                    "ERROR hv_launcher::supervisor: 키오스크 앱 실행 파일이 없다. 생길 때까지 30초마다 다시 본다 "
                    "app=" +
                        exe.string() + "\n"),
              1u)
        << o.out;
}

TEST_F(AppTroubles, AnAppEndingAgainAndAgainIsToldWithWhereItsOutputIsAndItsLastLine) {
    auto p = launch({"--app", HV_FAKE_KIOSK_BIN}, {{"HV_FAKE_KIOSK", "exit 1"}});
    const std::string shown = p->read_until("ERROR hv_launcher::supervisor: 앱이 5분 안에 5번 끝났다.");
    const std::string line = shown.substr(shown.rfind("ERROR hv_launcher::supervisor: "));
    EXPECT_EQ(line,
              "ERROR hv_launcher::supervisor: 앱이 5분 안에 5번 끝났다. 다시 띄우기를 멈춘다. 운영자가 앱 재시작을 "
              "시키면 다시 시도한다 app_log=" +
                  (data() / "logs" / "app.log").string() + " last_line=bye\n")
        << shown;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().code, 0);
}

// A launcher without an IoT address reports that it has none: hvk never takes it for a launcher
// that does not report the address, before the choice, right after it, or later.
TEST_F(AppTroubles, ALauncherWithoutAnIotAddressIsNeverShownAsAnOldOne) {
    auto p = launch({"--no-app"});
    approve(*p);
    const std::string old = "이 값을 모르는 옛 런처";
    const std::string none = "없음(앱이 기기 인증을 하지 않습니다)";
    const auto before = hvk({"iot-api", kiosk_->str()});
    EXPECT_EQ(before.code, 0) << before.err;
    EXPECT_NE(before.out.find(none), std::string::npos) << before.out;
    EXPECT_EQ(before.out.find(old), std::string::npos) << before.out;

    const auto chosen = hvk({"iot-api", kiosk_->str(), "dev", "--yes"});
    EXPECT_EQ(chosen.code, 0) << chosen.err;
    EXPECT_EQ(chosen.out.find(old), std::string::npos) << chosen.out;
    const auto right_after = hvk({"iot-api", kiosk_->str()});
    EXPECT_EQ(right_after.out.find(old), std::string::npos) << right_after.out;

    ASSERT_TRUE(reported([](const proto::LauncherReport& r) {
        return r.iot_api == proto::ReportedIotApi(std::in_place, "https://iot-dev.example");
    })) << last_;
    const auto later = hvk({"iot-api", kiosk_->str()});
    EXPECT_NE(later.out.find("https://iot-dev.example\n"), std::string::npos) << later.out;
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().code, 0);
}

}  // namespace
}  // namespace hv::launcher::testing
