// Launcher and agent builds staged from a folder store and handed to the fake agent, and the
// confirmation of a launcher on trial, with the agent's time limits on a clock the test moves.
#include "hv/launcher/self_update.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_support.hpp"
#include "hv/json/codec.hpp"
#include "hv/launcher/blocking.hpp"
#include "hv/proto/identity.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hv::testing::ManualSteadyClock;
using proto::LauncherUpdatePhase;

// For version texts known to be valid: the result is dereferenced without handling an error.
proto::ReleaseVersion version(const char* text) { return *proto::release_version_new(text); }

// Runs the updaters on a loop thread with all their folders in one temporary directory. Releases
// are packed into `store()` and staged into `releases()`; the fake agent is steered by `script()`
// and writes the requests it gets to `received()`. Tests start jobs from their own thread and
// follow them through the watched record.
class Updates : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(pipes());
        ::setenv("HV_PIPE_DIR", pipes().c_str(), 1);
        // `work_` already exists as a member, so `run()` does not return while nothing is queued
        // yet.
        loop_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        // Dropping the guard is not enough: a task may still be waiting on the manual clock, which
        // nobody moves any more, and the join would then hang.
        io_.stop();
        loop_.join();
        // The loop starts no staging now; one under way still hands its result to `io_`.
        EXPECT_TRUE(wait_for_own_thread_jobs(20s));
        ::unsetenv("HV_PIPE_DIR");
    }

    fs::path pipes() const { return dir_.path() / "pipes"; }
    fs::path store() const { return dir_.path() / "store"; }
    fs::path releases() const { return dir_.path() / "data" / "releases"; }
    fs::path script() const { return dir_.path() / "script"; }
    fs::path received() const { return dir_.path() / "received"; }

    // The script is written before the program starts. The caller keeps the returned pointer for
    // as long as the agent should answer.
    std::unique_ptr<hv::testing::Program> agent(const std::string& script_text) {
        write_whole(script(), script_text);
        return start_fake_agent(pipes(), {"script", script().string(), "record", received().string()});
    }

    // Leaving out the store makes `current` fail, and leaving out the key leaves `trusted_key`
    // unset. The tests of failed staging use both.
    std::shared_ptr<LayerUpdater> updater(Layer layer, bool with_store = true, bool with_key = true) {
        StoreAccess access;
        const fs::path folder = store();
        // Holds its own copies of the flag and the path because the updater calls it later, after
        // this function has returned.
        access.current = [with_store, folder]() -> Result<std::string> {
            if (!with_store) return fail("이 런처에는 릴리스 보관소가 정해져 있지 않다(--releases)");
            return folder.string();
        };
        access.open = [](const std::string& s) -> Result<SourcePtr> {
            return std::make_shared<const release::FolderSource>(fs::path(s));
        };
        LayerSettings settings{layer, releases(), std::nullopt, access};
        if (with_key) settings.trusted_key = release::trusted_key();
        return std::make_shared<LayerUpdater>(io_.get_executor(), std::move(settings));
    }

    // The record once the job has ended.
    proto::LauncherUpdate final_record(const LayerUpdater& u) {
        // Final means any phase but Fetching and Handing. The record of an earlier job is final
        // too and would be returned at once, so call this after `apply_layer` has begun the new
        // one.
        auto watch = u.self_update_notified();
        for (;;) {
            // There are two optionals here: the outer says whether a value came at all, the inner
            // whether there is a record yet.
            auto value = next_value(io_, watch);
            if (value && *value && (*value)->phase != LauncherUpdatePhase::Fetching &&
                (*value)->phase != LauncherUpdatePhase::Handing)
                return **value;
        }
    }
    // A watch keeps the latest value and can skip one that is quickly replaced, so use this for a
    // phase that the test holds in place, such as Handing while the agent delays its answer.
    proto::LauncherUpdate record_in(const LayerUpdater& u, LauncherUpdatePhase phase) {
        auto watch = u.self_update_notified();
        for (;;) {
            auto value = next_value(io_, watch);
            if (value && *value && (*value)->phase == phase) return **value;
        }
    }

    static std::string reply_text(const proto::CommandReply& reply) { return json::encode(reply); }

    hv::testing::TempDir dir_;
    ManualSteadyClock clock_;  // outlives the tasks on the loop that wait on it
    boost::asio::io_context io_;
    // Declared after `io_`, from which it is made.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::thread loop_;
};

TEST_F(Updates, AStagedLauncherIsHandedToTheAgentWithTheCommandsFlags) {
    hv::testing::LogCapture logs("info");
    pack_release(store(), "launcher", "2.0.0");
    // A script line names the request, then how to answer it, then the answer itself.
    auto p = agent(R"(try_launcher line {"kind":"done","message":"받았다"})");
    auto u = updater(Layer::Launcher);
    EXPECT_EQ(u->read_update_state(), std::nullopt);
    // This "done" only says that the job was taken on. How it ended is in the record, which is why
    // the test waits for that next.
    EXPECT_EQ(reply_text(apply_layer(u, version("2.0.0"), false, false)),
              R"({"status":"done","output":"런처 2.0.0 을 받아 에이전트에 맡깁니다. 진행은 상태 보고에 나옵니다"})");
    const auto record = final_record(*u);
    EXPECT_EQ(record.phase, LauncherUpdatePhase::Handed);
    EXPECT_EQ(record.detail, "받았다");
    EXPECT_EQ(record.version.str(), "2.0.0");
    EXPECT_TRUE(record.started_at.has_value());
    // With both flags false `retry` is still written and `allow_older` is left out. The next test
    // has the line with both true.
    EXPECT_EQ(slurp_file(received()), "{\"kind\":\"try_launcher\",\"version\":\"2.0.0\",\"retry\":false}\n");
    EXPECT_TRUE(fs::exists(releases() / "launcher" / "2.0.0" / "files" / "hv-launcher.exe"));
    // Both messages are counted without waiting, so they must be logged before the record turns
    // Handed.
    EXPECT_EQ(logs.count(
                  "INFO hv_launcher::self_update: 새 릴리스를 받아 두었다. 에이전트에 맡긴다 layer=런처 version=2.0.0"),
              1u);
    EXPECT_EQ(
        logs.count(
            "INFO hv_launcher::self_update: 에이전트가 새 릴리스를 받아들였다 layer=런처 version=2.0.0 detail=받았다"),
        1u);
}

TEST_F(Updates, OneJobPerLayerAtATimeAndTheLayersApart) {
    pack_release(store(), "launcher", "2.0.0");
    pack_release(store(), "agent", "3.0.0");
    // The agent holds back its answer until this file exists, which keeps the launcher's job in
    // Handing for as long as the test needs.
    const fs::path go = dir_.path() / "go";
    auto p = agent("try_launcher after " + go.string() + R"( line {"kind":"done","message":"m"})");
    auto launcher = updater(Layer::Launcher);
    auto agent_layer = updater(Layer::Agent);
    ASSERT_TRUE(std::holds_alternative<proto::CommandReplyDone>(apply_layer(launcher, version("2.0.0"), true, true)));
    // From here on the launcher's job cannot end by itself, so the refusal below does not depend
    // on how fast the fetch is.
    record_in(*launcher, LauncherUpdatePhase::Handing);
    // 2.0.1 was never packed, yet the reason names 2.0.0: the running job is checked before the
    // new version is looked for.
    EXPECT_EQ(reply_text(apply_layer(launcher, version("2.0.1"), false, false)),
              R"({"status":"failed","reason":"런처 2.0.0 을 바꾸는 중이다. 끝난 뒤에 다시 시킨다"})");
    EXPECT_EQ(launcher->read_update_state()->version.str(), "2.0.0");
    EXPECT_EQ(
        reply_text(apply_layer(agent_layer, version("3.0.0"), false, false)),
        R"({"status":"done","output":"에이전트 3.0.0 을 받아 에이전트에 맡깁니다. 진행은 상태 보고에 나옵니다"})");
    // An agent that does not know the agent's swap.
    const auto agent_record = final_record(*agent_layer);
    EXPECT_EQ(agent_record.phase, LauncherUpdatePhase::Unsupported);
    EXPECT_EQ(agent_record.detail,
              "에이전트가 에이전트 바꾸기를 모른다(옛 에이전트). 에이전트는 그대로다. 앱 바꾸기는 전과 같이 된다");
    // Creating the file lets the agent answer.
    std::ofstream(go.string()) << "";
    EXPECT_EQ(final_record(*launcher).phase, LauncherUpdatePhase::Handed);
    // Both layers' requests land in one file, so each line is searched for instead of comparing
    // the whole text.
    const std::string lines = slurp_file(received());
    EXPECT_NE(lines.find("{\"kind\":\"try_launcher\",\"version\":\"2.0.0\",\"retry\":true,\"allow_older\":true}\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("{\"kind\":\"try_agent\",\"version\":\"3.0.0\",\"retry\":false}\n"), std::string::npos)
        << lines;
    // A final record lets the next command in.
    EXPECT_TRUE(std::holds_alternative<proto::CommandReplyDone>(apply_layer(launcher, version("2.0.0"), false, false)));
    // Lets the job end while the agent is still there to answer it.
    final_record(*launcher);
}

TEST_F(Updates, WhatTheAgentAnswersIsWhatTheRecordSays) {
    pack_release(store(), "launcher", "2.0.0");
    // A reason given by the agent is passed on unchanged. A kind that is not known, such as
    // "later", counts as unsupported. With `nolf` the JSON is complete but its line feed never
    // comes, and that is not taken as an answer.
    struct Case {
        std::string script;  // none: no agent at all
        LauncherUpdatePhase phase;
        std::string detail;
    } cases[] = {
        {R"(try_launcher line {"kind":"failed","reason":"옛 버전이다"})", LauncherUpdatePhase::Failed, "옛 버전이다"},
        {R"(try_launcher line {"kind":"status","status":{"agent_version":"a"}})", LauncherUpdatePhase::Failed,
         "에이전트가 묻지 않은 것으로 답했다"},
        {R"(try_launcher line {"kind":"unsupported"})", LauncherUpdatePhase::Unsupported,
         "에이전트가 런처 바꾸기를 모른다(옛 에이전트). 런처는 그대로다. 앱 바꾸기는 전과 같이 된다"},
        {R"(try_launcher line {"kind":"later"})", LauncherUpdatePhase::Unsupported,
         "에이전트가 런처 바꾸기를 모른다(옛 에이전트). 런처는 그대로다. 앱 바꾸기는 전과 같이 된다"},
        {R"(try_launcher nolf {"kind":"done","message":"m"})", LauncherUpdatePhase::Failed,
         "에이전트가 답을 끝내지 않고 끊었다"},
        {"", LauncherUpdatePhase::Unsupported, std::string(agent_pipe_missing_text)},
    };
    for (const auto& c : cases) {
        std::unique_ptr<hv::testing::Program> p;
        if (!c.script.empty()) p = agent(c.script);
        // A new updater for each case, so `final_record` cannot return the record of the case
        // before.
        auto u = updater(Layer::Launcher);
        apply_layer(u, version("2.0.0"), false, false);
        const auto record = final_record(*u);
        EXPECT_EQ(record.phase, c.phase) << c.script;
        EXPECT_EQ(record.detail, c.detail) << c.script;
    }
}

TEST_F(Updates, NothingReachesTheAgentWhenStagingFails) {
    // Packed with another seed than the releases that are accepted elsewhere, so its signature
    // does not match the trusted key.
    pack_release(store(), "launcher", "2.0.0", other_seed);
    // An agent is listening all the while; otherwise the missing `received()` below would prove
    // nothing.
    auto p = agent("");
    // The first case lacks both store and key and reports the store, so the store is asked for
    // first. The third meets the wrong signature and the fourth a version that was never packed.
    struct Case {
        bool store;
        bool key;
        const char* version;
        std::string detail;  // its start
    } cases[] = {
        {false, false, "2.0.0", "이 런처에는 릴리스 보관소가 정해져 있지 않다(--releases)"},
        {true, false, "2.0.0", "이 런처에는 믿는 서명 열쇠가 없다. 어떤 릴리스도 받아들이지 않는다"},
        {true, true, "2.0.0", ""},
        {true, true, "9.9.9", ""},
    };
    hv::testing::LogCapture logs("info");
    for (const auto& c : cases) {
        auto u = updater(Layer::Launcher, c.store, c.key);
        apply_layer(u, version(c.version), false, false);
        const auto record = final_record(*u);
        EXPECT_EQ(record.phase, LauncherUpdatePhase::Failed) << c.version;
        ASSERT_TRUE(record.detail.has_value());
        EXPECT_TRUE(record.detail->starts_with(c.detail)) << *record.detail;
        EXPECT_FALSE(record.detail->empty());
    }
    // One warning per case, so no failure is silent and none is logged twice.
    EXPECT_EQ(logs.count("WARN hv_launcher::self_update: 새 릴리스를 받아 두지 못했다 layer=런처"), std::size(cases));
    EXPECT_FALSE(fs::exists(received()));
    // A release that was refused leaves no folder under its version that could later pass for a
    // staged one.
    EXPECT_FALSE(fs::exists(releases() / "launcher" / "2.0.0"));
}

TEST_F(Updates, StagingRemovesEveryCopyStagedBefore) {
    pack_release(store(), "agent", "1.0.0");
    pack_release(store(), "agent", "2.0.0");
    auto p = agent(R"(try_agent line {"kind":"done","message":"m"})");
    auto u = updater(Layer::Agent);
    apply_layer(u, version("2.0.0"), false, false);
    EXPECT_EQ(final_record(*u).phase, LauncherUpdatePhase::Handed);
    // Going back from 2.0.0 to 1.0.0 shows that a copy is removed for having been staged earlier,
    // not for being the lower version.
    apply_layer(u, version("1.0.0"), false, true);
    EXPECT_EQ(final_record(*u).phase, LauncherUpdatePhase::Handed);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(releases() / "agent")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"1.0.0"});
}

TEST(TrialAppProblem, JudgesInTheOrderOfTheRules) {
    using proto::AppState;
    // Several rules fit most rows, so the expected text shows which comes first. Running is good
    // even after 5 restarts and 500 s, and having been seen outweighs a crash loop. A missing
    // executable is named before the restarts, and 2 restarts before the time. With 1 restart, 120
    // s is already a problem while 119 s still waits.
    struct Case {
        AppState state;
        std::uint32_t restarts;
        bool seen;
        int secs;
        TrialJudgement::Kind kind;
        const char* why;
    } cases[] = {
        {AppState::Running, 5, false, 500, TrialJudgement::Good, ""},
        {AppState::CrashLooping, 5, true, 500, TrialJudgement::Good, ""},
        {AppState::CrashLooping, 5, false, 500, TrialJudgement::Problem, "키오스크 앱이 거듭 죽는다"},
        {AppState::NotInstalled, 5, false, 500, TrialJudgement::Problem, "키오스크 앱 실행 파일이 없다"},
        {AppState::Starting, 2, false, 500, TrialJudgement::Problem, "키오스크 앱이 뜨기 전에 2번 끝났다"},
        {AppState::Starting, 1, false, 120, TrialJudgement::Problem, "키오스크 앱이 120초 안에 뜨지 않았다"},
        {AppState::Starting, 1, false, 119, TrialJudgement::Wait, ""},
        {AppState::Unknown, 0, false, 0, TrialJudgement::Wait, ""},
    };
    for (const auto& c : cases) {
        const auto j = trial_app_problem(c.state, c.restarts, c.seen, std::chrono::seconds(c.secs));
        EXPECT_EQ(j.kind, c.kind) << c.why;
        EXPECT_EQ(j.why, c.why);
    }
}

// Adds the environment from which a launcher learns that it is on trial and as which version. It
// is set before any test body calls `start_trial_confirm`.
class TrialConfirm : public Updates {
protected:
    void SetUp() override {
        Updates::SetUp();
        ::setenv("HV_LAUNCHER_ROLE", "trial", 1);
        ::setenv("HV_LAUNCHER_VERSION", "2.0.0", 1);
    }
    void TearDown() override {
        ::unsetenv("HV_LAUNCHER_ROLE");
        ::unsetenv("HV_LAUNCHER_VERSION");
        Updates::TearDown();
    }
};

TEST_F(TrialConfirm, OnlyATrialLauncherWithAVersionConfirms) {
    struct Case {
        const char* role;
        const char* version;
        // True where there is nothing to confirm: the flag then starts out set and nobody has to
        // wait for it.
        bool confirmed_at_start;
    } cases[] = {{"trial", "2.0.0", false}, {"Trial", "2.0.0", true}, {"current", "2.0.0", true},
                 {"trial", ".bad", true},   {nullptr, "2.0.0", true}, {"trial", nullptr, true}};
    for (const auto& c : cases) {
        c.role ? ::setenv("HV_LAUNCHER_ROLE", c.role, 1) : ::unsetenv("HV_LAUNCHER_ROLE");
        c.version ? ::setenv("HV_LAUNCHER_VERSION", c.version, 1) : ::unsetenv("HV_LAUNCHER_VERSION");
        // Stays false, so a flag that is true can only come from the role or the version. The role
        // is compared with its case ("Trial" is not a trial), and ".bad" is no version.
        auto [welcomed, welcomed_view] = async::watch(false);
        auto flag = start_trial_confirm(io_.get_executor(), TrialInputs{.welcomed = welcomed_view});
        EXPECT_EQ(flag.latest(), c.confirmed_at_start) << (c.role ? c.role : "-") << (c.version ? c.version : "-");
    }
}

TEST_F(TrialConfirm, WithoutTheAppItConfirmsAfterTheWelcomeAndRetriesWhileTheAgentIsAway) {
    hv::testing::LogCapture logs("info");
    // The fixture's clock and not a local one, because the task may still be waiting on it when
    // the test body has returned.
    auto& clock = clock_;
    auto [welcomed, welcomed_view] = async::watch(false);
    auto flag = start_trial_confirm(io_.get_executor(), TrialInputs{.welcomed = welcomed_view, .clock = &clock});
    // Being started is not enough: nothing is confirmed before the server's welcome.
    EXPECT_FALSE(flag.latest());
    EXPECT_EQ(
        logs.count("INFO hv_launcher::self_update: 에이전트가 시험으로 띄운 런처다. 서버에 닿고 앱이 멀쩡하면 확인을 "
                   "보낸다 version=2.0.0 healthy_secs=300"),
        1u);
    welcomed.set(true);
    // No agent: the first exchange fails and the next waits 15 seconds.
    clock.wait_for_sleeper(ManualSteadyClock::start + 15s);
    EXPECT_EQ(logs.matching("에이전트에 확인을 보내지 못했다"),
              std::vector<std::string>{" WARN hv_launcher::self_update: 에이전트에 확인을 보내지 못했다. 다시 보낸다 "
                                       "version=2.0.0 reason=\"" +
                                       std::string(agent_pipe_missing_text) + "\""});
    EXPECT_FALSE(flag.latest());
    // Started before the clock moves, so the retry at 15 s finds it.
    auto p = agent(R"(confirm_launcher line {"kind":"done","message":"확인했다"})");
    clock.advance(15s);
    auto value = next_value(io_, flag);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(*value);
    // Holds a single line: the first attempt reached nobody.
    EXPECT_EQ(slurp_file(received()), "{\"kind\":\"confirm_launcher\",\"version\":\"2.0.0\"}\n");
    EXPECT_EQ(logs.count("INFO hv_launcher::self_update: 에이전트에 이 런처가 제대로 떴다고 알렸다 version=2.0.0 "
                         "message=확인했다"),
              1u);
}

TEST_F(TrialConfirm, AnyAnswerEndsTheConfirmation) {
    struct Case {
        std::string script;
        std::string log;
    } cases[] = {
        {R"(confirm_launcher line {"kind":"failed","reason":"안 된다"})",
         "WARN hv_launcher::self_update: 에이전트가 이 런처의 확인을 받지 않았다 version=2.0.0 reason=\"안 된다\""},
        {R"(confirm_launcher line {"kind":"unsupported"})",
         "WARN hv_launcher::self_update: 에이전트가 확인을 모른다 version=2.0.0 answer=unsupported"},
    };
    for (const auto& c : cases) {
        hv::testing::LogCapture logs("info");
        auto p = agent(c.script);
        // Already welcomed, so the confirmation goes out without waiting for a change.
        auto [welcomed, welcomed_view] = async::watch(true);
        auto flag = start_trial_confirm(io_.get_executor(), TrialInputs{.welcomed = welcomed_view});
        auto value = next_value(io_, flag);
        // The first value may still be the starting false; the one after it is the change.
        if (value && !*value) value = next_value(io_, flag);
        ASSERT_TRUE(value.has_value());
        // True although the agent refused or did not understand. An answer of either kind settles
        // the matter, and only silence is tried again.
        EXPECT_TRUE(*value);
        EXPECT_EQ(logs.count(c.log), 1u) << c.log;
        // The agent has to be gone before the next case starts one in the same pipe folder, and
        // the record is removed so that each case begins with none.
        p->signal(SIGTERM);
        p->wait();
        fs::remove(received());
    }
}

}  // namespace
}  // namespace hv::launcher::testing
