// The supervision loop on a clock the test steps: choices and their notes, trials and their
// ends, requests taken while the agent runs and after it ends, and the back-off. The agents
// here are scripted in the test's time; the program itself is started in agent_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "hv/slots/rules.hpp"
#include "hv/testing/log_capture.hpp"
#include "support.hpp"

namespace hv::boot {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// One agent's script, in seconds since its launch.
struct Script {
    std::optional<std::uint64_t> exit_after = std::nullopt;  // none: runs until ended
    std::uint32_t code = 0;
    std::function<void(std::uint64_t at)> tick = nullptr;  // at every look at the agent
};

// What one launch was given, kept after the agent has ended. The environment becomes a map so that
// tests can look up a variable by name.
struct Launched {
    std::string program;
    std::map<std::string, std::string> env;
    std::uint64_t at = 0;  // seconds of test time
};

// The test's time moves only when the loop waits; the loop stops at the first wait after
// `stop_after` launches.
class World {
public:
    std::size_t stop_after = 1;
    // Called once per launch with an index from 0. The default agent has ended by the first look
    // at it, which suits tests that care only about what was launched.
    std::function<Script(std::size_t index)> script = [](std::size_t) { return Script{.exit_after = 0}; };
    std::vector<Launched> launched;
    std::vector<std::uint64_t> backoffs;  // waits while no agent runs
    Clock::duration elapsed{};

    // The functions returned here hold a pointer to this World, so it must stay in place until
    // supervise() returns.
    Seams seams() {
        Seams s;
        s.now_ms = [this] {
            // Both clocks come from elapsed, so wall time and steady time move together. The fixed
            // start makes the wall time a plausible date.
            return 1'750'000'000'000 + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        };
        s.now = [this] { return Clock::time_point(elapsed); };
        // Stands in for a real wait: time jumps ahead by the full limit at once. While an agent
        // runs the wait is just the pause between two looks; with none running it is a back-off
        // and gets recorded. Returning true is what ends supervise(), so a loop that stopped
        // waiting would never finish.
        s.wait_stop = [this](StopReceiver&, std::chrono::seconds limit) {
            if (!alive_) backoffs.push_back(static_cast<std::uint64_t>(limit.count()));
            elapsed += limit;
            return launched.size() >= stop_after;
        };
        s.prepare = [] { return Status(); };
        s.start = [this](const platform::Launch& l, AgentOutput,
                         const fs::path&) -> Result<std::unique_ptr<RunningAgent>> {
            Launched one{l.program.string(), {}, seconds()};
            for (const auto& [k, v] : l.env) one.env[k] = v;
            launched.push_back(one);
            alive_ = true;
            // The launch was added to the list above, so the index of this agent is the size minus
            // one.
            return std::unique_ptr<RunningAgent>(std::make_unique<Agent>(*this, script(launched.size() - 1)));
        };
        s.report_event = [](const std::string&) {};
        return s;
    }

    std::uint64_t seconds() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    }

private:
    // Plays one script against the test's clock, counting seconds from its own launch. alive_ in
    // World must be cleared however the agent ends, since that decides whether the next wait is
    // recorded as a back-off.
    class Agent final : public RunningAgent {
    public:
        Agent(World& w, Script s) : w_(w), s_(std::move(s)), start_(w.seconds()) {}
        Result<std::optional<platform::Exit>> poll() override {
            const std::uint64_t at = w_.seconds() - start_;
            // The tick comes before the exit check, so a file it writes in the agent's last second
            // is on disk when the loop learns of the exit.
            if (s_.tick) s_.tick(at);
            if (s_.exit_after && at >= *s_.exit_after) {
                w_.alive_ = false;
                return std::optional<platform::Exit>(platform::Exit{s_.code});
            }
            // An empty optional means the agent is still running.
            return std::optional<platform::Exit>();
        }
        void terminate() override { w_.alive_ = false; }

    private:
        World& w_;
        Script s_;
        std::uint64_t start_;
    };
    bool alive_ = false;
};

class SuperviseTest : public ::testing::Test {
protected:
    // Nothing is ever sent on the channel: the loop ends when the World's wait_stop returns true.
    // The sender is kept to the end of the call so that the channel stays open.
    void run() {
        auto [sender, receiver] = make_stop_channel();
        supervise(k.ctx, receiver, world.seams());
    }
    // Gives each launch as role, a space and version. The built-in agent has an empty version,
    // which is why expected entries such as "current " end in a space.
    std::vector<std::string> roles() const {
        std::vector<std::string> out;
        for (const auto& l : world.launched)
            out.push_back(l.env.at("HV_AGENT_ROLE") + " " + l.env.at("HV_AGENT_VERSION"));
        return out;
    }

    hv::testing::LogCapture logs;
    Kiosk k;
    World world;
};

// Calls choose_agent_slot() directly, without the loop. The order is trial, current, previous,
// built-in, and the note tells why each slot before the chosen one was passed over. Two passed
// slots give two reasons in one note, while a slot that can be used at once gives no note.
TEST_F(SuperviseTest, ChoiceOrderAndNotes) {
    k.release("1.0", {});
    k.release("2.0", {});
    k.release("3.0", {});
    // Removed after the release was made, so the manifest still lists the file and the check of
    // 3.0 must fail. 9.9 has no folder at all, which gives the other kind of reason.
    std::filesystem::remove(k.release_folder("3.0") / "files" / "script.txt");
    const std::string missing = "파일이 없다: script.txt";
    struct Case {
        const char* name;
        slots::Slots slots;
        BarredVersions barred;
        bool key = true;
        AgentChoice want;
    } cases[] = {
        {"fresh install", {}, {}, true, {AgentRole::Current, bundled, std::nullopt}},
        {"a verified current release",
         {.current = rel("1.0")},
         {},
         true,
         {AgentRole::Current, rel("1.0"), std::nullopt}},
        {"current broken, previous verified",
         {.current = rel("3.0"), .previous = rel("1.0")},
         {},
         true,
         {AgentRole::Previous, rel("1.0"), "쓰던 3.0 을 띄우지 않았다: " + missing}},
        {"current and previous unusable",
         {.current = rel("3.0"), .previous = rel("9.9")},
         {},
         true,
         {AgentRole::Bundled, bundled,
          "쓰던 3.0 을 띄우지 않았다: " + missing +
              ". 그 전의 9.9 도 띄우지 않았다: " + (k.release_folder("9.9") / "manifest.json").string() +
              " 를 읽지 못했다: No such file or directory (os error 2)"}},
        {"a barred current",
         {.current = rel("1.0"), .previous = rel("2.0")},
         {"1.0"},
         true,
         {AgentRole::Previous, rel("2.0"), "쓰던 1.0 을 띄우지 않았다: 이번 실행에서 거듭 바로 끝났다"}},
        {"a current of unknown kind",
         {.current = slots::AppSlot(hv::json::Unknown{})},
         {},
         true,
         {AgentRole::Bundled, bundled, "쓰던 ? 을 띄우지 않았다: 이 hv-boot 가 모르는 자리다"}},
        {"no trusted key",
         {.current = rel("1.0"), .previous = rel("2.0")},
         {},
         false,
         {AgentRole::Bundled, bundled,
          "쓰던 1.0 을 띄우지 않았다: 이 hv-boot 에는 믿는 서명 열쇠가 없다. 그 전의 2.0 도 띄우지 않았다: 이 hv-boot 에는 "
          "믿는 서명 열쇠가 없다"}},
        {"a trial",
         {.current = rel("1.0"), .trial = slots::Trial{version("2.0"), 0}},
         {},
         true,
         {AgentRole::Trial, rel("2.0"), std::nullopt}},
    };
    // Not const, because the choice changes the slots it is given: launching a trial raises its
    // count.
    for (auto& c : cases) {
        // Works on a copy, so the case without a key does not take it away from the cases after
        // it.
        BootContext ctx = k.ctx;
        if (!c.key) ctx.trusted_key.reset();
        EXPECT_EQ(choose_agent_slot(c.slots, ctx, c.barred, 5), c.want) << c.name;
    }
}

// The count goes up with the choice itself, to 1, 2 and 3. The fourth choice finds 3, closes the
// trial as reverted and falls to the current release in the same call. That call passes 7 instead
// of 5, so the saved time shows which choice made the revert.
TEST_F(SuperviseTest, TrialLaunchedThreeTimesIsRevertedAtTheFourthChoice) {
    k.release("1.0", {});
    k.release("2.0", {});
    slots::Slots s{.current = rel("1.0"), .trial = slots::Trial{version("2.0"), 0}};
    for (std::uint32_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(choose_agent_slot(s, k.ctx, {}, 5).role, AgentRole::Trial);
        EXPECT_EQ(s.trial->launches, i);
    }
    EXPECT_EQ(choose_agent_slot(s, k.ctx, {}, 7), (AgentChoice{AgentRole::Current, rel("1.0"), std::nullopt}));
    EXPECT_FALSE(s.trial);
    ASSERT_TRUE(s.last);
    EXPECT_EQ(s.last->result, slots::TrialResult::Reverted);
    EXPECT_EQ(s.last->detail, "확인하기 전에 3번 다시 켜졌다");
    EXPECT_EQ(s.last->at, 7);
}

// All listed files are intact here; one extra file is enough to fail the release. The trial is
// reverted before anything of it runs, so the first launch is already the current agent. Its note
// stays empty, because the current slot itself was usable.
TEST_F(SuperviseTest, ReleaseWithAnUnlistedFileIsRevertedBeforeLaunch) {
    k.release("2.0", {});
    std::ofstream(k.release_folder("2.0") / "files" / "extra.dll") << "x";
    k.save({.trial = slots::Trial{version("2.0"), 0}});
    world.stop_after = 1;
    run();
    EXPECT_EQ(roles(), (std::vector<std::string>{"current "}));
    EXPECT_EQ(world.launched[0].env.at("HV_AGENT_NOTE"), "");
    auto s = k.load();
    ASSERT_TRUE(s.last);
    EXPECT_EQ(s.last->detail, "서명과 파일 확인을 통과하지 못했다: 목록에 없는 것이 있다: " +
                                  (k.release_folder("2.0") / "files" / "extra.dll").string());
}

// The limit is written in minutes when it divides evenly, so 420 seconds reads as 7 minutes while
// 90 stays in seconds. The trial agent never ends by itself, so the loop has to end it, and the
// second launch falls on the very second of the limit, with no back-off between.
TEST_F(SuperviseTest, TrialsThatDoNotConfirmInTimeAreReverted) {
    struct Case {
        std::uint64_t secs;
        const char* text;
    } cases[] = {{90, "90초"}, {420, "7분"}};
    for (const auto& c : cases) {
        Kiosk kiosk;
        kiosk.release("2.0", {});
        kiosk.save({.trial = slots::Trial{version("2.0"), 0}});
        kiosk.ctx.trial_time = c.secs;
        World w;
        w.stop_after = 2;
        w.script = [](std::size_t) { return Script{}; };  // never ends by itself
        auto [sender, receiver] = make_stop_channel();
        supervise(kiosk.ctx, receiver, w.seams());
        ASSERT_EQ(w.launched.size(), 2u);
        EXPECT_EQ(w.launched[1].at, c.secs) << "the next build at once";
        EXPECT_EQ(w.launched[1].env.at("HV_AGENT_ROLE"), "current");
        auto s = kiosk.load();
        ASSERT_TRUE(s.last);
        EXPECT_EQ(s.last->detail, std::string(c.text) + " 안에 확인하지 않았다");
        EXPECT_TRUE(logs.contains(std::string("시험 중인 에이전트가 ") + c.text + " 안에 확인하지 않았다. 되돌린다"));
    }
}

// The confirmation and the exit show up in the same look at the agent. The loop has to read the
// confirmation before it judges the exit, or a trial that did confirm would be reverted.
TEST_F(SuperviseTest, ConfirmationWrittenJustBeforeTheExitCommits) {
    k.release("1.0", {});
    k.release("2.0", {});
    k.save({.current = rel("1.0"), .trial = slots::Trial{version("2.0"), 0}});
    world.stop_after = 2;
    world.script = [&](std::size_t i) {
        if (i > 0) return Script{};
        return Script{.exit_after = 5, .code = 0, .tick = [&](std::uint64_t at) {
                          // Needs a look at exactly second 5, so the loop's wait between looks
                          // must land on it. The same holds for second 30 in the test of an
                          // accepted try.
                          if (at == 5) k.confirm("2.0");
                      }};
    };
    run();
    auto s = k.load();
    EXPECT_EQ(s.current, rel("2.0"));
    EXPECT_EQ(s.previous, rel("1.0"));
    EXPECT_FALSE(s.trial);
    EXPECT_EQ(s.last->result, slots::TrialResult::Confirmed);
    EXPECT_EQ(roles(), (std::vector<std::string>{"trial 2.0", "current 2.0"}));
    EXPECT_EQ(world.backoffs, (std::vector<std::uint64_t>{1})) << "the end then takes the normal back-off";
}

// The file exists before the trial agent is launched, so it cannot come from this run of it. It
// names the right version and must still not count; otherwise an old confirmation could commit a
// build that never proved itself. It is deleted, and the trial stays open with one launch.
TEST_F(SuperviseTest, StaleConfirmationIsDropped) {
    k.release("2.0", {});
    k.save({.trial = slots::Trial{version("2.0"), 0}});
    k.confirm("2.0");
    world.stop_after = 1;
    world.script = [](std::size_t) { return Script{}; };
    run();
    EXPECT_TRUE(logs.contains("시험 중인 버전이 아닌 확인이라 버린다 version=2.0"));
    EXPECT_FALSE(fs::exists(k.ctx.agent_dir / "agent-confirm.json"));
    auto s = k.load();
    EXPECT_EQ(s.current, bundled);
    ASSERT_TRUE(s.trial) << "still on trial, launched once";
    EXPECT_EQ(s.trial->launches, 1u);
}

// The request arrives while an agent that would never stop is running, so the loop has to end it.
// Ending an agent on purpose is not a failure and takes no back-off.
TEST_F(SuperviseTest, AcceptedTryRestartsAtOnce) {
    k.release("2.0", {});
    world.stop_after = 2;
    world.script = [&](std::size_t i) {
        if (i > 0) return Script{};
        return Script{.tick = [&](std::uint64_t at) {
            if (at == 30) k.ask_try("2.0");
        }};
    };
    run();
    EXPECT_EQ(roles(), (std::vector<std::string>{"current ", "trial 2.0"}));
    EXPECT_EQ(world.launched[1].at, 30u) << "restarted without a wait";
    EXPECT_TRUE(world.backoffs.empty());
    EXPECT_TRUE(logs.contains("시험 요청을 받아들였다. 지금 에이전트를 끝내고 새 버전을 띄운다"));
}

// Every run lasts 3 seconds and counts as a quick exit. The wait doubles from 1 to 16 seconds over
// five exits, and after the fifth the release is barred for the rest of this run, so the sixth
// launch is the built-in agent with a note that says why.
TEST_F(SuperviseTest, QuickExitsBackOffThenBarTheRelease) {
    k.release("1.0", {});
    k.save({.current = rel("1.0")});
    world.stop_after = 6;
    world.script = [](std::size_t) { return Script{.exit_after = 3, .code = 1}; };
    run();
    EXPECT_EQ(world.backoffs, (std::vector<std::uint64_t>{1, 2, 4, 8, 16}));
    EXPECT_EQ(roles(), (std::vector<std::string>{"current 1.0", "current 1.0", "current 1.0", "current 1.0",
                                                 "current 1.0", "bundled "}));
    EXPECT_EQ(world.launched[5].env.at("HV_AGENT_NOTE"), "쓰던 1.0 을 띄우지 않았다: 이번 실행에서 거듭 바로 끝났다");
    EXPECT_TRUE(logs.contains("에이전트가 거듭 바로 끝난다. 이번 실행에서는 이 버전을 쓰지 않는다 version=1.0"));
    EXPECT_EQ(logs.count("wait_secs=16"), 1u);
    // Accepts the field with or without quotes, so the test does not depend on how the log writes
    // a value with spaces.
    EXPECT_TRUE(logs.contains("why=\"exit code: 1\"") || logs.contains("why=exit code: 1"));
}

// The third agent, index 2, lives 120 seconds. The waits go 1, 2 for the first two quick exits,
// then back to 1 after the long run. The next quick exit is counted as the first again, so it also
// waits 1 and not 2.
TEST_F(SuperviseTest, LongRunResetsTheQuickExitCount) {
    world.stop_after = 5;
    world.script = [](std::size_t i) { return Script{.exit_after = i == 2 ? 120u : 3u, .code = 1}; };
    run();
    EXPECT_EQ(world.backoffs, (std::vector<std::uint64_t>{1, 2, 1, 1}));
}

// An exit after 2 seconds would cost an agent in normal use a back-off. On trial it ends the trial
// instead, and the current release starts without a wait.
TEST_F(SuperviseTest, TrialEndingBeforeConfirmingIsRevertedAndThePreviousBuildRuns) {
    k.release("1.0", {});
    k.release("2.0", {});
    k.save({.current = rel("1.0"), .trial = slots::Trial{version("2.0"), 0}});
    world.stop_after = 2;
    world.script = [](std::size_t i) { return i == 0 ? Script{.exit_after = 2, .code = 1} : Script{}; };
    run();
    EXPECT_EQ(roles(), (std::vector<std::string>{"trial 2.0", "current 1.0"}));
    auto s = k.load();
    EXPECT_EQ(s.last->detail, "확인하기 전에 끝났다(exit code: 1)");
    EXPECT_TRUE(world.backoffs.empty());
}

// Release 1.0 is intact and set as current, and a request is waiting, yet neither may be used when
// the folder is not trusted. The role is bundled and not current, because the slots are not
// consulted. The slot file must stay the same to the byte and the request must remain unread.
TEST_F(SuperviseTest, UntrustedModeRunsOnlyTheBuiltInAgentAndTouchesNothing) {
    k.release("1.0", {});
    k.save({.current = rel("1.0")});
    k.ask_try("1.0");
    const std::string before = read_text(k.ctx.agent_dir / "agent-slot.json");
    k.ctx.untrusted = "누군가 바꿀 수 있다";
    // The default script ends each agent at once, so two launches also show that a restart keeps
    // to the built-in agent.
    world.stop_after = 2;
    run();
    EXPECT_EQ(roles(), (std::vector<std::string>{"bundled ", "bundled "}));
    EXPECT_EQ(world.launched[0].env.at("HV_AGENT_NOTE"),
              "에이전트 폴더를 믿을 수 없어 내장 에이전트만 띄운다: 누군가 바꿀 수 있다");
    EXPECT_EQ(read_text(k.ctx.agent_dir / "agent-slot.json"), before);
    EXPECT_TRUE(fs::exists(k.ctx.agent_dir / "agent-try.json"));
}

}  // namespace
}  // namespace hv::boot
