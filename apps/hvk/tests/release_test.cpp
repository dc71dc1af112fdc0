// hvk's release commands against the real server and scripted launchers: the channel targets
// and release rows, setting a target, applying the staged target kiosk by kiosk with a watch
// to each verdict, and rolling one kiosk back. hvk runs as the program.
#include <gtest/gtest.h>

#include <algorithm>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hv/hvk/layer_verdict.hpp"
#include "hv/testing/launcher.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/served_db.hpp"
#include "hv/testing/temp_dir.hpp"

#include "fixture.hpp"

namespace {

namespace proto = hv::proto;
using hv::testing::LauncherScript;
using hv::testing::Program;
using hv::testing::ScriptedLauncher;
using namespace hv::hvk::test;

// Each test gets its own server, with an operator connection beside the hvk runs. The tests use
// that connection to prepare targets and to read the fleet, and hvk is the program whose output,
// exit code and sent commands are checked.
class Release : public OperatorPc {
protected:
    // The base is set up first, then the password, then the operator connection. Tests call
    // set_target and `ops` without any preparation of their own, so all of this has to be done
    // here.
    void SetUp() override {
        OperatorPc::SetUp();
        set_password(server);
        open_operator(server);
    }

    // The hvk runs have to reach this test's own server, so its address is given to the base class
    // through this override.
    std::string url() const override { return url_of(server); }
    // A kiosk approved by the operator, on `channel`, its first report read by the server.
    std::unique_ptr<ScriptedLauncher> kiosk(const char* kiosk_id, LauncherScript script = {},
                                            proto::Channel channel = proto::Channel::Dev) {
        return approved(server, kiosk_id, std::move(script), channel);
    }
    void set_target(proto::Channel channel, std::optional<proto::ReleaseVersion> app) {
        request_done(proto::OperatorRequestSetTarget{channel, std::move(app)});
    }

    hv::testing::TestServer server;
};

TEST_F(Release, ScriptedLauncherStagesItsTargetAndAppliesIt) {
    auto k = kiosk("KSK-7QF2K3M9");
    set_target(proto::Channel::Dev, version("2026.11.09-1"));
    // The command names a version that the kiosk must already hold, so the test waits for it to be
    // staged before sending anything.
    k->wait_patch([](const proto::PatchReport& p) { return p.staged == version("2026.11.09-1"); }, "staged target");

    auto r =
        ops->request(proto::OperatorRequestCommand{k->id(), proto::DeviceCommandApplyRelease{version("2026.11.09-1")}});
    auto* done = hv::testing::ok(r);
    ASSERT_TRUE(done) << hv::json::encode(r);
    // The command's answer does not mean that the swap is over. The test waits for a report with
    // the phase Applied before it looks at the running slot.
    k->wait_patch([](const proto::PatchReport& p) { return p.apply && p.apply->phase == proto::ApplyPhase::Applied; },
                  "applied");
    EXPECT_EQ(k->last_report().patch->current, proto::AppSlot(proto::AppSlotRelease{version("2026.11.09-1")}));
    ASSERT_EQ(k->commands().size(), 1u);
}

// Through the rest of the tests `v0` is what a kiosk runs at first and `v1` is the target. Both
// are also written out in the expected texts, so a change here means changing those too.
const char* const v0 = "2026.11.02-1";
const char* const v1 = "2026.11.09-1";

proto::AppSlot release_slot(const char* text) { return proto::AppSlot(proto::AppSlotRelease{version(text)}); }

// A report whose patch part is set by `fill`, the application running `v0`.
LauncherScript with_patch(const std::function<void(proto::PatchReport&)>& fill,
                          proto::AppState app = proto::AppState::Running) {
    LauncherScript script;
    script.report.app = proto::AppReport{app, v0, 0};
    proto::PatchReport patch;
    patch.current = release_slot(v0);
    // `fill` runs after `current` is set, so it can copy `v0` into `previous` or replace `current`
    // altogether.
    fill(patch);
    script.report.patch = patch;
    return script;
}
LauncherScript running_v0() {
    return with_patch([](proto::PatchReport&) {});
}

// Both fields are required. A kiosk that has only heard of the target reports `target` without
// `staged`, and an apply sent at that point would come too early for the tests below.
bool staged(const proto::PatchReport& p) { return p.staged == version(v1) && p.target == version(v1); }

TEST_F(Release, StatusShowsEveryStateTheNotesAndTheMedia) {
    login();
    set_target(proto::Channel::Dev, version(v1));
    request_done(proto::OperatorRequestSetMediaTarget{proto::Channel::Prod, version("m2")});

    // This kiosk goes offline after staging. Its row then shows "-" for the target and the state,
    // while the staged and running versions stay as last reported.
    auto off = kiosk("KSK-AAAA0001", running_v0());
    off->wait_patch(staged, "staged");
    off->drop();
    LauncherScript no_target = running_v0();
    proto::MediaSync media;
    // The current and the wanted media versions differ on purpose, so that the note in the
    // expected text shows both, as m1 → m2.
    media.current = version("m1");
    media.wanted = version("m2");
    media.phase = proto::MediaSyncPhase::Synced;
    no_target.report.media = media;
    auto k2 = kiosk("KSK-AAAA0002", no_target, proto::Channel::Prod);
    LauncherScript fetching = running_v0();
    // The fetch never ends, so the kiosk stays in the fetching state however long the other kiosks
    // take to get ready.
    fetching.fetch = LauncherScript::Fetch::Stay;
    auto k3 = kiosk("KSK-AAAA0003", fetching);
    LauncherScript failing = running_v0();
    failing.fetch = LauncherScript::Fetch::Fail;
    failing.fetch_problem = "보관소에 그 버전이 없다";
    auto k4 = kiosk("KSK-AAAA0004", failing);
    auto k5 = kiosk("KSK-AAAA0005", running_v0());
    // Used for two kiosks that differ only in the state of the application: Starting must be shown
    // as 적용 중 (applying) and Running as 확인 중 (checking). `previous` is taken from `current` before
    // `current` is overwritten; the other way round both would be `v1`.
    auto applying_patch = [](proto::PatchReport& p) {
        p.target = version(v1);
        p.staged = version(v1);
        p.previous = p.current;
        p.current = release_slot(v1);
        p.apply = proto::ApplyReport{version(v1), proto::ApplyPhase::Checking, std::nullopt};
    };
    auto k6 = kiosk("KSK-AAAA0006", with_patch(applying_patch, proto::AppState::Starting));
    auto k7 = kiosk("KSK-AAAA0007", with_patch(applying_patch));
    auto k8 = kiosk("KSK-AAAA0008", with_patch([](proto::PatchReport& p) {
                        p.target = version(v1);
                        p.staged = version(v1);
                        p.current = release_slot(v1);
                        p.apply = proto::ApplyReport{version(v1), proto::ApplyPhase::Applied, std::nullopt};
                    }));
    // After a rollback the kiosk still has `v1` staged while it runs `v0`, the same versions as
    // kiosk 0005. Only the apply report tells them apart, and its reason is printed below the
    // table.
    auto k9 = kiosk(
        "KSK-AAAA0009", with_patch([](proto::PatchReport& p) {
            p.target = version(v1);
            p.staged = version(v1);
            p.apply = proto::ApplyReport{version(v1), proto::ApplyPhase::RolledBack, "앱이 30초 안에 뜨지 않았다"};
        }));
    // Reports reach the server on their own time, so every kiosk whose state develops after its
    // start is waited for. Otherwise the table might catch an earlier state.
    k3->wait_patch([](const auto& p) { return p.target == version(v1); }, "target");
    k4->wait_patch([](const auto& p) { return p.problem.has_value(); }, "fetch problem");
    k5->wait_patch(staged, "staged");

    Program::Outcome r;
    // The server notices a dropped connection some time later, so hvk is run again until the row
    // has lost its target, at most 100 times. The checks below read the last run, whether or not
    // the loop found the row.
    for (int i = 0; i < 100; ++i) {
        r = hvk({"release", "status"});
        if (r.out.find("KSK-AAAA0001  dev   -") != std::string::npos) break;
    }
    EXPECT_EQ(r.code, 0) << r.err;
    // The whole text is compared, so column widths, row order and blank lines count as well. Below
    // the table come the problems of kiosks 0004 and 0009, then the media part.
    EXPECT_EQ(r.out,
              "채널  목표 버전\n"
              "dev   2026.11.09-1\n"
              "prod  -\n"
              "\n"
              "기기          채널  목표          받아 둔 버전  실행 중       상태\n"
              "KSK-AAAA0001  dev   -             2026.11.09-1  2026.11.02-1  -\n"
              "KSK-AAAA0002  prod  -             -             2026.11.02-1  목표 없음\n"
              "KSK-AAAA0003  dev   2026.11.09-1  -             2026.11.02-1  받는 중\n"
              "KSK-AAAA0004  dev   2026.11.09-1  -             2026.11.02-1  받지 못함\n"
              "KSK-AAAA0005  dev   2026.11.09-1  2026.11.09-1  2026.11.02-1  준비됨\n"
              "KSK-AAAA0006  dev   2026.11.09-1  2026.11.09-1  2026.11.09-1  적용 중\n"
              "KSK-AAAA0007  dev   2026.11.09-1  2026.11.09-1  2026.11.09-1  확인 중\n"
              "KSK-AAAA0008  dev   2026.11.09-1  2026.11.09-1  2026.11.09-1  적용됨\n"
              "KSK-AAAA0009  dev   2026.11.09-1  2026.11.09-1  2026.11.02-1  되돌림\n"
              "\nKSK-AAAA0004: 보관소에 그 버전이 없다\n"
              "\nKSK-AAAA0009: 앱이 30초 안에 뜨지 않았다\n"
              "\n음악과 영상\n"
              "prod 채널의 미디어 목표: m2\n"
              "KSK-AAAA0002: m1 → m2 맞춤\n");

    auto json = hvk({"--json", "release", "status"});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with("{\n  \"at\": ")) << json.out;
    // The dev target has no media: its key is left out.
    EXPECT_NE(
        json.out.find("\"channels\": [\n    {\n      \"channel\": \"dev\",\n      \"target\": {\n        \"app\": "
                      "\"2026.11.09-1\"\n      }\n    },\n    {\n      \"channel\": \"prod\",\n      \"target\": "
                      "{\n        \"app\": null,\n        \"media\": \"m2\"\n      }\n    }\n  ],\n  \"devices\": [\n"),
        std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"kiosk_id\": \"KSK-AAAA0009\""), std::string::npos);
    // A setting that is absent is still written, as null, unlike the media key of a channel.
    EXPECT_NE(json.out.find("\"iot_api_not_configured\": null"), std::string::npos);
    EXPECT_TRUE(json.out.ends_with("\n  ]\n}\n")) << json.out;
}

TEST_F(Release, StatusOfAnEmptyFleet) {
    login();
    auto r = hvk({"release", "status"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The channel table is printed even without kiosks, with "-" for both targets, and an empty
    // fleet is a success with a hint and not an error.
    EXPECT_EQ(
        r.out,
        "채널  목표 버전\ndev   -\nprod  -\n\n등록된 기기가 없습니다. 키오스크 PC 에서 런처를 실행하고, 승인 대기 "
        "목록에서 승인하면 여기에 나타납니다.\n");
}

TEST_F(Release, TargetChecksTheVersionBeforeConnecting) {
    // Not logged in: the version is refused before a login would be needed.
    const std::string cause = proto::release_version_from_str(".bad").error().message();
    auto bad = hvk({"release", "target", "dev", ".bad"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "오류: `.bad` 은 버전으로 쓸 수 없습니다: " + cause + "\n");
    EXPECT_TRUE(cause.starts_with("릴리스 버전 형식이 아니다: \".bad\" (")) << cause;
    // A version of 41 characters is too long even though each character is allowed, so length is
    // tested apart from the form.
    const std::string long_version(41, 'a');
    auto too_long = hvk({"release", "target", "prod", long_version});
    EXPECT_EQ(too_long.code, 1);
    EXPECT_TRUE(too_long.err.starts_with("오류: `" + long_version + "` 은 버전으로 쓸 수 없습니다: ")) << too_long.err;
    // With a valid version the run gets past the check and fails for want of a login, with exit
    // code 3. This shows that the exit code 1 above came from the version and not from the login.
    EXPECT_EQ(hvk({"release", "target", "dev", v1}).code, 3);
}

TEST_F(Release, TargetSetsAndClears) {
    login();
    auto k = kiosk("KSK-AAAA0001", running_v0(), proto::Channel::Prod);
    auto set = hvk({"release", "target", "prod", v1});
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(
        set.out,
        "prod 채널의 목표 버전을 2026.11.09-1 으로 정했습니다. 기기가 받아 두는 중입니다. `hvk release status` 로 "
        "확인하세요.\n돌고 있는 앱은 바뀌지 않습니다.\n");
    // The kiosk stages it and runs what it ran.
    k->wait_patch(staged, "staged");
    // Setting a target only makes the kiosk fetch and hold the version. The running slot is still
    // `v0` and no command was sent, since applying is a separate step.
    EXPECT_EQ(k->last_report().patch->current, release_slot(v0));
    EXPECT_TRUE(k->commands().empty());

    // Only the lowercase word "none" clears a target. "None" is a valid version name, so it is set
    // like any other, and the snapshot shows it for dev while prod keeps `v1`.
    auto capital = hvk({"release", "target", "dev", "None"});
    EXPECT_EQ(capital.code, 0) << capital.err;
    EXPECT_TRUE(capital.out.starts_with("dev 채널의 목표 버전을 None 으로 정했습니다.")) << capital.out;
    auto fleet = ops->request(proto::OperatorRequestFleet{});
    auto& snapshot = std::get<proto::FleetSnapshot>(*hv::testing::ok(fleet));
    EXPECT_EQ(snapshot.channels.at(0).target.app, version("None"));
    EXPECT_EQ(snapshot.channels.at(1).target.app, version(v1));

    // The same channel is now cleared with the lowercase word, and the target goes from the
    // version "None" to no value at all.
    auto cleared = hvk({"release", "target", "dev", "none"});
    EXPECT_EQ(cleared.code, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "dev 채널의 목표 버전을 없앴습니다.\n");
    fleet = ops->request(proto::OperatorRequestFleet{});
    EXPECT_EQ(std::get<proto::FleetSnapshot>(*hv::testing::ok(fleet)).channels.at(0).target.app, std::nullopt);
}

TEST_F(Release, ApplyToAChannelSkipsAsksOnceAndWatchesTheReadyKiosk) {
    login();
    set_target(proto::Channel::Dev, version(v1));
    // The kiosks cover the different cases of a channel run: one ready, one offline, one already
    // on the target and one in another channel. Only the first may get a command.
    auto ready = kiosk("KSK-AAAA0001", running_v0());
    auto off = kiosk("KSK-AAAA0002", running_v0());
    off->wait_patch(staged, "staged");
    off->drop();
    auto applied = kiosk("KSK-AAAA0003", with_patch([](proto::PatchReport& p) {
                             p.target = version(v1);
                             p.staged = version(v1);
                             p.current = release_slot(v1);
                         }));
    auto prod = kiosk("KSK-AAAA0004", running_v0(), proto::Channel::Prod);
    ready->wait_patch(staged, "staged");
    // The loop has no body, as the condition does the work: hvk runs until the server shows the
    // kiosk as disconnected. Without the wait, kiosk 0002 might still be counted as ready and get
    // the command.
    for (int i = 0; i < 100 && hvk({"release", "status"}).out.find("KSK-AAAA0002  dev   -") == std::string::npos; ++i) {
    }

    // The second argument is what hvk reads as its input. Declining is a normal end with exit code
    // 0, and the ready kiosk must have received nothing.
    auto declined = hvk({"release", "apply", "--channel", "dev"}, "n\n");
    EXPECT_EQ(declined.code, 0) << declined.err;
    EXPECT_TRUE(declined.out.ends_with("[y/N] 보내지 않았습니다.\n")) << declined.out;
    EXPECT_TRUE(ready->commands().empty());

    auto r = hvk({"release", "apply", "--channel", "dev"}, "y\n");
    EXPECT_EQ(r.code, 0) << r.err;
    // Skipped kiosks are listed first, then those to be changed, and the question comes once for
    // all of them. The typed answer is not echoed here, so the next message follows "[y/N] " on
    // the same line.
    EXPECT_EQ(r.out,
              "  KSK-AAAA0002 건너뜀: 지금 연결돼 있지 않습니다\n"
              "  KSK-AAAA0003 건너뜀: 이미 목표 버전이 돌고 있습니다\n"
              "  KSK-AAAA0001  2026.11.02-1 → 2026.11.09-1\n"
              "1대의 앱을 지금 바꿔 띄울까요? 손님 화면이 잠깐 꺼집니다. 제대로 뜨지 않으면 기기가 스스로 되돌립니다. "
              "[y/N] KSK-AAAA0001: 2026.11.09-1 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다\n"
              "  제대로 뜨는지 지켜보는 중. 최대 8분 기다립니다\n"
              "KSK-AAAA0001: 적용됨: 2026.11.09-1 이 돌고 있습니다.\n");
    EXPECT_EQ(r.err, "");
    // Two runs took place but there is one command, because the first run was declined.
    ASSERT_EQ(ready->commands().size(), 1u);
    EXPECT_EQ(ready->commands()[0], proto::DeviceCommand(proto::DeviceCommandApplyRelease{version(v1)}));
    EXPECT_TRUE(applied->commands().empty());
    EXPECT_TRUE(prod->commands().empty());

    // Nothing left to apply.
    auto again = hvk({"release", "apply", "--channel", "prod", "-y"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "  KSK-AAAA0004 건너뜀: 이 채널에 목표 버전이 없습니다\n적용할 기기가 없습니다.\n");
}

TEST_F(Release, ARollbackStopsTheRunBeforeTheNextKiosk) {
    login();
    set_target(proto::Channel::Dev, version(v1));
    LauncherScript failing = running_v0();
    // The kiosk accepts the command and then reports a rollback with this reason, so the failure
    // arrives as a verdict during the watch and not as a refusal of the command.
    failing.on_apply = [](const proto::ReleaseVersion& v, const proto::LauncherReport& now) {
        return hv::testing::rolls_back(v, now, "앱이 30초 안에 뜨지 않았다");
    };
    auto first = kiosk("KSK-AAAA0001", failing);
    auto second = kiosk("KSK-AAAA0002", running_v0());
    first->wait_patch(staged, "staged");
    second->wait_patch(staged, "staged");

    // Both kiosks are ready, and they are taken one after the other. The rollback of the first
    // ends the run with exit code 6, so a bad release reaches one kiosk and not the whole channel.
    auto r = hvk({"release", "apply", "--channel", "dev", "--yes"});
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_EQ(r.out,
              "KSK-AAAA0001: 2026.11.09-1 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다\n"
              "  제대로 뜨는지 지켜보는 중. 최대 8분 기다립니다\n"
              "KSK-AAAA0001: 되돌림: 2026.11.02-1 으로 돌아갔습니다. 사유: 앱이 30초 안에 뜨지 않았다\n");
    EXPECT_EQ(r.err, "오류: 여기서 멈춥니다. 남은 기기에는 보내지 않았습니다.\n");
    EXPECT_TRUE(second->commands().empty());
}

TEST_F(Release, AKioskRolledBackBeforeIsAppliedAgainAndItsOldRollbackIsNoAnswer) {
    login();
    set_target(proto::Channel::Dev, version(v1));
    // The report already holds a rollback for the very version that is going to be applied. Its
    // version and phase look the same as those of a new failure, so the watch has to tell old from
    // new by other means.
    LauncherScript script = with_patch([](proto::PatchReport& p) {
        p.target = version(v1);
        p.staged = version(v1);
        p.apply = proto::ApplyReport{version(v1), proto::ApplyPhase::RolledBack, "앱이 죽었다"};
    });
    // The launcher reports only after the tool's first look, which still shows the old rollback.
    script.on_apply = [](const proto::ReleaseVersion& v, const proto::LauncherReport& now) {
        auto reaction = hv::testing::applies(v, now);
        // The first step after the command is held back for 5 seconds, so the tool is sure to poll
        // while the old rollback is still in the report. `front()` needs at least one step in the
        // reaction.
        reaction.after.front().delay = std::chrono::milliseconds(5000);
        return reaction;
    };
    auto k = kiosk("KSK-AAAA0001", script);

    auto r = hvk({"release", "apply", "KSK-AAAA0001", "-y"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The line about waiting for an answer (답을 기다리는 중) proves that the tool saw the old rollback
    // and went on waiting. Had it been taken for the verdict, the run would have ended with a
    // failure.
    EXPECT_TRUE(
        r.out.starts_with("KSK-AAAA0001: 2026.11.09-1 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다\n"
                          "  제대로 뜨는지 지켜보는 중. 최대 8분 기다립니다\n"
                          "  KSK-AAAA0001: 답을 기다리는 중 ("))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\nKSK-AAAA0001: 적용됨: 2026.11.09-1 이 돌고 있습니다.\n")) << r.out;
    EXPECT_EQ(k->commands().size(), 1u);
}

// A kiosk that answers its apply 5 seconds late.
LauncherScript slow_to_apply() {
    LauncherScript script = running_v0();
    script.on_apply = [](const proto::ReleaseVersion& v, const proto::LauncherReport& now) {
        auto reaction = hv::testing::applies(v, now);
        reaction.after.front().delay = std::chrono::milliseconds(5000);
        return reaction;
    };
    return script;
}

TEST_F(Release, ALongWatchOffATerminalSaysItsLimitAtOnceAndALinePerStep) {
    login();
    set_target(proto::Channel::Dev, version(v1));
    auto k = kiosk("KSK-AAAA0001", slow_to_apply());
    k->wait_patch(staged, "staged");

    // The program is started without waiting for its end, so that its output can be read while the
    // watch is still going on.
    auto p = start_hvk({"release", "apply", "KSK-AAAA0001", "-y"});
    // The limit is on a line of its own while the kiosk has not answered yet (it waits 5 s).
    const std::string first = p->read_until("  제대로 뜨는지 지켜보는 중. 최대 8분 기다립니다\n");
    EXPECT_EQ(first,
              "KSK-AAAA0001: 2026.11.09-1 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다\n"
              "  제대로 뜨는지 지켜보는 중. 최대 8분 기다립니다\n");
    auto r = p->wait();
    EXPECT_EQ(r.code, 0) << r.err;
    // One line for the wait for the answer, whatever the number of polls, then the verdict.
    const std::string rest = r.out.substr(first.size());
    EXPECT_TRUE(rest.starts_with("  KSK-AAAA0001: 답을 기다리는 중 (2초 지남)\n")) << rest;
    // Exactly two line breaks: one after the waiting line and one after the verdict. With a kiosk
    // that is 5 seconds late there are several polls, and a line for each of them would raise the
    // count.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2) << rest;
    EXPECT_TRUE(rest.ends_with("\nKSK-AAAA0001: 적용됨: 2026.11.09-1 이 돌고 있습니다.\n")) << rest;
    // Off a terminal the output may go to a file, so no carriage return for redrawing may appear
    // in it.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(Release, ALongWatchOnATerminalRedrawsOneLine) {
    set_target(proto::Channel::Dev, version(v1));
    auto k = kiosk("KSK-AAAA0001", slow_to_apply());
    k->wait_patch(staged, "staged");
    // The terminal's child has no HV_ settings: its ticket comes from a login on a terminal too.
    auto in = hv::testing::run_on_terminal(HVK_BIN, {"--server", url(), "login"}, {{"운영자 비밀번호: ", password}});
    ASSERT_EQ(in.code, 0) << in.screen;

    auto r = hv::testing::run_on_terminal(HVK_BIN, {"--server", url(), "release", "apply", "KSK-AAAA0001", "-y"}, {});
    EXPECT_EQ(r.code, 0) << r.screen;
    // The carriage return goes back to the start of the line and the escape sequence erases to its
    // end, so each redraw replaces the text before it, even a longer one.
    const std::string head = "\r\x1b[K  제대로 뜨는지 지켜보는 중. 최대 8분 기다립니다";
    const auto from = r.screen.find(head);
    ASSERT_NE(from, std::string::npos) << r.screen;
    // The watch part runs from the first drawing up to the verdict, so the line breaks of the
    // messages before and after it are not counted.
    const std::string watch = r.screen.substr(from, r.screen.find("KSK-AAAA0001: 적용됨:") - from);
    // Drawn at once, then again at every poll with the kiosk, its step and the time, on one line.
    EXPECT_TRUE(watch.starts_with(head + " · 0초 지남\r\x1b[K")) << watch;
    EXPECT_NE(watch.find(head + " · KSK-AAAA0001 답을 기다리는 중 · 2초 지남"), std::string::npos) << watch;
    // At least three returns: one begins the first drawing, one the erasing after "0초 지남", and
    // more come with the later polls. The exact number depends on timing, so only a lower limit is
    // checked.
    EXPECT_GE(std::count(watch.begin(), watch.end(), '\r'), 3) << watch;
    // The single line break is the one that closes the watch. A terminal may turn it into a return
    // and a line feed, so the check after this one accepts either ending.
    EXPECT_EQ(std::count(watch.begin(), watch.end(), '\n'), 1) << watch;
    EXPECT_TRUE(watch.ends_with("\r\n") || watch.ends_with("\n")) << watch;
    EXPECT_NE(r.screen.find("KSK-AAAA0001: 적용됨: 2026.11.09-1 이 돌고 있습니다."), std::string::npos) << r.screen;
}

TEST_F(Release, ApplyToOneKioskThatCannotTakeItSendsNothing) {
    login();
    set_target(proto::Channel::Dev, version(v1));
    auto off = kiosk("KSK-AAAA0001", running_v0());
    off->wait_patch(staged, "staged");
    off->drop();
    Program::Outcome r;
    // Until the server has noticed the drop, a run can still get as far as the question. It is run
    // without -y, so no try agrees to send, and exit code 1 means trying again.
    for (int i = 0; i < 100; ++i) {
        r = hvk({"release", "apply", "KSK-AAAA0001"});
        if (r.code != 1) break;
    }
    // For a single named kiosk being offline is an error with exit code 4, whereas a run over a
    // channel just skips such a kiosk and goes on.
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: KSK-AAAA0001: 지금 연결돼 있지 않습니다\n");

    // An unknown kiosk has its own exit code, 7, so a script can tell a mistyped name from a kiosk
    // that is only offline.
    auto unknown = hvk({"release", "apply", "KSK-AAAA0009", "-y"});
    EXPECT_EQ(unknown.code, 7);
    EXPECT_EQ(unknown.err, "오류: KSK-AAAA0009 라는 기기가 없습니다. `hvk status` 로 목록을 확인하세요.\n");
}

TEST_F(Release, RollbackAsksFirstUnlessTold) {
    login();
    // The kiosk starts as if `v1` had been applied over `v0`, so it has a previous release to go
    // back to.
    auto k = kiosk("KSK-AAAA0001", with_patch([](proto::PatchReport& p) {
                       p.previous = p.current;
                       p.current = release_slot(v1);
                   }));
    // An empty line is taken as no, as the capital N in [y/N] says, and nothing is sent.
    auto declined = hvk({"release", "rollback", "KSK-AAAA0001"}, "\n");
    EXPECT_EQ(declined.code, 0) << declined.err;
    EXPECT_EQ(declined.out,
              "  KSK-AAAA0001  2026.11.09-1 → 2026.11.02-1\n이전 버전으로 되돌릴까요? 손님 화면이 잠깐 꺼집니다. [y/N] "
              "보내지 않았습니다.\n");
    EXPECT_TRUE(k->commands().empty());

    // The Korean word for yes is accepted as well as "y".
    auto r = hvk({"release", "rollback", "KSK-AAAA0001"}, "예\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("[y/N] KSK-AAAA0001: 2026.11.02-1 로 되돌립니다.\n")) << r.out;
    ASSERT_EQ(k->commands().size(), 1u);
    // The command carries no version: the kiosk goes back to whatever it holds as previous. The
    // version in the printed message comes from its report.
    EXPECT_EQ(k->commands()[0], proto::DeviceCommand(proto::DeviceCommandRollbackRelease{}));

    // Now without a previous release.
    k->wait_patch([](const auto& p) { return !p.previous; }, "rolled back");
    auto none = hvk({"release", "rollback", "KSK-AAAA0001"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "오류: KSK-AAAA0001 에는 되돌릴 버전이 없습니다.\n");

    // With --yes nothing is looked at first: the kiosk's own refusal decides.
    auto told = hvk({"release", "rollback", "KSK-AAAA0001", "-y"});
    // Exit code 6 is the kiosk's refusal, while the run without -y ended with 1 on the tool's own
    // check. The second command in the list below confirms that this one did reach the kiosk.
    EXPECT_EQ(told.code, 6) << told.err;
    EXPECT_EQ(told.out, "");
    EXPECT_NE(told.err.find("되돌릴 이전 버전이 없다"), std::string::npos) << told.err;
    EXPECT_EQ(k->commands().size(), 2u);
}

TEST_F(Release, RollbackOfAnOfflineKioskWithYesIsTheServersRefusal) {
    login();
    auto k = kiosk("KSK-AAAA0001", running_v0());
    k->drop();
    Program::Outcome asked;
    // The tool's own check depends on the server having noticed the drop, so it is repeated until
    // the exit code is 4. Without -y no try can roll the kiosk back in the meantime.
    for (int i = 0; i < 100; ++i) {
        asked = hvk({"release", "rollback", "KSK-AAAA0001"});
        if (asked.code == 4) break;
    }
    EXPECT_EQ(asked.code, 4);
    EXPECT_EQ(asked.err, "오류: KSK-AAAA0001 는 지금 연결돼 있지 않습니다.\n");
    auto told = hvk({"release", "rollback", "KSK-AAAA0001", "--yes"});
    EXPECT_EQ(told.code, 4);
    // Both runs end with exit code 4 but with different texts. The first is the tool's own
    // message, and the second shows that with --yes the command went to the server and was refused
    // there.
    EXPECT_NE(told.err, asked.err);
    EXPECT_EQ(told.out, "");
}

// The scripted launcher's swap steps as the layer verdict reads them through the real server.
TEST_F(Release, ScriptedSwapsReachTheLayerVerdict) {
    using hv::testing::Swapped;
    const auto v = version(v1);
    LauncherScript script;
    // One script serves both halves of the test: a launcher command gets three steps, and any
    // other command, here the one for the agent, gets a refusal.
    script.on_command = [v](const proto::DeviceCommand& command, const proto::LauncherReport&) {
        hv::testing::Reaction r;
        if (std::holds_alternative<proto::DeviceCommandApplyLauncher>(command)) {
            r.after = {hv::testing::update_phase(Swapped::Launcher, v, proto::LauncherUpdatePhase::Fetching),
                       hv::testing::update_phase(Swapped::Launcher, v, proto::LauncherUpdatePhase::Handed),
                       hv::testing::runs(Swapped::Launcher, v)};
            // Held steps are not reported on their own. Each `k->step()` lets one out, so the test
            // can look at the verdict between them without depending on time.
            r.held = true;
        } else {
            r.after = {hv::testing::refusal(Swapped::Agent, {v, "서명이 맞지 않다", 5}, true)};
        }
        return r;
    };
    auto k = kiosk("KSK-AAAA0001", script);
    // Each call asks the server for a new snapshot, so the verdict is based on what went through
    // the server. The first device is the right one because the test has a single kiosk.
    auto view = [&] {
        auto fleet = ops->request(proto::OperatorRequestFleet{});
        return std::get<proto::FleetSnapshot>(*hv::testing::ok(fleet)).devices.at(0);
    };
    // The trial result is taken before the command is sent, and the verdict gets it for
    // comparison. Taken later, it might already contain the result that the test is waiting for.
    const auto before = hv::hvk::layer_trial_result(hv::hvk::Layer::Launcher, view());
    auto r = ops->request(proto::OperatorRequestCommand{k->id(), proto::DeviceCommandApplyLauncher{v, false, false}});
    ASSERT_TRUE(hv::testing::ok(r)) << hv::json::encode(r);
    // The two steps are Fetching and Handed. Neither settles the update, so there must be no
    // verdict yet and a watch would go on.
    for (int i = 0; i < 2; ++i) {
        k->step();
        auto now = view();
        EXPECT_EQ(hv::hvk::layer_verdict(hv::hvk::Layer::Launcher, &now, v, before), std::nullopt);
    }
    // The third step reports the launcher as running `v1`, which settles it: the verdict is
    // "applied" with exit code 0.
    k->step();
    auto settled = view();
    EXPECT_EQ(hv::hvk::layer_verdict(hv::hvk::Layer::Launcher, &settled, v, before),
              (hv::hvk::Verdict{"런처 2026.11.09-1 이 돌고 있습니다", "applied", 0}));

    // The agent has a trial result of its own, so a new starting point is taken from the settled
    // view before its command goes out.
    const auto agent_before = hv::hvk::layer_trial_result(hv::hvk::Layer::Agent, settled);
    r = ops->request(proto::OperatorRequestCommand{k->id(), proto::DeviceCommandApplyAgent{v, false, false}});
    ASSERT_TRUE(hv::testing::ok(r));
    // This reaction is not held, so its report comes by itself and has to be waited for instead of
    // stepped.
    k->wait_report(
        [](const proto::LauncherReport& report) {
            // The agent part may be absent or may hold something other than a status, so both are
            // checked before the refusal is read.
            const auto* status = report.agent ? std::get_if<proto::AgentStatus>(&*report.agent) : nullptr;
            return status && status->agent_refused;
        },
        "agent refusal");
    auto refused = view();
    // The refusal's reason is passed on in the verdict's text, and the exit code is 6, the same as
    // for an application that was rolled back.
    EXPECT_EQ(hv::hvk::layer_verdict(hv::hvk::Layer::Agent, &refused, v, agent_before),
              (hv::hvk::Verdict{"에이전트가 받아들이지 않았습니다: 서명이 맞지 않다", "failed", 6}));
}

}  // namespace
