// release launcher and release agent against the real server and scripted launchers: the swap
// sent once and judged from the reports that follow it, never from what was there before.
// hvk runs as the program; the waits of minutes run in this process on a clock the test moves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/client/requests.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/layer.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/run.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/launcher.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/served_db.hpp"
#include "hv/testing/temp_dir.hpp"

#include "fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace proto = hv::proto;
using hv::hvk::Layer;
using hv::hvk::LayerSwap;
using hv::hvk::Verdict;
using hv::testing::LauncherScript;
using hv::testing::ManualSteadyClock;
using hv::testing::Reaction;
using hv::testing::ScriptedLauncher;
using namespace hv::hvk::test;

constexpr const char* kiosk_text = "KSK-7QF2K3M9";
constexpr auto second = std::chrono::seconds(1);

// Takes every swap on and then does what the test's own reports say.
LauncherScript takes_swaps(bool held = true) {
    LauncherScript s;
    // The launcher's answer to a swap command. With `held` its further reports wait until the test
    // calls step(); without it they follow by themselves.
    s.on_command = [held](const proto::DeviceCommand& command, const proto::LauncherReport&) {
        Reaction r = hv::testing::takes_swap(command);
        r.held = held;
        return r;
    };
    return s;
}

// Once the kiosk has handed the agent's (or the launcher's) swap on, it reports `change`.
std::thread once_handed(ScriptedLauncher& k, bool agent, std::function<void(proto::LauncherReport&)> change) {
    // A thread is needed because hvk() blocks the test until the program ends. It keeps a
    // reference to the kiosk, so the caller must join it before the kiosk goes away.
    return std::thread([&k, agent, change = std::move(change)] {
        k.wait_report(
            [agent](const proto::LauncherReport& r) {
                // The two layers report in separate fields, and an update that is absent or in
                // another phase does not count. Reporting the change too early would let it be
                // overtaken by the launcher's own steps.
                const auto& update = agent ? r.agent_update : r.launcher_update;
                return update && update->phase == proto::LauncherUpdatePhase::Handed;
            },
            "handed");
        k.report(change);
    });
}

class LayerSwaps : public OneServer {
protected:
    LayerSwaps() : OneServer(true) {}
    std::unique_ptr<ScriptedLauncher> kiosk(LauncherScript script) {
        return approved(server, kiosk_text, std::move(script));
    }
};

// The swap step or the whole handler run in this process on its own loop and thread, its
// sleeps on a clock the test moves.
struct InProcess {
    ManualSteadyClock clock;
    asio::io_context io;
    // Both results stay empty until the task has ended, so an empty one means that it is still
    // waiting.
    std::optional<hv::Result<Verdict>> verdict;
    std::optional<hv::Status> status;
    std::thread thread;

    // A static function with its arguments by value: the coroutine keeps its own copies across
    // suspensions. Only `self` is a reference and has to outlive the run.
    static asio::awaitable<void> step(InProcess& self, std::string server, LayerSwap swap) {
        auto c = co_await hv::hvk::connect_logged_in(server);
        if (!c) {
            self.verdict = hv::fail(std::move(c.error()));
            co_return;
        }
        auto fleet = co_await hv::client::request_fleet(*c);
        if (!fleet) {
            self.verdict = hv::fail(std::move(fleet.error()));
            co_return;
        }
        // Used below without a check, so the kiosk must already be known to the server, as an
        // approved one is.
        auto device = hv::hvk::find_device(*fleet, swap.kiosk);
        self.verdict = co_await hv::hvk::swap_layer(*c, *device, swap, self.clock);
    }
    static asio::awaitable<void> handler(InProcess& self, std::string server, LayerSwap swap) {
        const hv::hvk::Context ctx{std::move(server), false};
        // Runs the handler as a whole, connection included, which turns the verdict into the
        // status that decides the exit code.
        self.status = co_await hv::hvk::release_layer(ctx, swap, &self.clock);
    }
    void start(asio::awaitable<void> task) {
        // The task is spawned before the thread starts, since run() returns at once on a loop
        // without work. It also returns when the task ends, which is what join() waits for.
        asio::co_spawn(io, std::move(task), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    // The poll after `at` seconds of waiting has begun its sleep: every poll before it is judged.
    void wait_sleep_ending(std::int64_t at) { clock.wait_for_sleeper(ManualSteadyClock::start + at * second); }
    void join() { thread.join(); }
};

TEST_F(LayerSwaps, AKioskAlreadyOnTheVersionGetsNothing) {
    LauncherScript script = takes_swaps();
    // The kiosk's very first report already confirms 2.0, before hvk asks for anything.
    hv::testing::swap_confirmed(script.report, false, version("2.0"), 5);
    auto k = kiosk(std::move(script));
    // Even with both flags that would push a swap through, no command may be sent.
    auto r = hvk({"release", "launcher", kiosk_text, "2.0", "--retry", "--allow-older"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kiosk_text) + ": 이미 런처 2.0 이 돌고 있습니다\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(k->commands().empty());
}

TEST_F(LayerSwaps, ARefusalAlreadyThereDoesNotEndTheWaitAndANewOneFallsBack) {
    LauncherScript script = takes_swaps();
    // Left from an earlier attempt at the same version.
    hv::testing::swap_refused(script.report, false, version("2.0"), "이미 쓰고 있는 버전이다", 1);
    auto k = kiosk(std::move(script));

    InProcess run;
    // Named (g++ 12 rule: hv/async/named_arguments.hpp).
    const std::string server_url = url();
    const LayerSwap swap{Layer::Launcher, id(kiosk_text), version("2.0"), true, false};
    run.start(InProcess::step(run, server_url, swap));
    // The pattern for one poll: wait until the task sleeps, then move the clock by the 2 seconds
    // between polls. Advancing before it sleeps would make the timing depend on the threads.
    run.wait_sleep_ending(2);
    run.clock.advance(2 * second);
    run.wait_sleep_ending(4);  // the first poll saw only the old refusal
    run.clock.advance(2 * second);
    run.wait_sleep_ending(6);
    k->step();  // fetching: no verdict either
    run.clock.advance(2 * second);
    run.wait_sleep_ending(8);
    k->step();  // handed
    // Reported while the task sleeps until second 8, so the poll at 8 is the one that sees it.
    k->report([](proto::LauncherReport& r) {
        hv::testing::swap_refused(r, false, version("2.0"), "이미 쓰고 있는 버전이다", 2);
    });
    run.clock.advance(2 * second);
    run.join();

    ASSERT_TRUE(run.verdict && *run.verdict) << (run.verdict ? run.verdict->error().text() : "none");
    EXPECT_EQ(
        **run.verdict,
        (Verdict{"2.0 은 이미 쓰는 런처로 적혀 있지만 확인을 통과하지 못해 다른 것이 돌고 있습니다. 다시 시험하지 "
                 "않습니다: 이미 쓰고 있는 버전이다",
                 "fallen_back", 6}));
    const auto commands = k->commands();
    // Four polls, but the swap itself went out once.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], proto::DeviceCommand(proto::DeviceCommandApplyLauncher{version("2.0"), true, false}));
}

TEST_F(LayerSwaps, NineHundredSecondsWithoutAVerdictEndWithFive) {
    LauncherScript script;
    script.on_command = [](const proto::DeviceCommand&, const proto::LauncherReport&) {
        // The launcher takes the command and never says how it went, so only the time limit can
        // end the wait.
        return hv::testing::answers(std::nullopt);
    };
    auto k = kiosk(std::move(script));
    InProcess run;
    const std::string server_url = url();
    const LayerSwap swap{Layer::Agent, id(kiosk_text), version("3.1"), false, false};
    run.start(InProcess::handler(run, server_url, swap));
    // 449 rounds of 2 seconds bring the clock to 898. Real time hardly passes, as the sleeps run
    // on the test's clock.
    for (std::int64_t at = 2; at <= 898; at += 2) {
        run.wait_sleep_ending(at);
        run.clock.advance(2 * second);
    }
    // Still waiting after 898 seconds: the poll at 900 comes.
    run.wait_sleep_ending(900);
    // Read while the task sleeps on the clock, so its thread is not writing the status now.
    EXPECT_FALSE(run.status);
    run.clock.advance(2 * second);
    run.join();
    ASSERT_TRUE(run.status);
    ASSERT_FALSE(*run.status);
    EXPECT_EQ(hv::hvk::exit_code(run.status->error()), 5);
    EXPECT_EQ(run.status->error().text(), "에이전트를 바꾸지 못했습니다.");
}

TEST_F(LayerSwaps, ARefusedSwapPrintsFailedInJson) {
    auto k = kiosk(takes_swaps(false));
    // Started before hvk, because the run below returns only after this refusal has been reported.
    std::thread refuse = once_handed(*k, false, [](proto::LauncherReport& r) {
        hv::testing::swap_refused(r, false, version("2.0"), "서명이 맞지 않는다", 7);
    });
    auto r = hvk({"--json", "release", "launcher", kiosk_text, "2.0"});
    refuse.join();
    EXPECT_EQ(r.code, 6) << r.err;
    // The JSON is alone on standard output; progress and the error go to standard error, so a
    // script can parse the one without the other.
    EXPECT_EQ(r.out, std::string("{\n  \"kiosk_id\": \"") + kiosk_text +
                         "\",\n  \"layer\": \"launcher\",\n  \"version\": \"2.0\",\n  \"result\": \"failed\",\n  "
                         "\"detail\": \"에이전트가 받아들이지 않았습니다: 서명이 맞지 않는다\"\n}\n");
    EXPECT_TRUE(r.err.starts_with(std::string(kiosk_text) +
                                  ": 받아서 넘깁니다\n  런처의 판정을 기다리는 중. 최대 15분 기다립니다\n"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("\n오류: 런처를 바꾸지 못했습니다.\n")) << r.err;
}

TEST_F(LayerSwaps, AConfirmedAgentRunsTheVersion) {
    auto k = kiosk(takes_swaps(false));
    // `true` picks the agent's field, both for the wait and for the confirmation.
    std::thread confirm = once_handed(
        *k, true, [](proto::LauncherReport& r) { hv::testing::swap_confirmed(r, true, version("3.1"), 9); });
    auto r = hvk({"release", "agent", kiosk_text, "3.1"});
    confirm.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kiosk_text) + ": 에이전트 3.1 이 돌고 있습니다\n");
}

TEST_F(LayerSwaps, AnOldLauncherIsUnsupportedAndAnOfflineKioskGetsNothing) {
    auto k = kiosk(LauncherScript{});  // answers every swap unsupported
    auto r = hvk({"release", "agent", kiosk_text, "3.1"});
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_TRUE(r.out.starts_with(std::string(kiosk_text) + ": ")) << r.out;
    EXPECT_EQ(r.err, "오류: 에이전트를 바꾸지 못했습니다.\n");

    k->drop();
    // The server may not have noticed the dropped link yet, so other exit codes are passed over
    // until 4 appears. The 1000 tries, 10 ms apart, keep a server that never notices from hanging
    // the test.
    for (int i = 0; i < 1000; ++i) {
        auto off = hvk({"release", "launcher", kiosk_text, "2.0"});
        if (off.code == 4) {
            EXPECT_EQ(off.err, std::string("오류: ") + kiosk_text + " 는 지금 연결돼 있지 않습니다.\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the kiosk stays connected";
}

}  // namespace
