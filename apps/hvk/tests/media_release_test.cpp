// release media against the real server and scripted launchers: the arguments checked before
// any connection, a channel's media target set, the kiosks told and watched to their verdicts
// (never a finished state from before the command), progress lines spaced out, results in the
// order given, and the exit codes. The runs with waits run in this process on a clock the test
// moves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hv/hvk/failure.hpp"
#include "hv/hvk/media_release.hpp"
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
using hv::hvk::MediaJudged;
using hv::testing::LauncherScript;
using hv::testing::ManualSteadyClock;
using hv::testing::Reaction;
using hv::testing::ScriptedLauncher;
using namespace hv::hvk::test;
using Phase = proto::MediaSyncPhase;

// A well-formed kiosk ID. The argument tests also lean on its form, since a last argument that
// reads as a kiosk ID is refused as a missing version.
constexpr const char* k1 = "KSK-2B4C6D8F";
constexpr const char* k2 = "KSK-7QF2K3M9";

// Builds a media state from short version strings; a nullopt leaves that version unset. The byte
// counts are fixed at 5 and 10, so two states made with the same arguments compare equal and
// differ only where a case says so.
proto::MediaSync sync(std::optional<const char*> current, std::optional<const char*> wanted, Phase phase,
                      std::optional<std::int64_t> started_at, std::optional<std::string> problem = std::nullopt) {
    proto::MediaSync m;
    if (current) m.current = version(*current);
    if (wanted) m.wanted = version(*wanted);
    m.phase = phase;
    m.started_at = started_at;
    m.done_bytes = 5;
    m.total_bytes = 10;
    m.problem = std::move(problem);
    return m;
}

// A view of k1 whose report carries the given media state. Passing online as false clears only the
// online time and leaves the report in place, so a case can pair an offline kiosk with a report
// that says synced. The fields are filled by position, so their order must follow DeviceView.
proto::DeviceView device(std::optional<proto::MediaSync> media, bool online = true) {
    proto::LauncherReport report = hv::testing::sample_report();
    report.media = std::move(media);
    return proto::DeviceView{id(k1),
                             0,
                             online ? std::optional<std::int64_t>(1) : std::nullopt,
                             0,
                             proto::Stamped{std::make_shared<const proto::LauncherReport>(std::move(report)), 2},
                             proto::Channel::Dev,
                             std::nullopt,
                             std::nullopt};
}

// ---- the pure parts ----

TEST(MediaVerdict, JudgedAgainstTheStateBeforeTheCommand) {
    const auto v = version("m2");
    // The attempt that began at 100 and failed before the command was sent. Its start time is what
    // tells it from a later attempt that fails with the same problem text.
    const auto failed_before = sync("m1", "m2", Phase::Failed, 100, "디스크가 가득 찼다");
    // An absent `now` stands for a kiosk no longer in the list, and an absent `verdict` means
    // there is no answer yet and the wait goes on.
    struct Case {
        const char* name;
        std::optional<proto::DeviceView> now;
        std::optional<proto::MediaSync> before;
        std::optional<MediaJudged> verdict;
    };
    // The problem text followed by a fixed sentence. With no problem reported only the joined part
    // remains, so that case expects a detail that starts with a full stop.
    const std::string failed = "디스크가 가득 찼다. 기기는 간격을 늘려 가며 다시 받습니다";
    // A failure counts only if it belongs to another attempt: with failed_before at 100, a failure
    // at 100 gives no verdict even when `current` differs, while one at 200 gives failed. Synced
    // counts when both versions are m2 and the state was not already so before; it may share the
    // start time 100 with the earlier failure, because the phase has changed. Being offline
    // outranks a synced report.
    const std::vector<Case> cases = {
        {"gone", std::nullopt, std::nullopt,
         MediaJudged{"vanished", "보낸 뒤 기기가 목록에서 사라졌습니다. `hvk status` 로 기기를 확인하세요"}},
        {"off", device(sync("m2", "m2", Phase::Synced, 1), false), std::nullopt,
         MediaJudged{"offline", "기다리는 동안 연결이 끊겼습니다. 런처가 다시 켜지면 이어서 받습니다"}},
        {"no media", device(std::nullopt), std::nullopt, std::nullopt},
        {"other wanted", device(sync("m2", "m1", Phase::Synced, 1)), std::nullopt, std::nullopt},
        {"the same failure as before", device(failed_before), failed_before, std::nullopt},
        {"the same failure, counters moved", device(sync("m0", "m2", Phase::Failed, 100, "디스크가 가득 찼다")),
         failed_before, std::nullopt},
        {"a new attempt failed again", device(sync("m1", "m2", Phase::Failed, 200, "디스크가 가득 찼다")),
         failed_before, MediaJudged{"failed", failed}},
        {"failed without a problem", device(sync("m1", "m2", Phase::Failed, 200)), std::nullopt,
         MediaJudged{"failed", ". 기기는 간격을 늘려 가며 다시 받습니다"}},
        {"synced after a failure", device(sync("m2", "m2", Phase::Synced, 100, "디스크가 가득 찼다")), failed_before,
         MediaJudged{"synced", std::nullopt}},
        {"synced as before", device(sync("m2", "m2", Phase::Synced, 100)), sync("m2", "m2", Phase::Synced, 100),
         std::nullopt},
        {"still fetching", device(sync("m1", "m2", Phase::Fetching, 300)), failed_before, std::nullopt},
        {"synced but another current", device(sync("m1", "m2", Phase::Synced, 300)), std::nullopt, std::nullopt},
    };
    // The verdict takes a pointer, null for a kiosk that is gone, so the optional is unwrapped
    // here.
    for (const auto& c : cases)
        EXPECT_EQ(hv::hvk::media_verdict(c.now ? &*c.now : nullptr, v, c.before), c.verdict) << c.name;
}

// Where an input breaks more than one rule, the expected text shows which check comes first.
TEST(MediaArguments, CheckedInOrder) {
    using hv::hvk::check_media_args;
    struct Case {
        std::vector<std::string> targets;
        std::optional<proto::Channel> channel;
        std::string error;
    };
    // With k1 alone and a channel, the complaint is about the missing version, so the last
    // argument is looked at before the devices and channel are weighed against each other. Bad
    // versions and bad IDs must carry the parser's own message, which is taken from the parser
    // here rather than copied.
    const std::vector<Case> cases = {
        {{}, std::nullopt, "미디어 버전을 줘야 합니다."},
        {{k1}, proto::Channel::Dev, "맨 뒤에 미디어 버전을 줘야 합니다. KSK-2B4C6D8F 는 기기 ID 입니다."},
        {{".bad"}, std::nullopt, proto::release_version_from_str(".bad").error().message()},
        {{"ksk-1", "m1"}, std::nullopt, proto::kiosk_id_from_str("ksk-1").error().message()},
        {{k1, "m1"}, proto::Channel::Dev, "기기와 --channel 은 함께 줄 수 없습니다."},
        {{"m1"}, std::nullopt, "맞출 기기나 --channel 을 줘야 합니다."},
    };
    for (const auto& c : cases) {
        auto r = check_media_args(c.targets, c.channel);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
        // Each refusal is a usage error with exit code 2, the same code the command line parser
        // gives.
        EXPECT_EQ(hv::hvk::exit_code(r.error()), 2);
    }
    // The last argument becomes the version and those before it the kiosks. k2 is given before k1
    // so that sorting the kiosks would show.
    auto ok = check_media_args({k2, k1, "m1"}, std::nullopt);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->kiosks, (std::vector<proto::KioskId>{id(k2), id(k1)}));
    EXPECT_EQ(ok->version, version("m1"));
}

TEST(MediaArguments, ExitCodesAndLabels) {
    // Rows that differ only in their result name. All share k1 and carry no detail, since the exit
    // code is expected to follow from the names alone.
    auto results = [](std::vector<const char*> names) {
        std::vector<hv::hvk::MediaResult> out;
        for (const char* n : names) out.push_back({id(k1), n, std::nullopt, std::nullopt, 0, 0});
        return out;
    };
    // One code stands for all rows. A failure (6) outranks a timeout (5), and so does a vanished
    // kiosk (1). Offline rows are ignored as long as some kiosk synced, giving 0; when every row
    // is offline, or there are no rows, nothing was reached and the code is 4.
    EXPECT_EQ(hv::hvk::media_exit_code(results({"timeout", "failed"})), 6);
    EXPECT_EQ(hv::hvk::media_exit_code(results({"timeout", "vanished", "synced"})), 1);
    EXPECT_EQ(hv::hvk::media_exit_code(results({"synced", "timeout"})), 5);
    EXPECT_EQ(hv::hvk::media_exit_code(results({"offline", "synced"})), 0);
    EXPECT_EQ(hv::hvk::media_exit_code(results({"offline", "offline"})), 4);
    EXPECT_EQ(hv::hvk::media_exit_code(results({})), 4);
    EXPECT_EQ(hv::hvk::media_label("unchanged"), "파일이 같아 그대로");
    // A result name without a label of its own falls back to the text for not sent.
    EXPECT_EQ(hv::hvk::media_label("whatever"), "보내지 못함");
}

TEST(MediaArguments, VanishedResultsCarryTheWholeChain) {
    // Context is added from the inside out, and the detail must read the other way: the last
    // context first, the root cause at the end.
    const hv::Error e = hv::Error("연결이 끊겼다").context("목록을 받지 못했습니다").context("기다리다 멈췄습니다");
    // Losing the server ends the wait for every kiosk at once, so each one given gets a row, in
    // the given order.
    auto rows = hv::hvk::media_vanished_results({id(k1), id(k2)}, e);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].kiosk_id, id(k2));
    EXPECT_EQ(rows[1].result, "vanished");
    EXPECT_EQ(rows[1].detail,
              "미디어를 기다리다 서버와의 연결이 끊겼습니다: 기다리다 멈췄습니다: 목록을 받지 못했습니다: 연결이 "
              "끊겼다. 기기는 받던 것을 계속 받습니다");
}

TEST(MediaChecks, ArgumentsAreRefusedBeforeAnyConnection) {
    hv::testing::TempDir operators;
    // The operator folder is new and holds no login. Exit code 2 with the argument's own message
    // therefore shows that the arguments are judged before a login is looked for as well as before
    // the server is contacted.
    const hv::testing::Env env{{"HV_OPERATOR_DIR", operators.path().string()}};
    auto alone = hv::testing::run(HVK_BIN, {"--server", "ws://127.0.0.1:9", "release", "media", "KSK-7QF2K3M9"}, env);
    EXPECT_EQ(alone.code, 2);
    EXPECT_EQ(alone.err, "오류: 맨 뒤에 미디어 버전을 줘야 합니다. KSK-7QF2K3M9 는 기기 ID 입니다.\n");
    auto both = hv::testing::run(
        HVK_BIN, {"--server", "ws://127.0.0.1:9", "release", "media", "--channel", "dev", k1, "m1"}, env);
    EXPECT_EQ(both.code, 2);
    EXPECT_EQ(both.err, "오류: 기기와 --channel 은 함께 줄 수 없습니다.\n");
}

// ---- runs against the real server ----

// Answers sync_media and reports the steps `after` makes of the version.
LauncherScript media_script(std::optional<proto::MediaSync> start,
                            std::function<std::vector<hv::testing::ReportStep>(const proto::ReleaseVersion&)> after,
                            bool held = false) {
    // The script keeps its own copy of `after`, because the handler is called long after this
    // function has returned. The reports are made from the version in the command, so one script
    // serves whatever version a test sends.
    LauncherScript s;
    s.report.media = std::move(start);
    s.on_command = [after, held](const proto::DeviceCommand& command, const proto::LauncherReport&) {
        Reaction r;
        if (const auto* m = std::get_if<proto::DeviceCommandSyncMedia>(&command)) {
            r.reply = proto::CommandReplyDone{"미디어를 맞춥니다"};
            r.after = after(m->version);
            // When held, the reports wait until the test calls step() on the launcher; the reply
            // itself is set either way.
            r.held = held;
        } else {
            // Any other command is answered as unsupported, so a test that sends the wrong one
            // does not see it succeed.
            r.reply = proto::CommandReplyUnsupported{};
        }
        return r;
    };
    return s;
}

// Where the media target goes on fetching from m0, never done.
std::vector<hv::testing::ReportStep> fetching(const proto::ReleaseVersion& v) {
    // The start time 50 differs from the 1 used in the starting states, which marks this as a new
    // attempt. The phase never leaves fetching, so a run against this script can end only by its
    // time limit.
    proto::MediaSync m;
    m.current = version("m0");
    m.wanted = v;
    m.phase = Phase::Fetching;
    m.started_at = 50;
    return std::vector{hv::testing::media_state(m)};
}

// Kiosks made here are approved into the dev channel, so a run on dev finds them and a run on prod
// finds none. Tests that wait call the handler in this process with `clock`; those without waits
// can run the program itself.
class Media : public OneServer {
protected:
    Media() : OneServer(true) {}
    std::unique_ptr<ScriptedLauncher> kiosk(const char* kiosk_id, LauncherScript script) {
        return approved(server, kiosk_id, std::move(script), proto::Channel::Dev);
    }

    // The handler in this process on a clock that moves whenever it sleeps. Gives the status,
    // standard output and standard error.
    struct Ran {
        // Set only once the handler has returned. Tests assert that it holds a value before they
        // look at the status inside.
        std::optional<hv::Status> status;
        std::string out, err;
    };
    Ran run_in_process(hv::hvk::rel::Media args, bool json = false) {
        Ran ran;
        const hv::hvk::Context ctx{url_of(server), json};
        // The coroutine reads its captures through this lambda object, so the lambda is a named
        // local that lives until the run is over. Calling a temporary lambda would leave the
        // coroutine with dangling captures.
        auto body = [&]() -> asio::awaitable<void> {
            ran.status = co_await hv::hvk::release_media_with(ctx, args, clock);
        };
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Both captures are open during the run and are read straight after it. They must be
        // closed each time, since gtest does not allow a second capture of a stream while one is
        // open, and one test runs this three times.
        run_on_moving_clock(clock, body());
        ran.out = without_server_log(::testing::internal::GetCapturedStdout());
        ran.err = without_server_log(::testing::internal::GetCapturedStderr());
        return ran;
    }
    // Whole seconds on the test's clock since its fixed start, rounded down. Real time does not
    // enter into it.
    std::int64_t elapsed_secs() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - ManualSteadyClock::start).count();
    }

    ManualSteadyClock clock;
};

TEST_F(Media, EveryKioskOffSetsTheChannelTargetAndExitsFour) {
    // The empty `after` is acceptable only because this kiosk is offline and gets no command;
    // calling an empty std::function throws.
    auto k = kiosk(k1, media_script(sync("m0", "m0", Phase::Synced, 1), {}));
    k->drop();
    // Dropping the connection is not enough: until the server lists the kiosk as offline, hvk
    // could still count it as on and send to it.
    wait_offline(id(k1));
    auto r = hvk({"release", "media", "--channel", "dev", "m1"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, "KSK-2B4C6D8F  꺼져 있어 건너뜀  켜지면 채널의 미디어 목표를 듣고 스스로 맞춥니다\n");
    EXPECT_EQ(r.err,
              "dev 채널의 미디어 목표를 m1 으로 정했습니다.\n오류: 켜져 있는 기기가 없습니다. 아무것도 보내지 "
              "않았습니다.\n");
    // Asks the server for the target rather than trusting the printed line. It stays false if the
    // dev channel is not listed at all.
    bool set = false;
    for (const auto& c : fleet().channels)
        if (c.channel == proto::Channel::Dev) set = c.target.media == version("m1");
    EXPECT_TRUE(set);

    // A channel without kiosks is a different outcome from one whose kiosks are all off: code 7
    // instead of 4, and no line about a target being set.
    auto empty = hvk({"release", "media", "--channel", "prod", "m1"});
    EXPECT_EQ(empty.code, 7);
    EXPECT_EQ(empty.err, "오류: prod 채널에 기기가 없습니다.\n");
}

TEST_F(Media, AKioskThatFollowsTheChannelAndSyncsAtOnceWasBroughtThereNotAlreadyThere) {
    // It reports the new media as soon as it hears the target, maybe before hvk looks again.
    auto start = sync("m0", "m0", Phase::Synced, 1);
    start.follows_target = true;
    LauncherScript script = media_script(start, fetching);
    // Answers the channel target itself, not a command. The start time is 2 in every round, so
    // from the second round on the state before and the state after differ only in their versions.
    script.on_media_target = [](const proto::ReleaseVersion& v, const proto::LauncherReport&) {
        proto::MediaSync m = sync("m0", "m0", Phase::Synced, 2);
        m.current = m.wanted = v;
        m.follows_target = true;
        return std::vector{hv::testing::media_state(m)};
    };
    auto k = kiosk(k1, std::move(script));
    // Whether the report arrives before hvk looks again depends on timing, so the race is run
    // three times. Each round uses a new version, m1 to m3, so the kiosk is never there
    // beforehand.
    for (int round = 0; round < 3; ++round) {
        auto ran = run_in_process({{fmt::format("m{}", round + 1)}, proto::Channel::Dev, 60});
        ASSERT_TRUE(ran.status);
        EXPECT_TRUE(*ran.status) << ran.status->error().text();
        EXPECT_EQ(ran.out, "KSK-2B4C6D8F  맞춤\n") << "round " << round;
    }
    // The target alone brought the kiosk there, so no sync command may have been sent in any
    // round.
    EXPECT_TRUE(k->commands().empty());
}

TEST_F(Media, AFailureWinsOverATimeoutAndResultsKeepTheGivenOrder) {
    // k2 fails at once, k1 goes on fetching past the wait.
    auto a = kiosk(k1, media_script(sync("m0", "m0", Phase::Synced, 1), fetching));
    auto b = kiosk(k2, media_script(sync("m0", "m0", Phase::Synced, 1), [](const proto::ReleaseVersion& v) {
                       proto::MediaSync m;
                       m.current = version("m0");
                       m.wanted = v;
                       m.phase = Phase::Failed;
                       m.started_at = 50;
                       m.problem = "디스크가 가득 찼다";
                       return std::vector{hv::testing::media_state(m)};
                   }));
    // k2 is named first although its ID sorts after k1, and it also finishes first. The wait of 10
    // seconds passes on the moving clock.
    auto ran = run_in_process({{k2, k1, "m1"}, std::nullopt, 10});
    ASSERT_TRUE(ran.status && !*ran.status);
    // One kiosk timed out (5) and one failed (6); the failure decides the code.
    EXPECT_EQ(hv::hvk::exit_code(ran.status->error()), 6);
    EXPECT_EQ(ran.status->error().text(), "미디어를 받지 못했거나 맞출 수 없는 기기가 있습니다.");
    EXPECT_EQ(ran.out,
              "KSK-7QF2K3M9  받지 못함  디스크가 가득 찼다. 기기는 간격을 늘려 가며 다시 받습니다\n"
              "KSK-2B4C6D8F  기한 안에 끝나지 않음  기한 안에 끝나지 않았습니다. 기기는 계속 받습니다. `hvk status` "
              "에서 진행을 보고, 같은 명령으로 다시 기다릴 수 있습니다\n");
    // Standard error gets the failure under its raw result name, while the table on standard
    // output uses the label.
    EXPECT_NE(ran.err.find("KSK-7QF2K3M9: failed 디스크가 가득 찼다. 기기는 간격을 늘려 가며 다시 받습니다\n"),
              std::string::npos)
        << ran.err;
    // Exactly one command for the whole wait: polling must not send it again.
    EXPECT_EQ(a->commands(), (std::vector<proto::DeviceCommand>{proto::DeviceCommandSyncMedia{version("m1")}}));
    EXPECT_EQ(b->commands().size(), 1u);
}

TEST_F(Media, AFinishedStateFromBeforeIsNoAnswer) {
    // An earlier attempt at m1 failed; the answer to this command comes only when the test says.
    auto k = kiosk(k1, media_script(
                           sync("m0", "m1", Phase::Failed, 100, "보관소에 닿지 못했다"),
                           [](const proto::ReleaseVersion& v) {
                               // The new attempt starts at 200 against the earlier 100. The byte
                               // counts are left alone, which is why the JSON below shows zeros.
                               proto::MediaSync m;
                               m.current = v;
                               m.wanted = v;
                               m.phase = Phase::Synced;
                               m.started_at = 200;
                               return std::vector{hv::testing::media_state(m)};
                           },
                           true));
    // Waits in real time, in 5 ms steps, for the run on the main thread to carry the test clock to
    // 20 seconds, then lets the held report go. Until then the only state hvk can see is the old
    // failure.
    std::thread answer([&] {
        while (elapsed_secs() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        k->step();
    });
    // The limit is far beyond 20 seconds because the clock jumps ahead with every sleep, while the
    // released report still needs real time to arrive.
    auto ran = run_in_process({{k1, "m1"}, std::nullopt, 7200}, true);
    // Joined before any assertion: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable ends the process.
    answer.join();
    ASSERT_TRUE(ran.status);
    EXPECT_TRUE(*ran.status) << ran.status->error().text();
    // A run that ended sooner would have taken its answer from the state before the command.
    EXPECT_GE(elapsed_secs(), 20);
    EXPECT_EQ(ran.out,
              "{\n  \"version\": \"m1\",\n  \"ok\": true,\n  \"devices\": [\n    {\n      \"kiosk_id\": "
              "\"KSK-2B4C6D8F\",\n      \"result\": \"synced\",\n      \"detail\": null,\n      \"current\": \"m1\",\n"
              "      \"done_bytes\": 0,\n      \"total_bytes\": 0\n    }\n  ]\n}\n");
}

TEST_F(Media, ProgressLinesForOneKioskAreThirtySecondsApart) {
    auto k = kiosk(k1, media_script(sync("m0", "m0", Phase::Synced, 1), fetching));
    auto ran = run_in_process({{k1, "m1"}, std::nullopt, 90});
    ASSERT_TRUE(ran.status && !*ran.status);
    EXPECT_EQ(hv::hvk::exit_code(ran.status->error()), 5);
    // Polls every 2 seconds until 90: lines at the first poll, then 30 and 60 seconds later.
    const std::string_view answer_line = "KSK-2B4C6D8F: 미디어를 맞춥니다\n";
    // Every other occurrence of the prefix counts, so a new kind of line for this kiosk on
    // standard error would also change the total.
    std::size_t progress = 0;
    for (std::size_t at = ran.err.find("KSK-2B4C6D8F: "); at != std::string::npos;
         at = ran.err.find("KSK-2B4C6D8F: ", at + 1))
        if (!std::string_view(ran.err).substr(at).starts_with(answer_line)) ++progress;
    EXPECT_EQ(progress, 3u) << ran.err;
}

}  // namespace
