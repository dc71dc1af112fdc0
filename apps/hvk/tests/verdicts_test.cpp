// The roll-out vocabulary and the verdicts over a kiosk's release row and layer state: tables
// of rows and reports against the result each rule gives.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/client/errors.hpp"
#include "hv/hvk/apply_verdict.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/layer_verdict.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/release.hpp"
#include "hv/hvk/rollout.hpp"
#include "hv/json/codec.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

using client::PatchRow;
using client::PatchState;

// These helpers unwrap the parse result at once, so they are meant for literals that are known to
// parse.
proto::ReleaseVersion version(const char* text) { return proto::release_version_from_str(text).value(); }
proto::KioskId kiosk(const char* text) { return proto::kiosk_id_from_str(text).value(); }

// The verdicts compare this text byte by byte: a rollback whose detail begins with it is not taken
// as the end of an apply. Twelve Hangul syllables of 3 bytes and 4 blanks make the 40 bytes.
const std::string startup = "켜질 때 확인을 통과하지 못해";  // 40 bytes
// One byte short, which cuts the last syllable in the middle. It is the nearest text that must not
// count as the startup detail. It is built from startup, so it has to stay below it.
const std::string startup39 = startup.substr(0, 39);

// The defaults describe a kiosk that has the new release staged while the old one still runs. The
// arguments come in another order than the members of PatchRow: the state leads here and closes
// the aggregate there.
PatchRow row(PatchState state, std::string target = "2026.11.09-1", std::optional<std::string> detail = std::nullopt,
             std::string staged = "2026.11.09-1", std::string running = "2026.11.02-1") {
    return PatchRow{"KSK-7QF2K3M9",    "dev", std::move(target), std::move(staged), std::move(running),
                    std::move(detail), state};
}

// ---- the release-apply verdict ----

TEST(ApplyVerdict, EachRowGivesItsEndOrNone) {
    // The rows below depend on the exact byte length, so a changed text or source encoding stops
    // the test here instead of failing in rows that look unrelated.
    ASSERT_EQ(startup.size(), 40u);
    // A missing row ends the watch with 1, Applied with 0 and RolledBack with 6. The exception is
    // a rollback whose detail starts with the startup text: it gives no end, with or without more
    // words after it. The other states give no end either, FetchFailed included, even when it
    // carries a detail.
    struct Case {
        std::optional<PatchRow> row;
        std::optional<ApplyEnd> end;
    } cases[] = {
        {std::nullopt,
         ApplyEnd{1,
                  "기기가 목록에서 사라졌습니다. 적용은 보냈지만 결과를 모릅니다. `hvk status` 로 기기를 확인하세요."}},
        {row(PatchState::Applied, "2026.11.09-1", std::nullopt, "2026.11.09-1", "2026.11.09-1"),
         ApplyEnd{0, "적용됨: 2026.11.09-1 이 돌고 있습니다."}},
        // Another target does not matter to this verdict.
        {row(PatchState::Applied, "2026.12.01-1", std::nullopt, "-", "2026.12.01-1"),
         ApplyEnd{0, "적용됨: 2026.12.01-1 이 돌고 있습니다."}},
        {row(PatchState::RolledBack, "2026.11.09-1", startup), std::nullopt},
        {row(PatchState::RolledBack, "2026.11.09-1", startup + " 이전 것으로 돌아갔다"), std::nullopt},
        {row(PatchState::RolledBack, "2026.11.09-1", startup39),
         ApplyEnd{6, "되돌림: 2026.11.02-1 으로 돌아갔습니다. 사유: " + startup39}},
        {row(PatchState::RolledBack, "2026.11.09-1", "앱이 30초 안에 뜨지 않았다"),
         ApplyEnd{6, "되돌림: 2026.11.02-1 으로 돌아갔습니다. 사유: 앱이 30초 안에 뜨지 않았다"}},
        {row(PatchState::RolledBack), ApplyEnd{6, "되돌림: 2026.11.02-1 으로 돌아갔습니다. 사유: "}},
        {row(PatchState::Checking), std::nullopt},
        {row(PatchState::Applying), std::nullopt},
        {row(PatchState::Ready), std::nullopt},
        {row(PatchState::Unknown), std::nullopt},
        {row(PatchState::FetchFailed, "2026.11.09-1", "디스크가 찼다"), std::nullopt},
    };
    for (const auto& c : cases) {
        // A null pointer tells the verdict that the kiosk has no row. Otherwise r points into the
        // case itself, which lives through the whole loop step.
        const PatchRow* r = c.row ? &*c.row : nullptr;
        EXPECT_EQ(release_apply_verdict(r), c.end) << (r ? r->detail.value_or("(none)") : "no row");
    }
}

TEST(ApplyVerdict, StagingWaitsForTheWantedTargetAndNamesEveryEnd) {
    const std::string wanted = "2026.11.09-1";
    // The order of the rules shows in the rows. A missing row and the Unknown state end the wait
    // before the target is looked at: Unknown with target "-" is Offline, while NoTarget with "-"
    // waits. Next, a target other than the wanted one waits whatever the state. After that the
    // state decides.
    struct Case {
        std::optional<PatchRow> row;
        // A rollback with the startup detail is Ready when the staged version is the wanted one,
        // and Waiting while another version is staged. With any other detail, or none, it ends as
        // RolledBack, and the detail is added after a colon if there is one.
        StagingVerdict verdict;
    } cases[] = {
        {std::nullopt, Ended{Outcome::Offline, "기다리는 동안 기기가 목록에서 사라졌습니다. 적용은 보내지 않았습니다"}},
        {row(PatchState::Unknown, "-"), Ended{Outcome::Offline, "기다리는 동안 연결이 끊겼습니다"}},
        // The new target has not reached the kiosk: whatever its state, it is waited for.
        {row(PatchState::Ready, "2026.11.02-1"), Waiting{}},
        {row(PatchState::FetchFailed, "2026.11.02-1", "없다"), Waiting{}},
        {row(PatchState::Applied, "2026.11.02-1"), Waiting{}},
        {row(PatchState::NoTarget, "-"), Waiting{}},
        {row(PatchState::FetchFailed, wanted, "디스크가 찼다"), Ended{Outcome::FetchFailed, "디스크가 찼다"}},
        {row(PatchState::FetchFailed, wanted), Ended{Outcome::FetchFailed, std::nullopt}},
        {row(PatchState::Ready, wanted), Ready{}},
        {row(PatchState::Applied, wanted), Ended{Outcome::Already, std::nullopt}},
        {row(PatchState::RolledBack, wanted, startup, wanted), Ready{}},
        {row(PatchState::RolledBack, wanted, startup, "2026.11.02-1"), Waiting{}},
        {row(PatchState::RolledBack, wanted, startup39, wanted),
         Ended{Outcome::RolledBack, "전에 이 버전을 되돌린 기기입니다: " + startup39}},
        {row(PatchState::RolledBack, wanted), Ended{Outcome::RolledBack, "전에 이 버전을 되돌린 기기입니다"}},
        {row(PatchState::Fetching, wanted), Waiting{}},
        {row(PatchState::Applying, wanted), Waiting{}},
        {row(PatchState::Checking, wanted), Waiting{}},
    };
    for (const auto& c : cases) {
        const PatchRow* r = c.row ? &*c.row : nullptr;
        // The state is printed as its number, next to the target, to tell the failing row from its
        // neighbours.
        EXPECT_EQ(staging_verdict(r, wanted), c.verdict)
            << (r ? r->target + " " + std::to_string(static_cast<int>(r->state)) : "no row");
    }
}

TEST(ApplyVerdict, ShipApplyWaitsForTheWantedTarget) {
    const std::string wanted = "2026.11.09-1";
    // The apply has already been sent at this point, so a missing row is Vanished here and not
    // Offline as in staging. Unknown is waited out, since the connection may come back. Applied
    // counts for the wanted target alone, unlike in release_apply_verdict, which accepts any
    // target.
    struct Case {
        std::optional<PatchRow> row;
        // The startup rollback keeps waiting even though the wanted version is staged. Another
        // rollback ends with the kiosk's detail passed on unchanged, without the sentence that
        // staging puts before it.
        ShipApplyVerdict verdict;
    } cases[] = {
        {std::nullopt,
         Ended{Outcome::Vanished, "적용을 보낸 뒤 기기가 목록에서 사라졌습니다. `hvk status` 로 기기를 확인하세요"}},
        {row(PatchState::Applied, "2026.11.02-1"), Waiting{}},
        {row(PatchState::Applied, wanted), Ended{Outcome::Applied, std::nullopt}},
        {row(PatchState::RolledBack, wanted, startup), Waiting{}},
        {row(PatchState::RolledBack, wanted, "앱이 죽었다"), Ended{Outcome::RolledBack, "앱이 죽었다"}},
        {row(PatchState::RolledBack, wanted), Ended{Outcome::RolledBack, std::nullopt}},
        {row(PatchState::Checking, wanted), Waiting{}},
        {row(PatchState::Unknown, "-"), Waiting{}},
    };
    for (const auto& c : cases) {
        const PatchRow* r = c.row ? &*c.row : nullptr;
        EXPECT_EQ(ship_apply_verdict(r, wanted), c.verdict);
    }
}

// ---- the watch's baseline ----

proto::DeviceView view_with(std::optional<proto::ApplyReport> apply, std::int64_t received_at) {
    // The report has a patch part even when no apply record is given, so passing std::nullopt
    // tests an empty record and not an absent report. The receive time and the record are what the
    // baseline keeps, and what the callers vary.
    proto::DeviceView v{kiosk("KSK-7QF2K3M9"), 1, 1, 1, std::nullopt, proto::Channel::Dev, {}, {}};
    proto::LauncherReport r;
    r.patch = proto::PatchReport{};
    r.patch->apply = std::move(apply);
    v.report = proto::Stamped{std::make_shared<const proto::LauncherReport>(std::move(r)), received_at};
    return v;
}

TEST(ApplyVerdict, OnlyALaterReportWithAnotherApplyRecordIsNew) {
    const proto::ApplyReport old{version("2026.11.09-1"), proto::ApplyPhase::RolledBack, "앱이 죽었다"};
    const proto::ApplyReport checking{version("2026.11.09-1"), proto::ApplyPhase::Checking, std::nullopt};
    const auto before = view_with(old, 1000);
    // The baseline is taken before the apply is sent. It remembers when the last report came in
    // and which apply record it held, so that an old rollback of the same version is not read as
    // the answer to the new request.
    const ApplyBaseline base = apply_baseline(&before);
    EXPECT_EQ(base, (ApplyBaseline{1000, old}));

    // Two things are needed for a new record: a receive time after the baseline's 1000 and a
    // record that differs from the old one. The first check fails both, and each of the next two
    // fails one.
    EXPECT_FALSE(shows_new_apply(before, base));
    // The same record sent again is the old rollback.
    EXPECT_FALSE(shows_new_apply(view_with(old, 3000), base));
    // A new record in a report the server had before is not an answer either.
    EXPECT_FALSE(shows_new_apply(view_with(checking, 1000), base));
    EXPECT_TRUE(shows_new_apply(view_with(checking, 3000), base));
    // A record that has gone away also differs from the old one, so a later report with no apply
    // record counts as new.
    EXPECT_TRUE(shows_new_apply(view_with(std::nullopt, 3000), base));

    // A kiosk without a report before: any report that shows another record is new.
    const ApplyBaseline none = apply_baseline(nullptr);
    // With no view to start from, the baseline is the empty one. A record received at 5 is then
    // new, while a report without a record equals the empty baseline and tells nothing.
    EXPECT_EQ(none, ApplyBaseline{});
    EXPECT_TRUE(shows_new_apply(view_with(old, 5), none));
    EXPECT_FALSE(shows_new_apply(view_with(std::nullopt, 5), none));
}

// ---- layer state and verdict ----

struct Agent {
    proto::AgentStatus status{};
    std::optional<proto::LauncherUpdate> agent_update;
    std::optional<proto::LauncherUpdate> launcher_update;
};

// The two updates are members of the launcher's report and not of the agent's part. They can
// therefore be present when the agent is absent or unanswered, which several cases below rely on.
proto::DeviceView device(std::optional<proto::AgentReport> agent,
                         std::optional<proto::LauncherUpdate> agent_update = {},
                         std::optional<proto::LauncherUpdate> launcher_update = {}) {
    proto::DeviceView v{kiosk("KSK-7QF2K3M9"), 1, 1, 1, std::nullopt, proto::Channel::Dev, {}, {}};
    proto::LauncherReport r;
    r.agent = std::move(agent);
    r.agent_update = std::move(agent_update);
    r.launcher_update = std::move(launcher_update);
    v.report = proto::Stamped{std::make_shared<const proto::LauncherReport>(std::move(r)), 10};
    return v;
}

// A status with no launcher seat, trial or refusal; the tests add what they need. The agent
// version is of another form than the releases, so a match with a wanted version has to come from
// the release.
proto::AgentStatus agent_at(const char* release, proto::AgentRole role) {
    proto::AgentStatus s;
    s.agent_version = "0.1.0";
    s.release = version(release);
    s.role = role;
    return s;
}

// The recorded slot and the running launcher are set apart so that a test can make them disagree.
proto::LauncherSeat seat_at(const char* current, const char* running) {
    proto::LauncherSeat seat;
    seat.current = proto::AppSlot(proto::AppSlotRelease{version(current)});
    seat.running = proto::RunningLauncher{proto::AgentRole::Current,
                                          proto::AppSlot(proto::AppSlotRelease{version(running)}), std::nullopt};
    return seat;
}

TEST(LayerState, RunsVersionOnlyWhenSettled) {
    const auto v = version("2026.11.09-1");
    // The agent stays on 2026.10.01-1, so a match for the launcher layer can come from the seat
    // alone. The seat is taken by value, and each test passes a copy with one thing changed.
    auto with_seat = [](proto::LauncherSeat seat) {
        auto s = agent_at("2026.10.01-1", proto::AgentRole::Current);
        s.launcher = std::move(seat);
        return device(proto::AgentReport(s));
    };
    // This view has no report at all, while the unanswered agent below has a report whose agent
    // part is a text instead of a status. Neither may count as running the version.
    proto::DeviceView bare{kiosk("KSK-7QF2K3M9"), 1, 1, 1, std::nullopt, proto::Channel::Dev, {}, {}};
    EXPECT_FALSE(layer_runs_version(Layer::Agent, bare, v));
    EXPECT_FALSE(layer_runs_version(Layer::Launcher, bare, v));
    EXPECT_FALSE(layer_runs_version(Layer::Agent, device(proto::AgentReport(proto::Unanswered{"없다"})), v));

    EXPECT_TRUE(layer_runs_version(Layer::Launcher, with_seat(seat_at("2026.11.09-1", "2026.11.09-1")), v));
    // Slot and running launcher both match here, yet an open trial means the version may still be
    // reverted, so the layer is not settled.
    auto trial = seat_at("2026.11.09-1", "2026.11.09-1");
    trial.trial = v;
    EXPECT_FALSE(layer_runs_version(Layer::Launcher, with_seat(trial), v));
    // A bundled slot carries no release version to compare, so the match of the running launcher
    // is not enough.
    auto bundled = seat_at("2026.11.09-1", "2026.11.09-1");
    bundled.current = proto::AppSlot(proto::AppSlotBundled{});
    EXPECT_FALSE(layer_runs_version(Layer::Launcher, with_seat(bundled), v));
    auto not_running = seat_at("2026.11.09-1", "2026.11.09-1");
    not_running.running.reset();
    EXPECT_FALSE(layer_runs_version(Layer::Launcher, with_seat(not_running), v));
    // "2026.11.09-10" begins with "2026.11.09-1". A comparison by prefix would take the two for
    // the same version.
    EXPECT_FALSE(layer_runs_version(Layer::Launcher, with_seat(seat_at("2026.11.09-1", "2026.11.09-10")), v));

    EXPECT_TRUE(layer_runs_version(Layer::Agent,
                                   device(proto::AgentReport(agent_at("2026.11.09-1", proto::AgentRole::Current))), v));
    // For the agent, the role Trial counts as running the version and Previous does not.
    EXPECT_TRUE(layer_runs_version(Layer::Agent,
                                   device(proto::AgentReport(agent_at("2026.11.09-1", proto::AgentRole::Trial))), v));
    EXPECT_FALSE(layer_runs_version(
        Layer::Agent, device(proto::AgentReport(agent_at("2026.11.09-1", proto::AgentRole::Previous))), v));
    // Unlike the Trial role, a version in the status's trial field keeps the agent from counting
    // as settled, even in the role Current.
    auto open = agent_at("2026.11.09-1", proto::AgentRole::Current);
    open.trial = v;
    EXPECT_FALSE(layer_runs_version(Layer::Agent, device(proto::AgentReport(open)), v));
    EXPECT_FALSE(layer_runs_version(Layer::Agent,
                                    device(proto::AgentReport(agent_at("2026.11.09-1", proto::AgentRole::Current))),
                                    version("2026.11.09-2")));
}

TEST(LayerState, CopiesTheLayersOwnParts) {
    // The refusals name the same version but differ in text and time (7, 8 and 9), so the
    // comparison below shows exactly which one was copied into which place.
    const proto::LauncherUpdate up{version("2026.11.09-1"), 5, proto::LauncherUpdatePhase::Fetching, std::nullopt};
    const proto::TrialRefusal own{version("2026.11.09-1"), "서명이 맞지 않다", 7};
    const proto::TrialRefusal boot{version("2026.11.09-1"), "hv-boot 가 싫다", 8};
    auto s = agent_at("2026.10.01-1", proto::AgentRole::Current);
    s.agent_refused = own;
    s.refused = boot;
    auto seat = seat_at("2026.10.01-1", "2026.10.01-1");
    seat.refused = proto::TrialRefusal{version("2026.11.09-1"), "런처가 싫다", 9};
    s.launcher = seat;

    const auto d = device(proto::AgentReport(s), up, std::nullopt);
    // The agent layer takes hv-boot's refusal in the third place and the agent's own in the
    // fourth. The launcher layer takes its refusal from the seat and leaves the fourth empty,
    // since agent_refused belongs to the agent layer. Its update is empty too, because the report
    // carries an update for the agent alone.
    EXPECT_EQ(layer_trial_result(Layer::Agent, d), (LayerTrialState{up, std::nullopt, boot, own}));
    EXPECT_EQ(layer_trial_result(Layer::Launcher, d),
              (LayerTrialState{std::nullopt, std::nullopt, seat.refused, std::nullopt}));
    // Without an answered agent only the update is there.
    const auto unanswered = device(proto::AgentReport(proto::Unanswered{"파이프가 없다"}), up, up);
    // Trial outcomes and refusals are held in the agent's status, so they are lost when the agent
    // did not answer. The update survives because it stands outside that status.
    EXPECT_EQ(layer_trial_result(Layer::Launcher, unanswered), (LayerTrialState{up, {}, {}, {}}));
    proto::DeviceView bare{kiosk("KSK-7QF2K3M9"), 1, 1, 1, std::nullopt, proto::Channel::Dev, {}, {}};
    EXPECT_EQ(layer_trial_result(Layer::Agent, bare), LayerTrialState{});
}

TEST(LayerVerdict, StepsInOrder) {
    const auto v = version("2026.11.09-1");
    const auto other = version("2026.11.02-1");
    // The default version repeats the text of v because a default argument may not use a local
    // variable. The two must be changed together, or the update cases would speak of another
    // version than the one waited for.
    auto update = [&](proto::LauncherUpdatePhase phase, std::optional<std::string> detail = std::nullopt,
                      proto::ReleaseVersion of = version("2026.11.09-1")) {
        return proto::LauncherUpdate{of, 100, phase, std::move(detail)};
    };
    // The agent starts on 2026.10.01-1, so no layer runs the wanted version until fill changes the
    // status. A verdict in a case then comes from what that case sets.
    auto agent = [&](auto&& fill) {
        auto s = agent_at("2026.10.01-1", proto::AgentRole::Current);
        fill(s);
        return s;
    };
    // The exact text of this refusal matters: it turns a plain failure into "fallen_back", which
    // tells that the version is already recorded as in use but something else runs.
    const proto::TrialRefusal same_version{v, "이미 쓰고 있는 버전이다", 50};
    const proto::TrialRefusal refusal{v, "서명이 맞지 않다", 60};

    struct Case {
        const char* name;
        Layer layer;
        std::optional<proto::DeviceView> device;
        // What the kiosk already showed before the send. A failed update or refusal equal to the
        // one in here is old news and gives no verdict; with an empty state, whatever is reported
        // counts as new.
        LayerTrialState before;
        std::optional<Verdict> verdict;
    } cases[] = {
        {"gone",
         Layer::Agent,
         std::nullopt,
         {},
         Verdict{"기기가 목록에서 사라졌습니다. 보냈지만 결과를 모릅니다. `hvk status` 로 기기를 확인하세요.",
                 "vanished", 1}},
        {"no report parts", Layer::Agent, device(proto::AgentReport(proto::Unanswered{"없다"})), {}, std::nullopt},
        {"failed update",
         Layer::Agent,
         device(proto::AgentReport(agent([](auto&) {})), update(proto::LauncherUpdatePhase::Failed, "받지 못했다")),
         {},
         Verdict{"받지 못했다", "failed", 6}},
        {"unsupported update",
         Layer::Launcher,
         device(std::nullopt, std::nullopt, update(proto::LauncherUpdatePhase::Unsupported)),
         {},
         Verdict{"", "unsupported", 6}},
        {"failed update of another version",
         Layer::Agent,
         device(proto::AgentReport(agent([](auto&) {})), update(proto::LauncherUpdatePhase::Failed, "x", other)),
         {},
         std::nullopt},
        {"failed update seen before", Layer::Agent,
         device(std::nullopt, update(proto::LauncherUpdatePhase::Failed, "받지 못했다")),
         LayerTrialState{update(proto::LauncherUpdatePhase::Failed, "받지 못했다"), {}, {}, {}}, std::nullopt},
        {"handed update",
         Layer::Agent,
         device(std::nullopt, update(proto::LauncherUpdatePhase::Handed)),
         {},
         std::nullopt},
        {"fallen back",
         Layer::Agent,
         device(proto::AgentReport(agent([&](auto& s) { s.refused = same_version; }))),
         {},
         Verdict{"2026.11.09-1 은 이미 쓰는 에이전트로 적혀 있지만 확인을 통과하지 못해 다른 것이 돌고 있습니다. 다시 "
                 "시험하지 않습니다: 이미 쓰고 있는 버전이다",
                 "fallen_back", 6}},
        {"fallen back launcher",
         Layer::Launcher,
         device(proto::AgentReport(agent([&](auto& s) {
             // The launcher's refusal is read from the seat, where the agent keeps it. The agent's
             // case above puts the same refusal straight into the status.
             auto seat = seat_at("2026.10.01-1", "2026.10.01-1");
             seat.refused = same_version;
             s.launcher = seat;
         }))),
         {},
         Verdict{"2026.11.09-1 은 이미 쓰는 런처로 적혀 있지만 확인을 통과하지 못해 다른 것이 돌고 있습니다. 다시 "
                 "시험하지 않습니다: 이미 쓰고 있는 버전이다",
                 "fallen_back", 6}},
        {"refusal off by one byte",
         Layer::Agent,
         device(proto::AgentReport(agent([&](auto& s) {
             // One full stop more than the known text, and the refusal is a plain "failed" with
             // the detail passed on. The text is matched as a whole, not by its beginning.
             s.refused = proto::TrialRefusal{v, "이미 쓰고 있는 버전이다.", 50};
         }))),
         {},
         Verdict{"hv-boot 가 받아들이지 않았습니다: 이미 쓰고 있는 버전이다.", "failed", 6}},
        {"agent refusal wins",
         Layer::Agent,
         device(proto::AgentReport(agent([&](auto& s) {
             // Both refusals are new and name the wanted version. The agent's own is reported, and
             // the sentence names the agent instead of hv-boot as the one that refused.
             s.refused = refusal;
             s.agent_refused = proto::TrialRefusal{v, "버전이 옛것이다", 61};
         }))),
         {},
         Verdict{"에이전트가 받아들이지 않았습니다: 버전이 옛것이다", "failed", 6}},
        {"refusal of the launcher",
         Layer::Launcher,
         device(proto::AgentReport(agent([&](auto& s) {
             auto seat = seat_at("2026.10.01-1", "2026.10.01-1");
             seat.refused = refusal;
             // The reverted trial is later, 70 against 60, and still the refusal is reported. The
             // order of the checks decides here, not the time of the records.
             seat.last_trial = proto::TrialOutcome{v, proto::TrialResult::Reverted, "죽었다", 70};
             s.launcher = seat;
         }))),
         {},
         Verdict{"에이전트가 받아들이지 않았습니다: 서명이 맞지 않다", "failed", 6}},
        {"same refusal as before", Layer::Agent,
         device(proto::AgentReport(agent([&](auto& s) { s.refused = refusal; }))), LayerTrialState{{}, {}, refusal, {}},
         std::nullopt},
        {"refusal at another time", Layer::Agent,
         device(proto::AgentReport(agent([&](auto& s) { s.refused = refusal; }))),
         LayerTrialState{{}, {}, proto::TrialRefusal{v, "서명이 맞지 않다", 59}, {}},
         Verdict{"hv-boot 가 받아들이지 않았습니다: 서명이 맞지 않다", "failed", 6}},
        {"reverted", Layer::Agent, device(proto::AgentReport(agent([&](auto& s) {
             // The trial seen before has the same version, detail and time and differs in its
             // result alone. That is enough to make this one new, so the whole record has to be
             // compared.
             s.last_trial = proto::TrialOutcome{v, proto::TrialResult::Reverted, "첫 설정을 마치지 못했다", 80};
         }))),
         LayerTrialState{
             {}, proto::TrialOutcome{v, proto::TrialResult::Confirmed, "첫 설정을 마치지 못했다", 80}, {}, {}},
         Verdict{"hv-boot 가 되돌렸습니다: 첫 설정을 마치지 못했다. 쓰던 에이전트가 돕니다", "rolled_back", 6}},
        {"reverted without detail",
         Layer::Launcher,
         device(proto::AgentReport(agent([&](auto& s) {
             auto seat = seat_at("2026.10.01-1", "2026.10.01-1");
             // Without a detail the sentence keeps its shape, with nothing between the colon and
             // the full stop.
             seat.last_trial = proto::TrialOutcome{v, proto::TrialResult::Reverted, std::nullopt, 80};
             s.launcher = seat;
         }))),
         {},
         Verdict{"에이전트가 되돌렸습니다: . 쓰던 런처가 돕니다", "rolled_back", 6}},
        {"confirmed decides nothing",
         Layer::Agent,
         device(proto::AgentReport(agent([&](auto& s) {
             // A confirmed trial is no proof that the version runs now. The agent still reports
             // 2026.10.01-1, so the watch goes on; "applied" comes from the running version, as in
             // the two cases after this one.
             s.last_trial = proto::TrialOutcome{v, proto::TrialResult::Confirmed, std::nullopt, 80};
         }))),
         {},
         std::nullopt},
        {"applied",
         Layer::Agent,
         device(proto::AgentReport(agent_at("2026.11.09-1", proto::AgentRole::Trial))),
         {},
         Verdict{"에이전트 2026.11.09-1 이 돌고 있습니다", "applied", 0}},
        {"applied launcher",
         Layer::Launcher,
         device(proto::AgentReport(agent([&](auto& s) { s.launcher = seat_at("2026.11.09-1", "2026.11.09-1"); }))),
         {},
         Verdict{"런처 2026.11.09-1 이 돌고 있습니다", "applied", 0}},
    };
    for (const auto& c : cases) {
        // Null stands for a kiosk that is gone from the list, which is the first case. A kiosk
        // that is listed but has nothing to tell gives no verdict instead.
        const proto::DeviceView* d = c.device ? &*c.device : nullptr;
        EXPECT_EQ(layer_verdict(c.layer, d, v, c.before), c.verdict) << c.name;
    }
}

TEST(LayerVerdict, DeliveryFailuresByTheirCause) {
    // A DeviceFailed error that contains this sentence becomes "unsupported", even with other
    // words in front of it. Under another code, such as Timeout, the same sentence stays
    // "send_failed", so both code and text are looked at.
    const std::string unknown_command = "기기의 런처가 이 명령을 모릅니다. 런처가 오래된 버전일 수 있습니다.";
    auto refused = [](proto::ErrorCode code, std::string message) {
        return client::api_error(proto::ApiError{code, std::move(message)});
    };
    struct Case {
        Error error;
        // The last number follows the cause of the error: 3 for a missing login, 4 for Offline, 5
        // for Timeout, 6 for DeviceFailed and Unsupported, 7 for NotFound, and 1 for Conflict or a
        // plain error. Added context changes the text and not the number: the login error keeps
        // its 3. An error made by stop keeps the number it was given.
        Verdict verdict;
    } cases[] = {
        {refused(proto::ErrorCode::Unsupported, "못 한다"), {"못 한다", "unsupported", 6}},
        {refused(proto::ErrorCode::DeviceFailed, "앞말: " + unknown_command),
         {"앞말: " + unknown_command, "unsupported", 6}},
        {refused(proto::ErrorCode::Timeout, unknown_command), {unknown_command, "send_failed", 5}},
        {refused(proto::ErrorCode::DeviceFailed, "디스크가 찼다"), {"디스크가 찼다", "send_failed", 6}},
        {refused(proto::ErrorCode::NotFound, "없다"), {"없다", "send_failed", 7}},
        {refused(proto::ErrorCode::Offline, "꺼져 있다"), {"꺼져 있다", "send_failed", 4}},
        {refused(proto::ErrorCode::Conflict, "겹친다"), {"겹친다", "send_failed", 1}},
        {Error(client::login_required()).context("보내지 못했습니다"),
         {"보내지 못했습니다: 로그인이 필요합니다.", "send_failed", 3}},
        {stop(4, "꺼져 있습니다"), {"꺼져 있습니다", "send_failed", 4}},
        {Error("연결 오류"), {"연결 오류", "send_failed", 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(send_failure_outcome(c.error), c.verdict) << c.error.text();
}

// ---- the roll-out vocabulary ----

TEST(Rollout, NamesLabelsAndFailures) {
    // The rows stand in the order of the enumerators, because the loop below turns the row index
    // into an Outcome. A new outcome needs its row at the same position and a higher loop bound.
    const std::pair<const char*, const char*> table[] = {
        {"applied", "적용됨"},
        {"already", "이미 그 버전"},
        {"unchanged", "파일이 같아 그대로"},
        {"refused", "받아들이지 않음"},
        {"unsupported", "이 기기에서는 원격으로 바꿀 수 없음"},
        {"fallen_back", "적힌 버전이 뜨지 못해 다른 것이 돎"},
        {"rolled_back", "되돌림"},
        {"apply_timeout", "판정을 받지 못함"},
        {"vanished", "보냈지만 결과를 모름"},
        {"send_failed", "보내지 못함"},
        {"fetch_failed", "받지 못함"},
        {"fetch_timeout", "받는 중에 기한이 지남"},
        {"offline", "꺼져 있어 건너뜀"},
        {"not_sent", "보내지 않음"},
    };
    for (int i = 0; i < 14; ++i) {
        const auto o = static_cast<Outcome>(i);
        EXPECT_EQ(outcome_name(o), table[i].first);
        EXPECT_EQ(outcome_label(o), table[i].second);
        EXPECT_EQ(json::encode(o), std::string("\"") + table[i].first + "\"");
        // The first three outcomes, applied, already and unchanged, are the ones that do not count
        // as failures. This check depends on their numbers 0 to 2, so another success has to be
        // placed with care.
        EXPECT_EQ(is_failure(o), i > 2) << table[i].first;
    }
}

TEST(Rollout, VerdictNamesBecomeOutcomes) {
    // Names match by their exact letters: "Applied" is not "applied". An unknown or empty name
    // becomes Refused, so a word the table does not know is never reported as a success.
    const std::pair<const char*, Outcome> layer[] = {
        {"applied", Outcome::Applied},
        {"already", Outcome::Already},
        {"timeout", Outcome::ApplyTimeout},
        {"vanished", Outcome::Vanished},
        {"rolled_back", Outcome::RolledBack},
        {"unsupported", Outcome::Unsupported},
        {"fallen_back", Outcome::FallenBack},
        {"send_failed", Outcome::SendFailed},
        {"failed", Outcome::Refused},
        {"refused", Outcome::Refused},
        {"", Outcome::Refused},
        {"Applied", Outcome::Refused},
        {"synced", Outcome::Refused},
    };
    for (const auto& [name, o] : layer) EXPECT_EQ(outcome_from_name(name), o) << name;
    // The same word can mean something else for media: "failed" is FetchFailed here and Refused
    // above, and "timeout" is FetchTimeout instead of ApplyTimeout. Success is called "synced", so
    // "applied" is an unknown name and, like other unknown ones, falls to SendFailed.
    const std::pair<const char*, Outcome> media[] = {
        {"synced", Outcome::Applied},      {"failed", Outcome::FetchFailed},
        {"already", Outcome::Already},     {"timeout", Outcome::FetchTimeout},
        {"offline", Outcome::Offline},     {"vanished", Outcome::Vanished},
        {"unchanged", Outcome::Unchanged}, {"unsupported", Outcome::Unsupported},
        {"refused", Outcome::SendFailed},  {"applied", Outcome::SendFailed},
        {"", Outcome::SendFailed},
    };
    for (const auto& [name, o] : media) EXPECT_EQ(media_outcome_from_name(name), o) << name;
}

TEST(Rollout, DeviceOutcomeFollowsTheFirstFailingLayer) {
    using C = Component;
    // The first failing layer in list order gives both result and detail, so media's failure hides
    // the app's in the first case. Without a failure, one Applied layer makes the device Applied.
    // Otherwise it is Already, also when every layer is Unchanged or the list is empty.
    struct Case {
        std::vector<LayerResult> layers;
        Outcome result;
        // The detail belongs to the layer that decided. When the app rolls back without one, the
        // device has none either, and the text of the applied agent is not borrowed.
        std::optional<std::string> detail;
    } cases[] = {
        {{{C::Media, Outcome::FetchFailed, "미디어를 받지 못했다"}, {C::App, Outcome::Refused, "앱이 싫다"}},
         Outcome::FetchFailed,
         "미디어를 받지 못했다"},
        {{{C::App, Outcome::Applied, std::nullopt}, {C::Media, Outcome::Unchanged, std::nullopt}},
         Outcome::Applied,
         std::nullopt},
        {{{C::Agent, Outcome::Unchanged, std::nullopt}, {C::App, Outcome::Already, std::nullopt}},
         Outcome::Already,
         std::nullopt},
        {{{C::Agent, Outcome::Unchanged, std::nullopt}, {C::Launcher, Outcome::Unchanged, std::nullopt}},
         Outcome::Already,
         std::nullopt},
        {{}, Outcome::Already, std::nullopt},
        {{{C::Agent, Outcome::Applied, "에이전트 2026.11.09-1 이 돌고 있습니다"},
          {C::App, Outcome::RolledBack, std::nullopt}},
         Outcome::RolledBack,
         std::nullopt},
        {{{C::Agent, Outcome::Unchanged, std::nullopt}, {C::App, Outcome::Offline, "꺼져 있다"}},
         Outcome::Offline,
         "꺼져 있다"},
    };
    for (const auto& c : cases) {
        // The layers must come back whole and in their order, since the device's result sums them
        // up and does not replace them.
        auto d = device_result(kiosk("KSK-7QF2K3M9"), "2026.11.02-1", c.layers);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.detail, c.detail);
        EXPECT_EQ(d.layers, c.layers);
        EXPECT_EQ(d.from, "2026.11.02-1");
    }
}

TEST(Rollout, DocumentsKeepTheirFieldOrderAndWriteAbsentAsNull) {
    // Field order is part of what is compared, because the expected text is matched as one string.
    // An empty device list is written as [] and not as null.
    Report report{proto::Channel::Dev, version("2026.11.09-1"), {Component::Agent, Component::App}, true, false, {}};
    EXPECT_EQ(
        json::encode(report),
        R"({"channel":"dev","version":"2026.11.09-1","components":["agent","app"],"packed":true,"ok":false,"devices":[]})");
    // The device's "rolled_back" and its detail are worked out from the app layer, while the agent
    // layer keeps its own result and an explicit null for its detail.
    report.devices.push_back(device_result(
        kiosk("KSK-7QF2K3M9"), "-",
        {{Component::Agent, Outcome::Already, std::nullopt}, {Component::App, Outcome::RolledBack, "앱이 죽었다"}}));
    EXPECT_EQ(json::encode(report.devices[0]),
              R"({"kiosk_id":"KSK-7QF2K3M9","result":"rolled_back","from":"-","detail":"앱이 죽었다","layers":[)"
              R"({"component":"agent","result":"already","detail":null},)"
              R"({"component":"app","result":"rolled_back","detail":"앱이 죽었다"}]})");

    LayerApplyResult layer{kiosk("KSK-7QF2K3M9"), Layer::Launcher, version("2026.11.09-1"), "applied",
                           "런처 2026.11.09-1 이 돌고 있습니다"};
    EXPECT_EQ(
        json::encode(layer),
        R"({"kiosk_id":"KSK-7QF2K3M9","layer":"launcher","version":"2026.11.09-1","result":"applied","detail":"런처 2026.11.09-1 이 돌고 있습니다"})");

    // The last value of each device, 5 and 0 here, does not show up in the document. An absent
    // release address and an absent issue time are written as null, so a reader finds the same
    // keys in each entry.
    ServerMoveResult moved{"ws://127.0.0.1:8787",
                           "wss://new.example",
                           std::nullopt,
                           {{kiosk("KSK-7QF2K3M9"), "timeout", "기한이 지났다", 1'750'000'000'000, 5},
                            {kiosk("KSK-2B4C6D8F"), "moved", "옮겼다", std::nullopt, 0}}};
    EXPECT_EQ(json::encode(moved),
              R"({"from":"ws://127.0.0.1:8787","to":"wss://new.example","releases":null,"devices":[)"
              R"({"kiosk_id":"KSK-7QF2K3M9","result":"timeout","detail":"기한이 지났다","issued_at":1750000000000},)"
              R"({"kiosk_id":"KSK-2B4C6D8F","result":"moved","detail":"옮겼다","issued_at":null}]})");
}

// ---- the release status text ----

TEST(ReleaseStatus, KioskTextsShowTheirControlCharacters) {
    proto::LauncherReport report;
    report.patch = proto::PatchReport{};
    report.patch->target = version("2026.11.09-1");
    // The text starts with a terminal escape sequence and ends with a carriage return, so a
    // control character is tested at both ends.
    report.patch->problem = "\x1b[2J받지 못했다\r";
    proto::DeviceView view{kiosk("KSK-7QF2K3M9"), 1, 1, 1, std::nullopt, proto::Channel::Dev, {}, {}};
    view.report = proto::Stamped{std::make_shared<const proto::LauncherReport>(report), 1};
    proto::FleetSnapshot snapshot{1, {view}, {}, {{proto::Channel::Dev, {version("2026.11.09-1"), std::nullopt}}}, {}};
    const std::string text = release_status_text(snapshot);
    // The whole output is searched, so the raw escape may not slip through in the table either.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    // The problem gets a line of its own, led by the kiosk's id. The newline in front makes sure
    // that the match starts at the beginning of a line and not inside a table row.
    EXPECT_NE(text.find("\nKSK-7QF2K3M9: " + escaped_controls("\x1b[2J받지 못했다\r") + "\n"), std::string::npos)
        << text;
    // The target and the problem are the only patch fields set, so the row shows "-" where nothing
    // is known and "받지 못함" as the state. The blanks are part of the match and come from the column
    // widths.
    EXPECT_NE(text.find("KSK-7QF2K3M9  dev   2026.11.09-1  -             -        받지 못함\n"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace hv::hvk
