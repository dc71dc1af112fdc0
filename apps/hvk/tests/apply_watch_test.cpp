// The watch of `release apply` poll by poll: a server that answers each fleet request with the
// next snapshot of a script, and a clock whose waits end at once, so the deadline's edges and a
// kiosk that leaves the fleet view run in milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/client/connection.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/release.hpp"
#include "hv/testing/run.hpp"
#include "hv/testing/scripted_server.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// `value()` throws on text that is not a release version, so this takes well-formed literals and a
// typing mistake ends the test at once.
proto::ReleaseVersion version(const char* text) { return proto::release_version_from_str(text).value(); }
const proto::KioskId kiosk = proto::kiosk_id_from_str("KSK-AAAA0001").value();

// Waits end at once and move the clock to their end; `jump` moves it on besides.
class JumpClock final : public async::SteadyClock {
public:
    time_point now() const override { return now_; }
    // A time already past leaves the clock where it is, so it can't run backwards. Otherwise a
    // wait of 2 s costs no real time and simply adds 2 s to `now()`.
    asio::awaitable<void> sleep_until(time_point at) override {
        if (at > now_) now_ = at;
        co_return;
    }
    void jump(duration by) { now_ += by; }

private:
    time_point now_{std::chrono::hours(1)};
};

struct FleetScript {
    // Must hold at least one snapshot: `serve` indexes with `size() - 1`, which wraps round on an
    // empty vector.
    std::vector<proto::FleetSnapshot> snapshots;     // the last one again once they run out
    // May be left empty, since `serve` tests it before the call.
    std::function<void(std::size_t)> before_answer;  // with the number of the fleet request, from 0
    std::size_t fleets = 0;
    // Counted apart from the fleet requests, so a test can show that polling does not send the
    // command again.
    std::size_t commands = 0;
};

// Serves one connection until the peer closes it or sends text that does not decode. Both
// arguments are references held across suspensions, so they have to outlive the coroutine;
// `run_apply` keeps them alive around the whole run.
asio::awaitable<void> serve(testing::ScriptedServer& server, FleetScript& script) {
    auto peer = co_await server.next();
    if (!peer) co_return;
    for (;;) {
        auto text = co_await peer->next_text();
        if (!text) co_return;
        auto up = proto::decode_operator_up(*text);
        if (!up) co_return;
        if (std::holds_alternative<proto::OperatorUpHello>(*up)) {
            // Named values (g++ 12 rule: hv/async/named_arguments.hpp).
            const proto::OperatorDown welcome = proto::OperatorDownWelcome{{1, 0}, "scripted", std::nullopt};
            std::string welcome_text = proto::encode_operator_down(welcome);
            co_await peer->send_text(std::move(welcome_text));
            continue;
        }
        const auto* request = std::get_if<proto::OperatorUpRequest>(&*up);
        // A message that is neither a hello nor a request gets no answer, and the loop reads on.
        if (!request) continue;
        // The answer to a request that is neither a fleet request nor a command; the two branches
        // below replace it.
        proto::RequestResult result = proto::OperatorResponse(proto::OperatorResponseDone{});
        if (std::holds_alternative<proto::OperatorRequestFleet>(request->request)) {
            // `n` is the count before this request, so the first fleet request is 0 while `fleets`
            // already reads 1 when the hook runs.
            const std::size_t n = script.fleets++;
            // The hook runs after the client has asked and before it gets its answer. Time added
            // here therefore falls inside the poll, and the client sees it when it next reads the
            // clock.
            if (script.before_answer) script.before_answer(n);
            // With three snapshots, requests 0, 1 and 2 take their own and request 5 takes index 2
            // again.
            result = proto::OperatorResponse(script.snapshots[std::min(n, script.snapshots.size() - 1)]);
        } else if (std::holds_alternative<proto::OperatorRequestCommand>(request->request)) {
            ++script.commands;
            result = proto::OperatorResponse(proto::OperatorResponseCommandDone{"띄웁니다"});
        }
        // The answer carries the id of its request, which ties the two together on a connection
        // that serves many requests in turn.
        const proto::OperatorDown answer = proto::OperatorDownResponse{request->id, result};
        std::string answer_text = proto::encode_operator_down(answer);
        co_await peer->send_text(std::move(answer_text));
    }
}

struct Ran {
    int code = 0;
    std::string out;
};

// Runs one whole apply against the scripted server and returns its exit code and printed text.
// `script` is taken by reference because the tests read its counters afterwards.
Ran run_apply(FleetScript& script, JumpClock& clock) {
    asio::io_context io;
    testing::ScriptedServer server(io);
    // This just queues the server's coroutine. It starts to run when `run_task` drives `io`, so it
    // serves side by side with the client on one thread.
    asio::co_spawn(io, serve(server, script), asio::detached);
    const rel::Apply args{kiosk, std::nullopt, true};
    ::testing::internal::CaptureStdout();
    // The lambda is called here and its coroutine uses the captures through the closure object.
    // That temporary lives until the end of this full statement, by which time `run_task` has
    // returned the result; storing the awaitable for later would leave the captures dangling.
    Status done = testing::run_task(io, [&]() -> asio::awaitable<Status> {
        // Named values (g++ 12 rule: hv/async/named_arguments.hpp).
        std::string url = server.url();
        std::string label = "watch-test";
        proto::Credential credential = proto::CredentialPassword{"password"};
        const client::ClientOptions options;
        HV_CO_TRY(connected,
                  co_await client::connect(std::move(url), std::move(label), std::move(credential), options));
        co_return co_await apply_over(connected->connection, args, clock);
    }());
    // Braced initialisers run from left to right, and taking the captured text also ends the
    // capture, so it has to happen exactly once for each run.
    Ran ran{done ? 0 : exit_code(done.error()), ::testing::internal::GetCapturedStdout()};
    // The reason for a failure is in the captured output, where each test compares it. The error
    // itself holds this one closing sentence whether the exit code is 1, 5 or 6.
    if (!done) {
        EXPECT_EQ(done.error().text(), "여기서 멈춥니다. 남은 기기에는 보내지 않았습니다.");
    }
    return ran;
}

// The kiosk with its patch part as `fill` leaves it, the report received at `received_at`.
proto::FleetSnapshot fleet(const std::function<void(proto::PatchReport&)>& fill, std::int64_t received_at) {
    proto::LauncherReport report;
    report.app = proto::AppReport{proto::AppState::Running, std::nullopt, 0};
    proto::PatchReport patch;
    // Target and staged are the same release, so the new version already lies on the kiosk and
    // just waits to be applied.
    patch.target = version("2026.11.09-1");
    patch.staged = version("2026.11.09-1");
    // The release in use before the apply. A rollback leaves it in place, which is why the
    // expected endings name 2026.11.02-1.
    patch.current = proto::AppSlot(proto::AppSlotRelease{version("2026.11.02-1")});
    // `fill` has to run before the copy into `report` below, or its changes would be lost.
    fill(patch);
    report.patch = patch;
    proto::DeviceView view{kiosk,
                           1,
                           1,
                           received_at,
                           proto::Stamped{std::make_shared<const proto::LauncherReport>(report), received_at},
                           proto::Channel::Dev,
                           std::nullopt,
                           std::nullopt};
    return proto::FleetSnapshot{received_at, {view}, {}, {}, {}};
}

// Leaves the defaults of `fleet`: staged, with no apply begun.
void ready(proto::PatchReport&) {}
void checking(proto::PatchReport& p) {
    // Save the old slot first; the next line overwrites it.
    p.previous = p.current;
    p.current = proto::AppSlot(proto::AppSlotRelease{version("2026.11.09-1")});
    p.apply = proto::ApplyReport{version("2026.11.09-1"), proto::ApplyPhase::Checking, std::nullopt};
}
std::function<void(proto::PatchReport&)> rolled_back(std::string detail) {
    // `detail` is captured by value, so the returned function can be kept and called after the
    // argument is gone.
    return [detail](proto::PatchReport& p) {
        p.apply = proto::ApplyReport{version("2026.11.09-1"), proto::ApplyPhase::RolledBack, detail};
    };
}

// Off a terminal: the limit at once, then a line whenever the kiosk's step changes.
const std::string head = "KSK-AAAA0001: 띄웁니다\n  제대로 뜨는지 지켜보는 중. 최대 8분 기다립니다\n";
// Fits times under a minute. Longer ones are printed with minutes, so the deadline test writes its
// own line.
std::string step(const char* text, int secs) {
    return "  KSK-AAAA0001: " + std::string(text) + " (" + std::to_string(secs) + "초 지남)\n";
}
const std::string late = "KSK-AAAA0001: 기한 안에 결과를 받지 못했습니다. `hvk release status` 로 확인하세요.\n";

// The watch waits 2 s before its first poll, and the jump comes on top while that poll is being
// answered: 2 + 477 = 479 s leaves room for another poll, 2 + 478 = 480 s does not. The kiosk
// stays at the checking step, so the deadline alone ends the watch.
TEST(ApplyWatch, GivesUpAt480SecondsNotAt479) {
    struct Case {
        std::chrono::steady_clock::duration jump;  // after the first poll, beside its 2 s wait
        std::size_t polls;
        int first_step_secs;  // the first poll's answer comes after the jump
    } cases[] = {
        {477s, 2, 479},          // 479 s: one more poll
        {477s + 999ms, 2, 479},  // 479.999 s is 479 whole seconds
        {478s, 1, 480},          // 480 s: no more polls
    };
    for (const auto& c : cases) {
        JumpClock clock;
        FleetScript script{{fleet(ready, 1000), fleet(checking, 3000)}, {}, 0, 0};
        script.before_answer = [&](std::size_t n) {
            // Request 0 is the look at the fleet before the command is sent; request 1 is the
            // first poll.
            if (n == 1) clock.jump(c.jump);
        };
        auto ran = run_apply(script, clock);
        EXPECT_EQ(ran.code, 5);
        // 480 s is 8 minutes with no seconds left over, so the seconds part is dropped; 479 s is 7
        // * 60 + 59.
        const std::string at = c.first_step_secs == 480 ? "8분" : "7분 59초";
        // The step shows up once even where there were two polls, because the second one finds the
        // kiosk at the same step.
        EXPECT_EQ(ran.out, head + "  KSK-AAAA0001: 확인 중 (" + at + " 지남)\n" + late);
        // The added one is the request made before the command was sent.
        EXPECT_EQ(script.fleets, 1 + c.polls);
        EXPECT_EQ(script.commands, 1u);
    }
}

TEST(ApplyWatch, AKioskThatLeavesTheFleetViewEndsTheWatch) {
    JumpClock clock;
    auto gone = fleet(checking, 3000);
    // Just the device list is emptied; the snapshot itself remains a valid answer, so the loss of
    // the kiosk is not mistaken for a failed request.
    gone.devices.clear();
    FleetScript script{{fleet(ready, 1000), fleet(checking, 3000), gone}, {}, 0, 0};
    auto ran = run_apply(script, clock);
    // The outcome is unknown here, which gets the general code 1 and not the 5 of a deadline.
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, head + step("확인 중", 2) +
                           "KSK-AAAA0001: 기기가 목록에서 사라졌습니다. 적용은 보냈지만 결과를 모릅니다. `hvk status` "
                           "로 기기를 확인하세요.\n");
}

// In the first case the old rollback is still shown at 2 s and again in a newer report at 4 s, and
// both count as waiting. The checking step at 6 s is the kiosk's answer, so the same rollback text
// at 8 s is then taken as the result. The second case needs no checking step: a different detail
// in a later report is enough to end the watch on the first poll.
TEST(ApplyWatch, ARollbackCountsOnlyOnceTheKioskHasAnsweredTheApply) {
    const auto old = rolled_back("앱이 죽었다");
    struct Case {
        const char* name;
        // Polls come 2 s apart, so the entry at index i is seen at 2 * (i + 1) seconds.
        std::vector<proto::FleetSnapshot> polls;  // after the snapshot before sending
        std::string steps;
        std::string end;
    } cases[] = {
        {"the same rollback again, then the apply and the same rollback",
         {fleet(old, 1000), fleet(old, 3000), fleet(checking, 4000), fleet(old, 5000)},
         step("답을 기다리는 중", 2) + step("확인 중", 6),
         "KSK-AAAA0001: 되돌림: 2026.11.02-1 으로 돌아갔습니다. 사유: 앱이 죽었다\n"},
        {"another rollback in a later report",
         {fleet(rolled_back("새 앱이 뜨지 않았다"), 3000)},
         "",
         "KSK-AAAA0001: 되돌림: 2026.11.02-1 으로 돌아갔습니다. 사유: 새 앱이 뜨지 않았다\n"},
        {"a start-up rollback goes on being watched",
         {fleet(checking, 3000), fleet(rolled_back("켜질 때 확인을 통과하지 못해 이전 것을 띄웠다"), 4000),
          fleet(rolled_back("앱이 죽었다"), 5000)},
         step("확인 중", 2) + step("되돌림", 4),
         "KSK-AAAA0001: 되돌림: 2026.11.02-1 으로 돌아갔습니다. 사유: 앱이 죽었다\n"},
    };
    for (const auto& c : cases) {
        JumpClock clock;
        // The kiosk already shows a rollback before anything is sent, which is what makes an old
        // result easy to take for a new one.
        FleetScript script{{fleet(old, 1000)}, {}, 0, 0};
        for (const auto& s : c.polls) script.snapshots.push_back(s);
        auto ran = run_apply(script, clock);
        // Each case ends in a rollback, which has the exit code 6.
        EXPECT_EQ(ran.code, 6) << c.name;
        EXPECT_EQ(ran.out, head + c.steps + c.end) << c.name;
    }
}

}  // namespace
}  // namespace hv::hvk
