// The status answer built from the shared state and hv-boot's slots, and the gate of the
// change requests, called as the pipe calls them.
#include "hv/agent/status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hv/testing/temp_dir.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced without a check, so pass only text that is a well-formed
// version.
ReleaseVersion version(const char* text) { return *proto::release_version_new(text); }

class Status : public ::testing::Test {
protected:
    // write_slots opens its files with ofstream, which makes no folders and would fail without a
    // word if this one were missing.
    void SetUp() override { fs::create_directories(agent_dir()); }
    fs::path agent_dir() const { return tmp_ / "kiosk" / "agent"; }

    // The identity goes to the shared state only. The seat gets no release key, own version or
    // role and watches no process, so a test sets launcher_process itself where it needs one.
    std::shared_ptr<AgentShared> with_seat(AgentIdentity identity = {}) {
        auto shared = new_agent_shared(agent_dir(), std::move(identity), std::nullopt);
        Config config;
        config.kiosk_user_sid = "S-1-5-21-1-2-3-1001";
        config.launcher = (tmp_ / "install" / "hv-launcher.exe").string();
        config.data_dir = (tmp_ / "data").string();
        attach_launcher_seat(*shared, std::make_shared<SharedLauncherSeat>(load_launcher_slots(
                                          agent_dir(), config, std::nullopt, std::nullopt, std::nullopt)));
        return shared;
    }
    // The main file is replaced on each call, the backup only when text is given, so a backup from
    // an earlier call in the same test stays. Each temporary stream closes at the end of its
    // statement, which puts the text on disk before the next status is built.
    void write_slots(const std::string& text, const std::string& backup = "") {
        std::ofstream(agent_dir() / "agent-slot.json") << text;
        if (!backup.empty()) std::ofstream(agent_dir() / "agent-slot.json.bak") << backup;
    }
    static std::string status_json(AgentShared& shared, std::uint32_t pid = 0) {
        return json::encode(agent_status(shared, pid));
    }

    hv::testing::TempDir tmp_;
};

TEST_F(Status, OnlyTheWatchedLauncherSetsLauncherSeen) {
    auto shared = with_seat();
    // This test's own process stands for the watched launcher; first with another start time.
    const platform::ProcessStamp me = *platform::process_stamp(::getpid());
    // The right id with a start time one off is what a reused process id looks like. Zero, a
    // foreign id and the matching id must all leave the flag down.
    shared->seat->lock()->launcher_process = platform::ProcessStamp{me.pid, me.start_time + 1};
    for (std::uint32_t other : {0u, me.pid + 1, me.pid}) {
        (void)agent_status(*shared, other);
        EXPECT_FALSE(shared->launcher_seen.load()) << other;
    }
    // agent_status gets only an id, so it has to look up that process's start time itself and
    // compare both parts with the seat's stamp.
    shared->seat->lock()->launcher_process = me;
    (void)agent_status(*shared, me.pid);
    EXPECT_TRUE(shared->launcher_seen.load());
}

TEST_F(Status, HvBootsSlotsAreReadAnewForEveryRequest) {
    auto shared = with_seat({version("2.0"), std::nullopt, proto::AgentRole::Trial});
    // There is no slot file yet, so the role comes from the identity alone and no trial is
    // reported.
    auto s = agent_status(*shared, 0);
    EXPECT_EQ(s.role, proto::AgentRole::Trial);
    EXPECT_EQ(s.trial, std::nullopt);

    write_slots(R"({"current":{"kind":"release","version":"1.0"},"trial":{"version":"2.0","launches":1},)"
                R"("refused":{"version":"0.9","detail":"","at":5}})");
    s = agent_status(*shared, 0);
    EXPECT_EQ(s.role, proto::AgentRole::Trial);
    EXPECT_EQ(s.trial, version("2.0"));
    EXPECT_EQ(s.refused, (proto::TrialRefusal{version("0.9"), "", 5}));

    // hv-boot confirmed this trial: the role reads current without a restart.
    write_slots(R"({"current":{"kind":"release","version":"2.0"},"previous":{"kind":"release","version":"1.0"},)"
                R"("last":{"version":"2.0","result":"confirmed","at":9}})");
    // The slots now name 2.0 as current, which is the identity's own version. That outweighs the
    // Trial role the identity still carries.
    s = agent_status(*shared, 0);
    EXPECT_EQ(s.role, proto::AgentRole::Current);
    EXPECT_EQ(s.trial, std::nullopt);
    EXPECT_EQ(s.last_trial, (proto::TrialOutcome{version("2.0"), proto::TrialResult::Confirmed, std::nullopt, 9}));

    // Another release current: the trial is not this one's.
    write_slots(R"({"current":{"kind":"release","version":"3.0"}})");
    // Current is 3.0 and the identity says 2.0, so the slots settle nothing about this process and
    // the identity's role stands.
    EXPECT_EQ(agent_status(*shared, 0).role, proto::AgentRole::Trial);
}

TEST_F(Status, BothSlotFilesBrokenGiveASlotProblemAndStillAStatus) {
    auto shared = with_seat();
    // Neither file parses, so there is nothing to fall back on. Missing files are another case:
    // the JSON test below has none, and its slot_problem is null.
    write_slots("{", "[");
    auto s = agent_status(*shared, 0);
    ASSERT_TRUE(s.slot_problem);
    EXPECT_NE(s.slot_problem->find("agent-slot.json"), std::string::npos) << *s.slot_problem;
    EXPECT_EQ(s.trial, std::nullopt);
    EXPECT_EQ(s.last_trial, std::nullopt);
    EXPECT_EQ(s.refused, std::nullopt);
    // The launcher part comes from the seat in memory and does not depend on hv-boot's files.
    EXPECT_TRUE(s.launcher);

    // The backup stands in for a broken file.
    write_slots("{", R"({"current":{"kind":"bundled"},"trial":{"version":"4.0"}})");
    s = agent_status(*shared, 0);
    EXPECT_EQ(s.slot_problem, std::nullopt);
    EXPECT_EQ(s.trial, version("4.0"));
}

TEST_F(Status, DriftConsoleReturnAndTheSeatAreCopiedIntoTheRecord) {
    auto shared = with_seat();
    // 5000000000 is above 4294967295, so a count squeezed through 32 bits anywhere on its way to
    // the JSON would show here.
    publish_drift(*shared, {{RegistryTarget{Hive::machine, "SOFTWARE\\Policies\\X", "NoAutoUpdate"}, 5000000000},
                            {TimeZoneTarget{}, 1}});
    *shared->console_return.lock() = proto::ConsoleReturn{7, 2, 1, std::nullopt};
    {
        // The block gives the lock back before the status is built, because that reads the same
        // seat.
        auto seat = shared->seat->lock();
        seat->copying = ReleaseCopyJob{"launcher", version("1.2.0")};
        seat->agent_refused = proto::TrialRefusal{version("0.5"), "옛 버전", 3};
        seat->running = RunningLauncher{proto::AgentRole::Bundled, slots::AppSlotBundled{}, std::nullopt};
    }
    // Comparing the whole text pins the key order, null for empty fields instead of leaving them
    // out, doubled backslashes and Korean written as it is. A new field or a new agent version has
    // to be entered here too.
    EXPECT_EQ(status_json(*shared),
              R"({"agent_version":"0.1.0","release":null,"role":null,"note":null,"trial":null,"last_trial":null,)"
              R"("refused":null,"slot_problem":null,"drift":[{"setting":"HKLM\\SOFTWARE\\Policies\\X\\NoAutoUpdate",)"
              R"("count":5000000000},{"setting":"시간대","count":1}],"untrusted":null,"launcher":{"current":)"
              R"({"kind":"bundled"},"previous":null,"trial":null,"last_trial":null,"refused":null,"staging":"1.2.0",)"
              R"("running":{"role":"bundled","slot":{"kind":"bundled"},"note":null}},"agent_staging":null,)"
              R"("agent_refused":{"version":"0.5","detail":"옛 버전","at":3},"console_return":{"at":7,"session":2,)"
              R"("attempt":1,"error":null}})");
    // Both components share the one copying field. Its component name decides whether the version
    // appears as agent_staging or as the launcher's staging.
    shared->seat->lock()->copying = ReleaseCopyJob{"agent", version("2.0")};
    auto s = agent_status(*shared, 0);
    EXPECT_EQ(s.agent_staging, version("2.0"));
    EXPECT_EQ(s.launcher->staging, std::nullopt);
}

TEST_F(Status, ChangeRequestsPassTheGateInOrder) {
    using proto::AgentAnswerFailed;
    const proto::AgentAsk asks[] = {proto::TryLauncher{version("1.2.0")}, proto::TryAgent{version("1.2.0")},
                                    proto::ConfirmLauncher{version("1.2.0")}};
    auto untrusted = new_agent_shared(agent_dir(), {}, "이유");
    // This state gets a seat as well, so its refusal can only come from the trust reason. The seat
    // is held by a shared pointer and outlives the temporary state it is taken from.
    attach_launcher_seat(*untrusted, with_seat()->seat);
    auto seatless = new_agent_shared(agent_dir(), {}, std::nullopt);
    auto seated = with_seat();
    for (const auto& ask : asks) {
        // Sender 1 is not a watched launcher in any of these states, so the texts show the order:
        // trust first, then the seat, then the sender.
        EXPECT_EQ(answer_agent_ask(*untrusted, ask, 1),
                  proto::AgentAnswer(AgentAnswerFailed{"에이전트 폴더를 믿을 수 없어 런처를 바꾸지 않는다: 이유"}));
        EXPECT_EQ(answer_agent_ask(*seatless, ask, 1),
                  proto::AgentAnswer(AgentAnswerFailed{"에이전트가 아직 설정을 읽지 못했다"}));
        EXPECT_EQ(answer_agent_ask(*seated, ask, 77),
                  proto::AgentAnswer(
                      AgentAnswerFailed{"에이전트가 띄워 지켜보는 런처만 시킬 수 있다(보낸 프로세스 77, 런처 없음)"}));
    }
    // The seat does not watch sender 1 either, yet the answer is "unsupported" and not a refusal:
    // an unknown request is not held to the sender rule.
    EXPECT_EQ(answer_agent_ask(*seated, json::Unknown{}, 1), proto::AgentAnswer(proto::AgentAnswerUnsupported{}));
    // Nothing was changed by the refusals.
    EXPECT_FALSE(fs::exists(agent_dir() / "launcher-slot.json"));
    // A try refused by the version rules is recorded in the seat or its slot file. A refusal at
    // the gate leaves no such trace.
    EXPECT_FALSE(fs::exists(agent_dir() / "agent-try.json"));
}

}  // namespace
}  // namespace hv::agent
