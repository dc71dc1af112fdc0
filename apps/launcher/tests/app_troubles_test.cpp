// hv-launcher at the real server with an application that cannot run, and hvk as the operator
// runs it: what the launcher's log and the operator's tools say about the cause.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "fleet_support.hpp"

namespace hv::launcher::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs a launcher against a server that knows two IoT addresses, then compares what the
// launcher's output and hvk say. Where hvk is asked about the kiosk, approval comes first and, for
// values the launcher reports, a wait until the server has them. Each test ends with SIGTERM and
// exit code 0: an application that cannot run does not bring the launcher down.
constexpr std::string_view password = "app-troubles-password";

// Matches do not overlap here: "aa" counts once in "aaa". `what` must not be empty, or the search
// would stay at one position for ever.
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class AppTroubles : public AtTheFleet {
protected:
    void SetUp() override {
        start_server(password, Env{{"HV_IOT_APIS", "dev=https://iot-dev.example,prod=https://iot.example"}});
    }
    void approve(Program& p) { AtTheFleet::approve(p, 60s); }
    // The limit only guards against a hang.
    bool reported(const std::function<bool(const proto::LauncherReport&)>& ready) { return shown_within(60s, ready); }
};

TEST_F(AppTroubles, AMissingAppFileIsAnErrorWithItsPathOnceAndHvkShowsTheCause) {
    // Nothing creates this file, so the path is missing for the whole test.
    const fs::path exe = dir_ / "install" / "hv-kiosk.exe";
    auto p = launch({"--app", exe.string()});
    approve(*p);
    const std::string cause = "키오스크 앱 실행 파일이 없다: " + exe.string();
    // hvk shows what the server has been told, so the cause must have arrived there before hvk is
    // run.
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
    // The line end after the path makes the match cover the whole rest of the line. Exactly one
    // match shows that looking again does not log the error again.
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
    // Cuts from the last supervisor error on, so earlier output does not matter and the line can
    // be compared whole, up to its line end. `last_line=bye` is the last thing the fake
    // application printed.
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
    // Only the wrong text is ruled out here: the report may not have caught up with the choice
    // yet, so either "none" or the new address would be right.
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
