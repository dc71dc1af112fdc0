// The loop with real agent processes and the real starter: what the agent sees, trials ended
// by the agent's own exit or confirmation, untrusted mode, the built-in agent's own trust and
// agent.log's size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "hv/testing/log_capture.hpp"
#include "support.hpp"

namespace hv::boot {
namespace {

using namespace testing;

// Polls until `done` holds; the limit only guards against a hang.
template <class F>
bool eventually(F done) {
    // 3000 looks with 10 ms between them give a wait of at least 30 seconds before the test fails.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return done();
}

// The loop on its own thread, stopped and joined when the test is done with it.
class Running {
public:
    // The context is copied, so a test must finish changing `k.ctx` before it builds a Running;
    // later changes don't reach the loop. Both channel ends are stored before the thread starts,
    // because the thread reads `receiver_` through `this`.
    explicit Running(const BootContext& ctx) : ctx_(ctx) {
        auto [s, r] = make_stop_channel();
        sender_.emplace(std::move(s));
        receiver_.emplace(std::move(r));
        thread_ = std::thread([this] { supervise(ctx_, *receiver_); });
    }
    ~Running() { stop(); }
    // May be called more than once: the sender is dropped after its one signal and a joined thread
    // is no longer joinable, so the destructor does nothing after an explicit stop. Once it
    // returns, `supervise` has returned too.
    void stop() {
        if (sender_) {
            sender_->send();
            sender_.reset();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    BootContext ctx_;
    std::optional<StopSender> sender_;
    std::optional<StopReceiver> receiver_;
    std::thread thread_;
};

class AgentTest : public ::testing::Test {
protected:
    hv::testing::LogCapture logs;
    Kiosk k;
    // Built from `k.root`, so it must stay declared after `k`.
    const fs::path out = k.root.parent_path() / "seen";
};

TEST_F(AgentTest, AgentSeesItsFourVariables) {
    k.builtin({"env " + out.string(), "sleep"});
    Running loop(k.ctx);
    // The note is the last of the four expected lines, so waiting for it avoids comparing a file
    // that holds only the first ones.
    ASSERT_TRUE(eventually([&] { return read_text(out).find("HV_AGENT_NOTE=") != std::string::npos; }));
    EXPECT_EQ(read_text(out),
              "HV_KIOSK_ROOT=" + k.root.string() + "\nHV_AGENT_ROLE=current\nHV_AGENT_VERSION=\nHV_AGENT_NOTE=\n");
}

TEST_F(AgentTest, TrialExitingAtStartIsRevertedAndThePreviousBuildRuns) {
    k.release("1.0", {"env " + out.string(), "sleep"});
    // This build has no `env` step, so `out` can only come from 1.0 running after the trial ended.
    k.release("2.0", {"exit 1"});
    k.save({.current = rel("1.0"), .trial = slots::Trial{version("2.0"), 0}});
    Running loop(k.ctx);
    ASSERT_TRUE(eventually([&] { return read_text(out).find("HV_AGENT_NOTE=") != std::string::npos; }));
    EXPECT_NE(read_text(out).find("HV_AGENT_ROLE=current\nHV_AGENT_VERSION=1.0\n"), std::string::npos);
    auto s = k.load();
    EXPECT_EQ(s.current, rel("1.0"));
    EXPECT_FALSE(s.trial);
    ASSERT_TRUE(s.last);
    EXPECT_EQ(s.last->result, slots::TrialResult::Reverted);
    EXPECT_EQ(s.last->detail, "확인하기 전에 끝났다(exit code: 1)");
}

TEST_F(AgentTest, TrialThatConfirmsBecomesCurrent) {
    k.release("1.0", {"sleep"});
    k.release("2.0", {"confirm", "sleep"});
    k.save({.current = rel("1.0"), .trial = slots::Trial{version("2.0"), 0}});
    Running loop(k.ctx);
    ASSERT_TRUE(eventually([&] { return k.load().current == rel("2.0"); }));
    auto s = k.load();
    EXPECT_EQ(s.previous, rel("1.0"));
    EXPECT_EQ(s.last->result, slots::TrialResult::Confirmed);
    // Joining the loop first ensures that its message about the stop signal has been logged before
    // the check.
    loop.stop();
    EXPECT_TRUE(logs.contains("시험 중인 에이전트가 확인했다. 이 버전을 쓴다 version=2.0"));
    EXPECT_TRUE(logs.contains("멈추라는 신호를 받았다. 에이전트를 끝낸다"));
}

TEST_F(AgentTest, UntrustedModeRunsTheBuiltInAgentWithItsOutputDiscarded) {
    // Printing comes before `env`, so once `out` is there the agent has already produced output
    // that could have created a log.
    k.builtin({"print 1000", "env " + out.string(), "sleep"});
    k.ctx.untrusted = "시험";
    Running loop(k.ctx);
    ASSERT_TRUE(eventually([&] { return read_text(out).find("HV_AGENT_NOTE=") != std::string::npos; }));
    EXPECT_NE(read_text(out).find("HV_AGENT_ROLE=bundled\n"), std::string::npos);
    loop.stop();
    EXPECT_FALSE(fs::exists(k.ctx.agent_dir / "logs"));
    EXPECT_FALSE(fs::exists(k.ctx.agent_dir / "agent-slot.json"));
}

TEST_F(AgentTest, BuiltInAgentInAWorldWritableFolderIsNotStarted) {
    const fs::path events = k.root.parent_path() / "events.jsonl";
    ::setenv("HV_EVENT_LOG", events.c_str(), 1);
    k.builtin({"env " + out.string(), "sleep"});
    ::chmod(k.builtin_folder.c_str(), 0777);
    {
        // The inner scope joins the loop's thread before the environment is changed again, since
        // `unsetenv` must not run while another thread may read it.
        Running loop(k.ctx);
        // A missing `out` proves nothing until the loop has made its decision, so the refusal is
        // awaited first.
        logs.wait_for("내장 에이전트를 믿을 수 없어 띄우지 않는다");
    }
    ::unsetenv("HV_EVENT_LOG");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_NE(read_text(events).find("\"text\":\"hv-boot: 내장 에이전트를 믿을 수 없어 띄우지 않습니다: "),
              std::string::npos);
}

TEST_F(AgentTest, AgentWritingTwentyMebibytesLeavesAgentLogNearFive) {
    // 20 * 1024 * 1024 = 20971520 bytes; `out` appears only after the print step.
    k.builtin({"print 20971520", "env " + out.string(), "sleep"});
    Running loop(k.ctx);
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    loop.stop();
    const fs::path log = k.ctx.agent_dir / "logs" / "agent.log";
    constexpr std::uintmax_t limit = 5 * 1024 * 1024;
    // 5242880 + 16384 = 5259264 bytes at most: the log may pass the limit a little, but not grow
    // with the output.
    EXPECT_LE(fs::file_size(log), limit + 16384);
    ASSERT_TRUE(fs::exists(log.string() + ".1"));
    // The set-aside file must be larger than the limit, which shows that the log is changed over
    // after passing 5 MiB, not before.
    EXPECT_GT(fs::file_size(log.string() + ".1"), limit);
    EXPECT_LE(fs::file_size(log.string() + ".1"), limit + 16384);
}

}  // namespace
}  // namespace hv::boot
