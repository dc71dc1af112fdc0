// The window over its real network thread, against the hv-server program with scripted kiosks:
// what the operator types and clicks reaches the server, and what the server says is drawn. A
// relay in front of the server keeps what the monitor sends; the hv-monitor program itself
// starts on the ticket the window's login left.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "../../tests/support.hpp"
#include "bridge.hpp"
#include "hv/monitor/feed.hpp"
#include "hv/proto/identity.hpp"
#include "hv/testing/kiosk.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/temp_dir.hpp"
#include "window_support.hpp"
#include "x_window.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = hv::proto;
using namespace hv::monitor;
using namespace hv::monitor::window_testing;
using namespace std::chrono_literals;
using hv::testing::KioskClient;
using hv::testing::KioskIdentity;

constexpr const char* password = "correct horse battery";
const std::string label = proto::version_text("hv-monitor", "0.1.0");

struct Up {
    int connection = 0;
    proto::OperatorUp message;
};

std::vector<Up> ups(const hv::monitor::testing::Relay& relay) {
    std::vector<Up> out;
    for (auto& sent : relay.sent())
        if (auto up = proto::decode_operator_up(sent.text)) out.push_back({sent.connection, std::move(*up)});
    return out;
}

template <class T>
std::vector<T> requests_of(const hv::monitor::testing::Relay& relay) {
    std::vector<T> out;
    for (auto& up : ups(relay))
        if (auto* r = std::get_if<proto::OperatorUpRequest>(&up.message))
            if (auto* v = std::get_if<T>(&r->request)) out.push_back(*v);
    return out;
}

class RealServer : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        // The ticket store and its key lie in the test's folder; set before the thread starts.
        ::unsetenv("HV_OPERATOR_DIR");
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        server = std::make_unique<hv::testing::ServerProgram>(HV_SERVER_BIN, db.path(), password, quiet);
        relay = std::make_unique<hv::monitor::testing::Relay>(server->port());
        FeedOptions options;
        options.pause = 200ms;
        bridge().start(relay->url(), spawn_feed(relay->url(), label, options));
    }
    void TearDown() override {
        stop_feed();
        relay.reset();
        server.reset();
        ::unsetenv("XDG_DATA_HOME");
    }

    // The window's network thread ends: its commands queue closes, its events are dropped.
    void stop_feed() {
        bridge().start(CommandSender{});
        EXPECT_TRUE(hv::monitor::testing::wait_feed_thread_gone());
    }

    boost::asio::ip::tcp::endpoint endpoint() const {
        return {boost::asio::ip::make_address("127.0.0.1"), server->port()};
    }
    std::string relay_host() const { return relay->url().substr(std::string("ws://").size()); }
    fs::path store() const { return data.path() / "halvora" / "kiosk" / "operator" / "sessions"; }

    // Types the password into the login form and waits for the main layout.
    void log_in() {
        ASSERT_TRUE(wait_until([&] { return find("login-page") != nullptr; }, "the login form"));
        type(password);
        key(Qt::Key_Return);
        ASSERT_TRUE(wait_until([&] { return text_of("status-text") == "서버 연결됨"; }, "the fleet after the login"))
            << "status: " << text_of("status-text").toStdString()
            << "; login error: " << text_of("login-error").toStdString()
            << "; login page shown: " << (find("login-page") != nullptr)
            << "; requests seen by the relay: " << ups(*relay).size();
    }

    // A kiosk the server lists as waiting.
    std::unique_ptr<KioskClient> waiting(KioskIdentity identity = {}) {
        auto k = std::make_unique<KioskClient>(io, endpoint(), std::move(identity));
        EXPECT_TRUE(std::holds_alternative<proto::DeviceDownPending>(k->handshake()));
        return k;
    }
    // A kiosk approved by a scripted operator and on line.
    std::unique_ptr<KioskClient> approved(hv::testing::OperatorClient& op) {
        auto k = waiting();
        hv::testing::approve_waiting(*k, op);
        return k;
    }

    hv::testing::Env quiet{};
    hv::testing::TempDir db;
    hv::testing::TempDir data;
    std::unique_ptr<hv::testing::ServerProgram> server;
    std::unique_ptr<hv::monitor::testing::Relay> relay;
    boost::asio::io_context io;
};

TEST_F(RealServer, AWrongPasswordShowsTheServersTextAndTheRightOneKeepsTheTicketForHvkAndARestart) {
    ASSERT_TRUE(wait_until([&] { return find("login-page") != nullptr; }, "the login form"));
    EXPECT_NE(find_text("운영자 로그인"), nullptr);
    EXPECT_NE(find_text("서버"), nullptr);
    EXPECT_EQ(text_of("login-server").toStdString(), relay_host());

    type("wrong horse");
    key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return find("login-error") != nullptr; }, "the refusal"));
    EXPECT_EQ(text_of("login-error"), "비밀번호가 틀렸습니다.");
    EXPECT_GT(pixels_like(settle(), find("login-error"), Colour::RED), 20);
    EXPECT_FALSE(fs::exists(store()));

    type(password);
    key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return text_of("status-text") == "서버 연결됨"; }, "the fleet"));
    EXPECT_EQ(find("login-page"), nullptr);
    EXPECT_TRUE(fs::exists(store()));

    // The operator tool finds the window's ticket: no login asked for.
    const hv::testing::Env env{{"XDG_DATA_HOME", data.path().string()}};
    auto status = hv::testing::run(HVK_BIN, {"--server", relay->url(), "status"}, env);
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.err.find("hvk login"), std::string::npos) << status.err;

    // The program started again goes straight in: a hello with the session, then fleets.
    stop_feed();
    const int before = relay->accepts();
    hv::testing::Program monitor(HV_MONITOR_BIN, {}, {{"HV_SERVER", relay->url()}, env[0]});
    auto program_polls = [&] {
        for (auto& up : ups(*relay))
            if (up.connection > before)
                if (auto* r = std::get_if<proto::OperatorUpRequest>(&up.message))
                    if (std::holds_alternative<proto::OperatorRequestFleet>(r->request)) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(program_polls, "the program's first poll"));
    int hellos = 0;
    for (auto& up : ups(*relay)) {
        auto* hello = std::get_if<proto::OperatorUpHello>(&up.message);
        if (up.connection <= before || !hello) continue;
        ++hellos;
        EXPECT_EQ(hello->client, label);
        ASSERT_TRUE(hello->credential.has_value());
        EXPECT_TRUE(std::holds_alternative<proto::CredentialSession>(*hello->credential));
    }
    EXPECT_EQ(hellos, 1);

    // Closed while its network thread waits inside a poll the relay holds back: it ends well.
    relay->hold();
    ASSERT_TRUE(wait_until([&] { return relay->holding(); }, "a poll held back"));
    ASSERT_TRUE(hv::monitor::testing::close_window_of(monitor.pid()));
    auto out = monitor.wait();
    relay->release();
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, label + "\n");
}

// The program, clicked on the screen as a person clicks, sends a device command the kiosk never
// answers; closed then, it ends well. Where to click comes from this process's window over the
// same snapshot: both lay one QML out at one size.
TEST_F(RealServer, ClosedWhileADeviceCommandIsOutTheProgramEndsWithZero) {
    log_in();
    if (HasFatalFailure()) return;
    hv::testing::OperatorClient op(endpoint());
    op.log_in(password);
    auto kiosk = approved(op);
    const std::string id = kiosk->id().str();
    ASSERT_TRUE(wait_until([&] { return find("device-" + id) != nullptr; }, "the kiosk listed"));
    // A snapshot can list the kiosk before it shows it on line, which the page's buttons need.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto& s = bridge().monitor().snapshot;
            if (!s) return false;
            for (const auto& d : s->devices)
                if (d.kiosk_id == kiosk->id() && d.online_since) return true;
            return false;
        },
        "the kiosk on line in a snapshot"));
    const QPoint row = centre(find("device-" + id));
    const HeldSnapshot listed = bridge().monitor().snapshot;

    // The same fleet on a Monitor whose commands go nowhere: the device page and its log button.
    stop_feed();
    auto [commands, kept] = hv::async::push_channel<FeedCommand>();
    bridge().start(std::move(commands));
    bridge().apply(FeedEvent::Fleet{listed});
    click("device-" + id);
    ASSERT_NE(find("fetch-log"), nullptr);
    const QPoint fetch_log = centre(find("fetch-log"));
    EXPECT_TRUE(active("fetch-log"));
    bridge().start(CommandSender{});
    // Out of the way of the program's window, which opens in the same place.
    window()->hide();
    struct ShowAgain {
        QQuickWindow* w;
        ~ShowAgain() {
            w->show();
            w->requestActivate();
            (void)QTest::qWaitForWindowExposed(w);
        }
    } show_again{window()};

    const hv::testing::Env env{{"HV_SERVER", relay->url()}, {"XDG_DATA_HOME", data.path().string()}};
    const int before = relay->accepts();
    hv::testing::Program monitor(HV_MONITOR_BIN, {}, env);
    auto program_asked = [&](auto is_wanted) {
        for (auto& up : ups(*relay))
            if (up.connection > before)
                if (auto* r = std::get_if<proto::OperatorUpRequest>(&up.message))
                    if (is_wanted(r->request)) return true;
        return false;
    };
    auto fleet_polled = [](const proto::OperatorRequest& r) {
        return std::holds_alternative<proto::OperatorRequestFleet>(r);
    };
    auto commanded = [](bool log) {
        return [log](const proto::OperatorRequest& r) {
            auto* c = std::get_if<proto::OperatorRequestCommand>(&r);
            return c && std::holds_alternative<proto::DeviceCommandFetchLog>(c->command) == log;
        };
    };
    std::optional<hv::monitor::testing::ScreenPoint> origin;
    ASSERT_TRUE(wait_until([&] { return (origin = hv::monitor::testing::window_origin_of(monitor.pid())).has_value(); },
                           "the program's window"));
    ASSERT_TRUE(wait_until([&] { return program_asked(fleet_polled); }, "the program's first poll"));

    // A click that reaches the window before the list is drawn finds nothing: it is clicked
    // again, as a person would, until the page it opens asks the kiosk for its media.
    auto click_until = [&](QPoint at, auto is_wanted, const std::string& what) {
        const hv::monitor::testing::ScreenPoint on_screen{origin->x + at.x(), origin->y + at.y()};
        for (int tries = 0; tries < 10; ++tries) {
            if (!hv::monitor::testing::click_on_screen(on_screen))
                return ::testing::AssertionFailure() << "the X server takes no XTEST input";
            const auto until = std::chrono::steady_clock::now() + 3s;
            while (std::chrono::steady_clock::now() < until) {
                if (program_asked(is_wanted)) return ::testing::AssertionSuccess();
                QTest::qWait(20);
            }
        }
        return ::testing::AssertionFailure() << "never: " << what;
    };
    ASSERT_TRUE(click_until(row, commanded(false), "the device page's media request"));
    ASSERT_TRUE(click_until(fetch_log, commanded(true), "the log request"));

    // The kiosk is given both and answers neither: the network thread waits inside the command.
    auto log_reached = [&] {
        // The kiosk's link reads on the test's own loop.
        if (io.stopped()) io.restart();
        io.poll();
        while (kiosk->unread() > 0) {
            auto down = kiosk->next();
            if (auto* c = std::get_if<proto::DeviceDownCommand>(&down))
                if (std::holds_alternative<proto::DeviceCommandFetchLog>(c->command)) return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_until(log_reached, "the log request at the kiosk"));

    ASSERT_TRUE(hv::monitor::testing::close_window_of(monitor.pid()));
    auto out = monitor.wait();
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, label + "\n");
}

TEST_F(RealServer, AFleetOfThreeKiosksIsCountedFilteredOpenedAndDimmedWhileTheServerIsDown) {
    log_in();
    if (HasFatalFailure()) return;
    hv::testing::OperatorClient op(endpoint());
    op.log_in(password);
    auto a = approved(op);
    auto b = approved(op);
    auto c = approved(op);
    c->close();

    ASSERT_TRUE(wait_until([&] { return text_of("counter-0") == "3" && text_of("counter-1") == "2"; },
                           "three kiosks, two on line"));
    EXPECT_EQ(text_of("counter-2"), "1");
    EXPECT_EQ(text_of("전체-count"), "3");
    EXPECT_EQ(text_of("온라인-count"), "2");
    EXPECT_EQ(text_of("오프라인-count"), "1");
    EXPECT_EQ(text_of("기기-count"), "3");
    for (auto* k : {a.get(), b.get(), c.get()}) EXPECT_NE(find("device-" + k->id().str()), nullptr);

    click("오프라인");
    EXPECT_EQ(find("device-" + a->id().str()), nullptr);
    EXPECT_EQ(find("device-" + b->id().str()), nullptr);
    EXPECT_NE(find("device-" + c->id().str()), nullptr);
    click("온라인");
    EXPECT_NE(find("device-" + a->id().str()), nullptr);
    EXPECT_EQ(find("device-" + c->id().str()), nullptr);
    click("전체");

    click("device-" + b->id().str());
    EXPECT_NE(find("device-page"), nullptr);
    EXPECT_EQ(bridge().monitor().device_id, b->id().str());
    click("기기");
    ASSERT_NE(find("fleet-page"), nullptr);

    const unsigned short port = server->port();
    server->program().signal(SIGKILL);
    server->program().wait();
    server.reset();
    ASSERT_TRUE(wait_until([&] { return text_of("status-text") == "서버 연결 끊김"; }, "the lost connection"));
    EXPECT_NE(find("disconnected-banner"), nullptr);
    EXPECT_EQ(find("device-rows")->opacity(), 0.5);
    for (auto* k : {a.get(), b.get(), c.get()}) EXPECT_NE(find("device-" + k->id().str()), nullptr);
    const QImage dimmed = shot("fleet-server-down");
    EXPECT_GT(pixels_like(dimmed, find("disconnected-banner"), Colour::RED), 20);

    server = std::make_unique<hv::testing::ServerProgram>(HV_SERVER_BIN, db.path(), "", quiet, port);
    ASSERT_TRUE(wait_until([&] { return text_of("status-text") == "서버 연결됨"; }, "the server back"));
    EXPECT_EQ(find("disconnected-banner"), nullptr);
    EXPECT_EQ(find("device-rows")->opacity(), 1.0);
    EXPECT_EQ(text_of("counter-0"), "3");
}

TEST_F(RealServer, ApprovingTheSecondOfTwoKeysOfOneIdSendsOneApproveWithItsCode) {
    log_in();
    if (HasFatalFailure()) return;
    const KioskIdentity first;
    const KioskIdentity second = first.with_new_key();
    auto k1 = waiting(first);
    auto k2 = waiting(second);
    const std::string id = first.id().str();
    const std::string code2 = second.code().str();

    ASSERT_TRUE(wait_until([&] { return find("승인 대기-badge") != nullptr; }, "the waiting count"));
    ASSERT_TRUE(
        wait_until([&] { return find("승인 대기-badge")->property("label").toString() == "2"; }, "two waiting"));
    click("승인 대기");
    ASSERT_NE(find("pending-" + id + "-" + first.code().str()), nullptr);
    click("pending-" + id + "-" + code2);
    EXPECT_EQ(text_of("detail-code").toStdString(), code2);
    click("approve");

    ASSERT_TRUE(wait_until([&] { return find("notice-text") != nullptr; }, "the outcome"));
    EXPECT_EQ(text_of("notice-text").toStdString(), id + " 를 승인했습니다.");
    k2->next_as<proto::DeviceDownWelcome>();
    const auto approves = requests_of<proto::OperatorRequestApprove>(*relay);
    ASSERT_EQ(approves.size(), 1u);
    EXPECT_EQ(approves[0].kiosk_id.str(), id);
    EXPECT_EQ(approves[0].fingerprint.str(), code2);

    ASSERT_TRUE(wait_until([&] { return find("pending-" + id + "-" + code2) == nullptr; }, "the card gone"));
    const QImage image = shot("approvals-approved");
    EXPECT_GT(pixels_like(image, find("notice-text"), Colour::GREEN), 20);
    click("기기");
    ASSERT_TRUE(wait_until([&] { return find("device-" + id) != nullptr; }, "the kiosk in the fleet"));
}

}  // namespace
