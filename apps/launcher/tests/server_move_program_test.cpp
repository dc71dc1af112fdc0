// Server moves and IoT endpoints as they happen on a kiosk: real hv-servers on loopback, the
// real launcher, orders signed with the development key, the operator's requests relayed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hv/atomic_file.hpp"
#include "hv/crypto.hpp"
#include "hv/json/codec.hpp"
#include "hv/launcher/identity.hpp"
#include "hv/launcher/link.hpp"
#include "hv/launcher/server_move.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/move_order.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/time.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view password = "move-test-password";
// Compared as a whole with the progress a trial reports, and expected again at the end of the
// reason when such a trial runs out of time.
const std::string pending_text = "새 서버가 이 기기를 모른다. 승인을 기다리고 있다. 새 서버에서 승인하면 옮긴다";

// Moves on by one character after a match, so overlapping ones count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// One fleet server with a logged-in operator.
struct Fleet {
    // The comma expression creates the folder before the server is started in it. `server` is
    // declared before `op` because the client needs the port the server has got.
    Fleet(const fs::path& dir, hv::testing::Env env = {})
        : server((fs::create_directories(dir), HV_SERVER_BIN), dir, password, env),
          op(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port())) {
        op.log_in(std::string(password));
    }
    std::string address() const { return "ws://127.0.0.1:" + std::to_string(server.port()); }

    // Asks once and throws on a refusal, since there is no snapshot to return then.
    proto::FleetSnapshot fleet() {
        auto r = op.request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
        auto* response = hv::testing::ok(r);
        if (!response) throw std::runtime_error("fleet refused");
        return std::get<proto::FleetSnapshot>(*response);
    }
    // The limit only guards against a hang.
    template <class Pred>
    std::optional<proto::FleetSnapshot> fleet_when(Pred wanted) {
        // Polls up to 2000 times, 10 ms apart, so for at least 20 s. It returns the very snapshot
        // that satisfied `wanted`, so a caller need not ask again and perhaps see another state.
        for (int i = 0; i < 2000; ++i) {
            auto now = fleet();
            if (wanted(now)) return now;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    // Waits until the kiosk is pending, then approves it with the fingerprint from that same
    // snapshot, as an approval names both the id and the key's fingerprint.
    void approve(const proto::KioskId& kiosk) {
        auto waiting = fleet_when([&](const proto::FleetSnapshot& f) {
            for (const auto& p : f.pending)
                if (p.kiosk_id == kiosk) return true;
            return false;
        });
        if (!waiting) throw std::runtime_error("kiosk never waited");
        for (const auto& p : waiting->pending) {
            if (p.kiosk_id == kiosk) {
                ASSERT_TRUE(hv::testing::is_done(
                    op.request(proto::OperatorRequest(proto::OperatorRequestApprove{p.kiosk_id, p.fingerprint}))));
            }
        }
    }
    // The result may be a refusal. Callers check it with `ok` or print it.
    proto::RequestResult command(const proto::KioskId& kiosk, proto::DeviceCommand command) {
        return op.request(proto::OperatorRequest(proto::OperatorRequestCommand{kiosk, std::move(command)}));
    }
    std::optional<proto::ServerReport> server_report_when(
        const std::function<bool(const proto::ServerReport&)>& wanted) {
        // Kept across the polls and returned even if `wanted` never held, so a result alone does
        // not prove the condition. The tests check the fields again. With several devices the last
        // one that has a server report would win.
        std::optional<proto::ServerReport> seen;
        fleet_when([&](const proto::FleetSnapshot& f) {
            for (const auto& d : f.devices)
                if (d.report && d.report->value->server) seen = *d.report->value->server;
            return seen && wanted(*seen);
        });
        return seen;
    }

    hv::testing::ServerProgram server;
    hv::testing::OperatorClient op;
};

// Starts the real launcher again and again on one data folder, so that each start finds what the
// one before has saved. `server_json()` is where a move on trial and a finished one are kept.
class ServerMoves : public ::testing::Test {
protected:
    fs::path data() const { return dir_ / "data"; }
    fs::path server_json() const { return data() / "state" / "server.json"; }

    // Reports go out every 100 ms so that the tests, which learn much from them, need not wait
    // long. The root, the pipes and the user data folder all lie in the temporary directory.
    Env env(Env extra = {}) const {
        Env e{{"XDG_DATA_HOME", (dir_ / "xdg").string()},
              {"HV_KIOSK_ROOT", (dir_ / "root").string()},
              {"HV_PIPE_DIR", (dir_ / "pipes").string()},
              {"HV_LAUNCHER_REPORT_PERIOD_MS", "100"},
              {"NO_COLOR", "1"}};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    // `server` stands for the address given at installation. It can differ from the one the
    // launcher then connects to once a move has been saved.
    std::unique_ptr<Program> start(const std::string& server, std::vector<std::string> more = {"--no-app"},
                                   Env extra = {}) {
        std::vector<std::string> args{"--data-dir", data().string(), "--server", server};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<Program>(launcher_exe, args, env(std::move(extra)));
    }
    // Works only after a launcher has written its id, so call it after `connected`.
    proto::KioskId kiosk() const {
        return *proto::kiosk_id_new(*read_file(data() / "state" / "kiosk-id", std::size_t{1} << 30));
    }
    // The launcher started against `at`, approved there and connected.
    std::unique_ptr<Program> connected(Fleet& at, std::vector<std::string> more = {"--no-app"}, Env extra = {}) {
        auto p = start(at.address(), std::move(more), std::move(extra));
        hv::testing::approve_launcher(*p, data(), at.op);
        // Orders are relayed over this connection, so it has to stand before a test sends one.
        p->read_until("서버에 접속했다");
        return p;
    }

    // The kiosk must already be approved at `at`: the public key in the order comes from that
    // server's export. The order is valid for 3,600,000 ms, one hour, from `issued`, and the
    // signature covers the encoded text.
    proto::SignedMove order(Fleet& at, const std::string& server, std::int64_t issued = now_ms()) {
        auto exported = at.op.request(proto::OperatorRequest(proto::OperatorRequestExportDevice{kiosk()}));
        const auto& device = std::get<proto::ApprovedDevice>(*hv::testing::ok(exported));
        proto::MoveOrder o{kiosk(), device.public_key, server, std::nullopt, issued, issued + 3'600'000};
        return release::sign_move_order(release::test::dev_key(), json::encode(o));
    }

    TempDir dir_;
};

TEST_F(ServerMoves, TheKioskMovesOnlyOnceTheNewServerWelcomesIt) {
    Fleet a(dir_ / "a"), b(dir_ / "b");
    auto p = connected(a);

    // Kept because the kiosk later reports its move by this time, so `moved` can be compared with
    // it.
    const std::int64_t issued = now_ms();
    const auto move = order(a, b.address(), issued);
    auto reply = a.command(kiosk(), proto::DeviceCommandMoveServer{move});
    auto* done = hv::testing::ok(reply);
    ASSERT_NE(done, nullptr) << json::encode(reply);
    EXPECT_EQ(std::get<proto::OperatorResponseCommandDone>(*done).output,
              b.address() + " 에 붙어 본다. 300초 안에 받아들여지면 옮기고, 아니면 쓰던 서버에 남는다");
    // Read right after the reply, so the trial must be on disk before the kiosk answers. The outer
    // layer is the reading, the inner one whether anything was saved.
    auto saved = *read_saved(server_json());
    ASSERT_TRUE(saved && saved->trial);
    EXPECT_EQ(saved->trial->order, move);
    // 300,000 ms, the 300 seconds promised in the reply.
    EXPECT_EQ(saved->trial->deadline - saved->trial->started_at, 300'000);

    // B holds the kiosk waiting; A hears of it in the reports.
    auto on_trial =
        a.server_report_when([](const proto::ServerReport& s) { return s.trial && s.trial->progress == pending_text; });
    ASSERT_TRUE(on_trial);
    // The kiosk still belongs to A and reports there while it tries B on a second connection.
    EXPECT_EQ(on_trial->server, a.address());
    EXPECT_EQ(on_trial->trial->server, b.address());

    // Nothing but this approval is missing for the move.
    b.approve(kiosk());
    const std::string moved = p->read_until("서버에 접속했다 url=" + b.address());
    EXPECT_NE(moved.find("INFO hv_launcher::link: 새 서버가 받아들였다. 서버를 옮긴다 from=" + a.address() +
                         " to=" + b.address()),
              std::string::npos)
        << moved;
    auto at_b = b.server_report_when([](const proto::ServerReport& s) { return s.moved.has_value(); });
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->server, b.address());
    EXPECT_EQ(at_b->moved, issued);
    EXPECT_EQ(at_b->last->result, proto::MoveResult::Moved);
    EXPECT_FALSE(at_b->trial);
    // A still knows the device but no longer has it online, so the old connection was given up.
    EXPECT_TRUE(
        a.fleet_when([](const proto::FleetSnapshot& f) { return !f.devices.empty() && !f.devices[0].online_since; }));
    saved = *read_saved(server_json());
    ASSERT_TRUE(saved && saved->committed && saved->last);
    EXPECT_EQ(saved->committed->order, move);
    // `over` is the server that was left. The next starts compare it with the installed address to
    // decide whether the move still holds.
    EXPECT_EQ(saved->committed->over, a.address());
    EXPECT_EQ(saved->last->result, proto::MoveResult::Moved);
    EXPECT_EQ(saved->last->detail, "새 서버가 받아들였다");
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().code, 0);

    // The next start goes to B at once; one installed with another server drops the move.
    p = start(a.address());
    EXPECT_NE(p->read_until("서버에 접속했다").find("url=" + b.address()), std::string::npos);
    p->signal(SIGTERM);
    p->wait();
    // Differs from `over`, so the move is dropped. Nothing has to listen there, since the awaited
    // line is logged when the server is chosen.
    const std::string other = "ws://127.0.0.1:1";
    p = start(other);
    const std::string dropped = p->read_until("이 서버에 붙는다");
    EXPECT_NE(
        dropped.find("INFO hv_launcher::server_move: 설치할 때 받은 서버가 옮길 때와 달라졌다. 다시 설치한 것으로 "
                     "보고 설치 값을 쓴다 moved_to=" +
                     b.address() + " installed=" + other),
        std::string::npos)
        << dropped;
    p->signal(SIGTERM);
    p->wait();
}

TEST_F(ServerMoves, AKillDuringTheTrialCarriesItOnAndALateStartRevertsIt) {
    Fleet a(dir_ / "a"), b(dir_ / "b");
    auto p = connected(a);
    ASSERT_TRUE(hv::testing::ok(a.command(kiosk(), proto::DeviceCommandMoveServer{order(a, b.address())})));
    // SIGKILL leaves no time to save anything on the way out, so what the next start knows was
    // written when the order was taken.
    p->signal(SIGKILL);
    p->wait();

    p = start(a.address());
    const std::string carried = p->read_until("하던 서버 옮기기 시험을 이어 간다");
    // The main connection goes to A with `moved=false`: a trial that is carried on has not moved
    // anything yet.
    EXPECT_NE(carried.find("INFO hv_launcher::server_move: 이 서버에 붙는다 server=" + a.address() +
                           " releases=\"\" moved=false"),
              std::string::npos)
        << carried;
    // The trial does reach B again, which still holds the kiosk as waiting.
    EXPECT_NE(p->read_until(pending_text).find(pending_text), std::string::npos);
    p->signal(SIGKILL);
    p->wait();

    // The deadline passed while the launcher was off.
    auto saved = **read_saved(server_json());
    // Changed while no launcher runs, and by only 1 ms into the past: any deadline already behind
    // ends the trial.
    saved.trial->deadline = now_ms() - 1;
    ASSERT_TRUE(write_file_atomic(server_json(), json::encode_pretty(saved)));
    p = start(a.address());
    p->read_until("이 서버에 붙는다");
    p->signal(SIGTERM);
    const std::string after = p->wait().out;
    // `wait()` gives the whole output, so this shows that the trial was never taken up, not merely
    // that it was not seen yet.
    EXPECT_EQ(after.find("하던 서버 옮기기 시험"), std::string::npos) << after;
    saved = **read_saved(server_json());
    EXPECT_FALSE(saved.trial);
    ASSERT_TRUE(saved.last);
    EXPECT_EQ(saved.last->result, proto::MoveResult::Reverted);
    EXPECT_EQ(saved.last->detail, "런처가 꺼져 있는 사이에 시험 기한이 지났다. 쓰던 서버에 남는다");

    // Both copies broken: one warning, the installed server.
    ASSERT_TRUE(write_file_atomic(server_json(), "{\"trial\":"));
    // The backup has to be broken as well, or its good copy could be used in place of the broken
    // file.
    ASSERT_TRUE(write_file_atomic(backup_path(server_json()), "not json"));
    p = start(a.address());
    p->read_until("이 서버에 붙는다");
    p->signal(SIGTERM);
    const std::string broken = p->wait().out;
    // Two unreadable files, one warning.
    EXPECT_EQ(count_of(broken, "적어 둔 서버 옮기기를 읽지 못했다"), 1u) << broken;
    EXPECT_NE(broken.find("이 서버에 붙는다 server=" + a.address()), std::string::npos) << broken;
}

// The trial alone against a server that never approves, on a clock the test moves.
TEST_F(ServerMoves, ATrialThatIsNeverWelcomedEndsAtTheDeadlineAsReverted) {
    Fleet b(dir_ / "b");
    const Identity identity{*proto::kiosk_id_new("KSK-7QF2K3M9"), crypto::P256SigningKey::generate()};
    hv::testing::ManualSteadyClock clock;
    LinkSettings settings;
    // The trial measures its deadline on this clock, which stands still until the test moves it.
    settings.clock = &clock;
    auto [progress, progress_view] = async::watch<std::optional<std::string>>(std::nullopt);
    // A second view for the test, since `progress_view` itself is moved into the inputs.
    auto watched = progress_view;
    boost::asio::io_context io;
    // `identity` and `settings` are passed by address and must live until `runner` is joined.
    auto ended = boost::asio::co_spawn(
        io,
        run_trial_link(TrialLinkInputs{device_url(b.address()), &identity, proto::HostInfo{"kiosk", "Linux"},
                                       clock.now() + 300s, std::move(progress), std::move(progress_view), &settings}),
        boost::asio::use_future);
    // No work guard here: `run()` returns when the trial has ended, so the join needs no stop.
    std::thread runner([&io] { io.run(); });
    // Waits up to 20 s of real time. The deadline cannot pass meanwhile because the manual clock
    // does not move.
    for (int i = 0; i < 4000 && watched.latest() != pending_text; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watched.latest(), pending_text);
    // Jumps straight to the deadline. The progress was seen first, so the reason has something to
    // quote as the last thing known.
    clock.advance(300s);
    const TrialEnd end = ended.get();
    runner.join();
    EXPECT_FALSE(end.accepted);
    EXPECT_EQ(end.reason, "기한 안에 새 서버에 받아들여지지 않았다. 마지막으로 본 것: " + pending_text);

    // The server move records it as reverted, with that text.
    release::ReleaseKey key{};
    std::copy(release::test::dev_public().begin(), release::test::dev_public().end(), key.begin());
    // From here the saved side is driven by hand with the real `end`: load the state, take an
    // order so that a trial exists, then hand in the result. Nothing connects to the installed
    // address.
    auto state = load_server_move(MoveStart{data(), identity.kiosk_id(), identity.public_key(), key, "ws://127.0.0.1:1",
                                            std::nullopt, 300s, now_ms()});
    const proto::MoveOrder o{identity.kiosk_id(), identity.public_key(), b.address(), std::nullopt, now_ms(),
                             now_ms() + 3'600'000};
    ASSERT_TRUE(apply_move(state, release::sign_move_order(release::test::dev_key(), json::encode(o)), now_ms()));
    EXPECT_FALSE(on_trial_result(state, end));
    const auto saved = **read_saved(server_json());
    EXPECT_FALSE(saved.trial);
    ASSERT_TRUE(saved.last);
    EXPECT_EQ(saved.last->result, proto::MoveResult::Reverted);
    // The reason goes into the record word for word, so an operator reads the same text the trial
    // ended with.
    EXPECT_EQ(saved.last->detail, end.reason);
}

TEST_F(ServerMoves, ATrialRejectedByTheNewServerEndsAtOnceWithoutARetry) {
    Fleet b(dir_ / "b");
    const Identity identity{*proto::kiosk_id_new("KSK-7QF2K3M9"), crypto::P256SigningKey::generate()};
    LinkSettings settings;
    auto [progress, progress_view] = async::watch<std::optional<std::string>>(std::nullopt);
    boost::asio::io_context io;
    auto ended = boost::asio::co_spawn(
        io,
        run_trial_link(TrialLinkInputs{device_url(b.address()), &identity, proto::HostInfo{"kiosk", "Linux"},
                                       settings.clock->now() + 300s, std::move(progress), std::move(progress_view),
                                       &settings}),
        boost::asio::use_future);
    std::thread runner([&io] { io.run(); });
    // A pending entry means that the trial has reached B; there is nothing to reject before that.
    auto waiting = b.fleet_when([](const proto::FleetSnapshot& f) { return !f.pending.empty(); });
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(hv::testing::is_done(b.op.request(proto::OperatorRequest(
        proto::OperatorRequestReject{waiting->pending[0].kiosk_id, waiting->pending[0].fingerprint}))));
    // The limit only guards against a hang.
    const bool ready = ended.wait_for(20s) == std::future_status::ready;
    // When the trial hangs, the loop is stopped so that the join returns. The assertion comes
    // after the join because leaving the test with a joinable thread would terminate the program.
    if (!ready) io.stop();
    runner.join();
    ASSERT_TRUE(ready);
    const TrialEnd end = ended.get();
    EXPECT_FALSE(end.accepted);
    EXPECT_EQ(end.reason, "새 서버가 거절했다: 운영자가 이 기기의 승인을 거절했다.");
}

TEST_F(ServerMoves, AnOperatorsIotEndpointRelaunchesTheAppWithItOnce) {
    // "alt" is the address of "dev" with a slash at the end, which must count as the same
    // endpoint.
    Fleet a(dir_ / "a",
            {{"HV_IOT_APIS", "dev=https://iot-dev.example,alt=https://iot-dev.example/,prod=https://iot.example"}});
    const fs::path env_file = dir_ / "app-env.txt";
    auto p = connected(a, {"--app", HV_FAKE_KIOSK_BIN},
                       {{"HV_FAKE_KIOSK", "env " + env_file.string()}, {"HV_IOT_API", "https://installed.example"}});
    // Polls for up to 20 s and returns the text whether or not it was found; the caller checks it.
    auto wait_for_text = [](const fs::path& file, const std::string& text) {
        for (int i = 0; i < 4000 && slurp(file).find(text) == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
        return slurp(file);
    };
    // The line feeds on both sides make the wait match the whole line and not the beginning of a
    // longer address.
    EXPECT_NE(wait_for_text(env_file, "\nHV_IOT_API=https://installed.example\n").find("HV_IOT_API=https://installed"),
              std::string::npos);

    auto set = [&](std::string name) {
        return a.op.request(
            proto::OperatorRequest(proto::OperatorRequestSetIotApi{kiosk(), *proto::iot_api_name_new(name)}));
    };
    ASSERT_TRUE(hv::testing::is_done(set("dev")));
    const std::string relaunched = p->read_until("iot-api 가 바뀌어 앱을 다시 띄운다");
    EXPECT_NE(relaunched.find("INFO hv_launcher::iot_api: 운영자가 고른 iot-api 를 들었다 name=dev "
                              "url=https://iot-dev.example"),
              std::string::npos)
        << relaunched;
    // The fake app writes its environment again when it starts, so the new address here proves a
    // relaunch and not just a saved setting.
    EXPECT_NE(wait_for_text(env_file, "\nHV_IOT_API=https://iot-dev.example\n").find("iot-dev"), std::string::npos);
    EXPECT_EQ(*read_file(data() / "state" / "iot-api.json", std::size_t{1} << 30),
              "{\n  \"name\": \"dev\",\n  \"url\": \"https://iot-dev.example\"\n}");
    auto reported = a.fleet_when([](const proto::FleetSnapshot& f) {
        return !f.devices.empty() && f.devices[0].report &&
               f.devices[0].report->value->iot_api == std::optional<std::string>("https://iot-dev.example");
    });
    EXPECT_TRUE(reported);

    // The same endpoint again, then a new name for the same address: no restart either time.
    ASSERT_TRUE(hv::testing::is_done(set("dev")));
    ASSERT_TRUE(hv::testing::is_done(set("alt")));
    // The new name is taken and stored although the address is the same, and the slash from the
    // server's list is gone in the file.
    p->read_until("운영자가 고른 iot-api 를 들었다 name=alt");
    EXPECT_EQ(*read_file(data() / "state" / "iot-api.json", std::size_t{1} << 30),
              "{\n  \"name\": \"alt\",\n  \"url\": \"https://iot-dev.example\"\n}");
    p->signal(SIGTERM);
    // The output holds the whole run.
    const std::string run = p->wait().out;
    // "dev" was set twice but taken once. The app was launched twice in all: at the start and
    // after the change from the installed address to "dev".
    EXPECT_EQ(count_of(run, "운영자가 고른 iot-api 를 들었다 name=dev"), 1u) << run;
    EXPECT_EQ(count_of(run, "iot-api 가 바뀌어 앱을 다시 띄운다"), 1u) << run;
    EXPECT_EQ(count_of(run, "앱을 띄웠다 app="), 2u) << run;

    // A broken file: one warning, and the installed address.
    ASSERT_TRUE(write_file_atomic(data() / "state" / "iot-api.json", "{\"name\":\"dev\",\"url\":\"ftp://x\"}"));
    // The installed address is given again because it comes from the environment of each start.
    // With the saved choice unusable, it is what remains.
    p = start(a.address(), {"--no-app"}, {{"HV_IOT_API", "https://installed.example"}});
    const std::string started = p->read_until("iot-api 로 앱을 띄운다");
    EXPECT_NE(
        started.find("WARN hv_launcher::iot_api: 적어 둔 iot-api 를 읽지 못했다. 설치할 때 받은 주소를 쓴다 error="),
        std::string::npos)
        << started;
    EXPECT_NE(
        started.find("INFO hv_launcher::iot_api: 설치할 때 받은 iot-api 로 앱을 띄운다 url=https://installed.example"),
        std::string::npos)
        << started;
    p->signal(SIGTERM);
    p->wait();
}

}  // namespace
}  // namespace hv::launcher::testing
