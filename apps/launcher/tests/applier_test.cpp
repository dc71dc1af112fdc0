/*
 * Checks how the launcher records which application it runs, switches to a staged release and goes
 * back when that release fails. The first tests work on the slot file alone: its text, its save
 * and the errors of a failed save. The fixture then loads an Applier over a temporary data folder
 * and joins it to a real supervisor or to a bare command queue the test reads itself. An apply
 * saves phase Checking, and the verdict sent back by the supervisor turns it to Applied or
 * RolledBack. Work runs on an io thread, so the tests poll before they compare.
 */
#include "hv/launcher/applier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "hv/testing/clocks.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"
#include "releases.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::ApplyPhase;
using proto::ApplyReport;
using proto::AppSlot;
using testing::pack_app;
using testing::stage;
using testing::version;

// Binary mode keeps the bytes as they are on disk, so the comparisons below also cover line ends.
// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

AppSlot rel(const std::string& v) { return AppSlot(proto::AppSlotRelease{version(v)}); }
// The same value a default Slots{} is expected to hold as its current, which is why the cases
// below can write Slots{} for the bundled application.
const AppSlot bundled = AppSlot(proto::AppSlotBundled{});
ApplyReport report(const std::string& v, ApplyPhase phase, std::optional<std::string> detail = std::nullopt) {
    return ApplyReport{version(v), phase, std::move(detail)};
}

// Flattens the reply variant to one string, so a single comparison checks both the kind of reply
// and its text. A done reply without output reads as "done: ".
std::string text_of(const proto::CommandReply& reply) {
    if (auto* done = std::get_if<proto::CommandReplyDone>(&reply)) return "done: " + done->output.value_or("");
    if (auto* failed = std::get_if<proto::CommandReplyFailed>(&reply)) return "failed: " + failed->reason;
    return "other";
}

TEST(AppSlotFile, ReadsAsTheLauncherReadsIt) {
    // A missing "current" reads as bundled, while an explicit null makes the whole text
    // unreadable. A kind or phase the reader doesn't know is kept as Unknown, but a missing
    // version, a version of 41 characters or a repeated key is refused.
    struct Case {
        const char* text;
        std::optional<Slots> slots;  // none: unreadable
        // Set where writing back loses something: "beta" and "paused" both come out as "unknown".
        // Null skips the comparison of the written text.
        const char* written = nullptr;
    } cases[] = {
        {"{}", Slots{}},
        {"  {\"previous\":null,\"last\":null} \r\n\t", Slots{}},
        {R"({"current":null})", std::nullopt},
        {R"({"current":{"kind":"beta"}})", Slots{AppSlot(hv::json::Unknown{}), {}, {}},
         "{\n  \"current\": {\n    \"kind\": \"unknown\"\n  },\n  \"previous\": null,\n  \"last\": null\n}"},
        {R"({"current":{"kind":"bundled","version":"1.0"}})", Slots{}},
        {R"({"current":{"kind":"release"}})", std::nullopt},
        {R"({"current":{"kind":"release","version":"-1.0"}})", std::nullopt},
        {R"({"current":{"kind":"release","version":"12345678901234567890123456789012345678901"}})", std::nullopt},
        {R"({"last":{"version":"1.0","phase":"paused"}})", Slots{bundled, {}, report("1.0", ApplyPhase::Unknown)},
         "{\n  \"current\": {\n    \"kind\": \"bundled\"\n  },\n  \"previous\": null,\n  \"last\": {\n    \"version\": "
         "\"1.0\",\n    \"phase\": \"unknown\",\n    \"detail\": null\n  }\n}"},
        {R"({"last":{"version":"1.0","phase":{"applied":null}}})",
         Slots{bundled, {}, report("1.0", ApplyPhase::Applied)}},
        {R"({"current":{"kind":"bundled"},"current":{"kind":"bundled"}})", std::nullopt},
        {R"({} x)", std::nullopt},
        {"{\"previous\":{\"kind\":\"release\",\"version\":\"2026.11.09-1\"},\"other\":1}",
         Slots{bundled, rel("2026.11.09-1"), {}}},
    };
    for (const auto& c : cases) {
        auto read = read_app_slots(c.text);
        // Has to be an ASSERT: the lines below dereference both optionals, which is valid only
        // once they are known to agree.
        ASSERT_EQ(read.has_value(), c.slots.has_value()) << c.text;
        if (!read) continue;
        EXPECT_EQ(*read, *c.slots) << c.text;
        if (c.written) {
            EXPECT_EQ(write_app_slots(*read), c.written) << c.text;
        }
    }
}

TEST(AppSlotFile, TheSavedFileHasEveryKeyAndNoLineEndAfterItsLastBrace) {
    hv::testing::TempDir dir;
    const fs::path file = dir / "state" / "app-slot.json";
    // The test doesn't make the "state" folder, so the save has to create it before it writes.
    ASSERT_TRUE(
        save_app_slots(file, Slots{rel("2026.11.09-1"), bundled, report("2026.11.09-1", ApplyPhase::Checking)}));
    // The raw string ends right at the brace, so a trailing newline would fail the comparison. The
    // empty detail is expected as an explicit null, not left out.
    EXPECT_EQ(slurp(file), R"({
  "current": {
    "kind": "release",
    "version": "2026.11.09-1"
  },
  "previous": {
    "kind": "bundled"
  },
  "last": {
    "version": "2026.11.09-1",
    "phase": "checking",
    "detail": null
  }
})");
    // The text goes to the .partial name first and is then renamed over the real one, so a
    // successful save leaves no partial file behind.
    EXPECT_FALSE(fs::exists(dir / "state" / "app-slot.json.partial"));
}

TEST(AppSlotFile, AFailedSaveLeavesTheFileAsItWasAndSaysWhichStepFailed) {
    hv::testing::TempDir dir;
    const fs::path file = dir / "state" / "app-slot.json";
    const fs::path partial = dir / "state" / "app-slot.json.partial";
    ASSERT_TRUE(save_app_slots(file, Slots{}));
    // Kept so that a later save of the same slots can be compared byte for byte: the text may
    // depend on nothing but the slots.
    const std::string before = slurp(file);

    // A link planted under the partial name is replaced, never written through.
    std::ofstream(dir / "outside") << "outside";
    fs::create_symlink(dir / "outside", partial);
    ASSERT_TRUE(save_app_slots(file, Slots{rel("1.0"), bundled, {}}));
    // Had the save opened the partial name without replacing the link, the slot text would have
    // landed in this file.
    EXPECT_EQ(slurp(dir / "outside"), "outside");
    EXPECT_EQ(slurp(file), write_app_slots(Slots{rel("1.0"), bundled, {}}));
    ASSERT_TRUE(save_app_slots(file, Slots{}));
    EXPECT_EQ(slurp(file), before);

    fs::create_directory(partial);  // the rename cannot put a file over a folder
    auto folder = save_app_slots(file, Slots{rel("1.0"), bundled, {}});
    ASSERT_FALSE(folder);
    // The front of the chain is the outermost message, which names the step and the path. The
    // system's own reason comes behind it and isn't compared here.
    EXPECT_EQ(folder.error().chain().front(), partial.string() + " 를 쓰지 못했다");
    // Clears the partial name again, so that the failures below come from their own causes.
    fs::remove(partial);

    // A regular file stands where the parent folder should be, so creating the folder fails before
    // any slot text is written.
    std::ofstream(dir / "plain") << "a file";
    auto no_folder = save_app_slots(dir / "plain" / "app-slot.json", Slots{});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().chain().front(), (dir / "plain").string() + " 폴더를 만들지 못했다");
    // A bare file name has no parent path. It is expected to be refused, not written into the
    // working directory.
    auto bare = save_app_slots("app-slot.json", Slots{});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().text(), "파일 경로에 폴더가 없다");
}

// The applier over a data folder of the test's, a store of releases and, where a case runs
// builds, the real supervisor with the fake application on a clock moved by hand.
class Applying : public ::testing::Test {
protected:
    using Clock = hv::testing::ManualSteadyClock;

    // The environment is set before the io thread starts, because setenv must not run while
    // another thread may read the environment. The 2 seconds set here are the same 2 seconds
    // pass_the_check moves the clock by, so change both together.
    void SetUp() override {
        ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
        ::setenv("HV_APPLY_CHECK_SECS", "2", 1);
        ::unsetenv("HV_FAKE_KIOSK");
        // The work guard keeps run() from returning while nothing is queued. It lives inside the
        // thread's own function, so it is io_.stop() that ends the loop.
        thread_ = std::thread([this] {
            auto work = boost::asio::make_work_guard(io_);
            io_.run();
        });
    }
    // The handles are dropped while the loop still runs, then the loop is stopped and joined. The
    // join can't be left out: destroying a std::thread that is still joinable ends the process.
    void TearDown() override {
        supervisor_.reset();
        applier_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
        ::unsetenv("HV_PIPE_DIR");
        ::unsetenv("HV_APPLY_CHECK_SECS");
    }

    fs::path data() const { return dir_ / "data"; }
    fs::path releases() const { return data() / "releases"; }
    fs::path store() const { return dir_ / "store"; }
    fs::path slot_file() const { return data() / "state" / "app-slot.json"; }
    // Must match the name the save writes to first. Tests put a folder here to make a save fail on
    // demand.
    fs::path partial() const { return data() / "state" / "app-slot.json.partial"; }

    // A release in the store and staged: a healthy build that says hello as `v`, or `script`.
    void release(const std::string& v, const std::string& script = "") {
        // With no script the build announces its own version, so a staged "1.0" reports "1.0"
        // while the bundled application reports "1.0.0-fake". That difference is how running()
        // tells them apart.
        pack_app(store(), v, script.empty() ? "version " + v : script);
        stage(store(), releases(), v);
    }
    void write_slots(const Slots& slots) { ASSERT_TRUE(save_app_slots(slot_file(), slots)); }

    // The fake application's binary stands as the bundled one, so current_app_exe() gives
    // HV_FAKE_KIOSK_BIN whenever the applier falls back to it.
    ApplierSettings settings() {
        return {data(), releases(), HV_FAKE_KIOSK_BIN, testing::dev_trusted(), io_.get_executor()};
    }
    // Start-up's share: the applier, then the supervisor on the program it names.
    void start() {
        // The order is fixed by what each step needs: the supervisor is started on the path the
        // loaded applier names, and the applier can resume a watch only with the switch the
        // supervisor hands out.
        applier_ = Applier::load_app_slot(settings());
        supervisor_ = spawn_supervisor(
            io_.get_executor(),
            SupervisorSettings{applier_->current_app_exe(), data() / "app", data() / "logs" / "app.log", pipe_name,
                               screen_.subscribe(), std::nullopt, &clock_, &wall_});
        applier_->resume_apply_watch(supervisor_->app_switch());
    }

    // The limits only guard against a hang.
    template <class Ready>
    ApplierSnapshot snapshot_when(Ready ready) {
        // 20000 rounds of at least 1 ms give about 20 seconds of real time, whatever the manual
        // clock shows.
        for (int i = 0; i < 20000; ++i) {
            auto now = applier_->read_apply_report();
            if (ready(now)) return now;
            std::this_thread::sleep_for(1ms);
        }
        // Thrown, not asserted, because the function has to return a value. GoogleTest reports the
        // exception as a failure of the running test.
        throw std::runtime_error("the snapshot never showed what the test waits for");
    }
    proto::AppReport running(const std::string& app_version) {
        for (int i = 0; i < 20000; ++i) {
            auto now = supervisor_->app_status();
            // Both parts are needed: right after a switch the state may still be that of the
            // application before, and the version tells the two apart.
            if (now.state == proto::AppState::Running && now.version == app_version) return now;
            // The pipe of the launch before may still be held: the next launch's pipe task
            // tries again on the clock.
            if (clock_.sleepers_begun(clock_.now() + 300ms) > 0) clock_.advance(300ms);
            std::this_thread::sleep_for(1ms);
        }
        throw std::runtime_error("the application never ran as " + app_version);
    }
    // A healthy apply of `v` to its verdict.
    void apply_and_keep(const std::string& v) {
        // An ASSERT in a helper returns from the helper alone, so after a refused apply the
        // calling test goes on with its own checks.
        auto reply = applier_->apply_release(version(v));
        ASSERT_EQ(text_of(reply), "done: " + v + " 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다");
        pass_the_check(v);
    }
    void pass_the_check(const std::string& v) {
        running(v);
        // The sleeper has to exist before the clock moves. If the check began its wait after the
        // advance, its end would lie 2 seconds past the new time and the verdict would not come.
        clock_.wait_for_sleeper(clock_.now() + 2s);
        clock_.advance(2s);
        snapshot_when([&](const ApplierSnapshot& s) { return s.apply == report(v, ApplyPhase::Applied); });
    }

    const std::string pipe_name = "\\\\.\\pipe\\halvora-kiosk-KSK-7QF2K3M9";
    // Members are destroyed in reverse order, so the folder outlives the clocks, the loop, the
    // applier and the supervisor declared below it.
    hv::testing::TempDir dir_;
    // The supervisor gets plain pointers to this clock and to wall_, so both must stay declared
    // above supervisor_.
    Clock clock_;
    hv::testing::ManualClock wall_;
    // Only the sending half of the pair is kept; start() takes a fresh receiver from it with
    // subscribe().
    async::WatchSender<proto::Screen> screen_ =
        std::move(async::watch(proto::Screen(proto::ScreenConnecting{"KSK-7QF2K3M9"})).first);
    boost::asio::io_context io_;
    std::thread thread_;
    std::shared_ptr<Applier> applier_;
    std::optional<SupervisorHandle> supervisor_;
};

TEST_F(Applying, AHealthyBuildIsKeptAndTheFileSaysApplied) {
    hv::testing::LogCapture logs("info");
    release("1.0");
    start();
    // Nothing has been applied yet, so the bundled application has to come up first. It becomes
    // the "previous" seen in the file below.
    running("1.0.0-fake");
    const std::string exe = release_app_exe(releases(), version("1.0")).string();
    apply_and_keep("1.0");
    EXPECT_EQ(logs.count("INFO hv_launcher::applier: 새 버전을 띄운다. 제대로 뜨는지 지켜본다 version=1.0 app=" + exe),
              1u);
    // Waited for, not counted, since the line may be logged a moment after the snapshot shows
    // Applied.
    logs.wait_for("INFO hv_launcher::applier: 새 버전이 제대로 떴다. 적용을 마쳤다 version=1.0");
    EXPECT_EQ(slurp(slot_file()), R"({
  "current": {
    "kind": "release",
    "version": "1.0"
  },
  "previous": {
    "kind": "bundled"
  },
  "last": {
    "version": "1.0",
    "phase": "applied",
    "detail": null
  }
})");
    EXPECT_EQ(applier_->current_app_exe(), exe);
}

TEST_F(Applying, ApplyAndRollbackAreRefusedWhileABuildIsWatched) {
    release("1.0");
    release("2.0");
    start();
    ASSERT_EQ(text_of(applier_->apply_release(version("1.0"))),
              "done: 1.0 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다");
    running("1.0");
    // The text names 1.0, the build under watch, and not the 2.0 that was asked for. Apply and
    // rollback share the same refusal.
    const std::string refused = "failed: 1.0 을 적용하고 지켜보는 중이다. 판정이 난 뒤에 다시 시킨다";
    EXPECT_EQ(text_of(applier_->apply_release(version("2.0"))), refused);
    EXPECT_EQ(text_of(applier_->rollback_release()), refused);
    // A refusal leaves the watch as it was: still 1.0, still Checking.
    EXPECT_EQ(applier_->read_apply_report().apply, report("1.0", ApplyPhase::Checking));
    // A release that is not staged, once the verdict came, is refused with the check's text.
    pass_the_check("1.0");
    auto missing = text_of(applier_->apply_release(version("3.0")));
    // Only the start is compared, because the rest is the text of the release check. The current
    // release must stay 1.0.
    EXPECT_TRUE(missing.starts_with("failed: ")) << missing;
    EXPECT_EQ(applier_->read_apply_report().current, rel("1.0"));
}

TEST_F(Applying, RollbackGoesToThePreviousReleaseOrTheBundledAppOrRefuses) {
    hv::testing::LogCapture logs("info");
    release("1.0");
    release("2.0");
    start();
    EXPECT_EQ(text_of(applier_->rollback_release()), "failed: 되돌릴 이전 버전이 없다");
    apply_and_keep("1.0");
    apply_and_keep("2.0");
    // The two applies left current 2.0 and previous 1.0. Going back makes 1.0 current and empties
    // previous, and that is why the second rollback further down is refused.
    EXPECT_EQ(text_of(applier_->rollback_release()), "done: 1.0 로 되돌립니다.");
    EXPECT_EQ(applier_->read_apply_report(),
              (ApplierSnapshot{rel("1.0"), std::nullopt, report("2.0", ApplyPhase::RolledBack, "운영자가 되돌렸다")}));
    EXPECT_EQ(logs.count("INFO hv_launcher::applier: 이전 버전으로 돌아간다 to=1.0 app=" +
                         release_app_exe(releases(), version("1.0")).string()),
              1u);
    running("1.0");
    EXPECT_EQ(text_of(applier_->rollback_release()), "failed: 되돌릴 이전 버전이 없다");

    // The previous release damaged: the bundled app.
    apply_and_keep("2.0");
    // One extra byte in the staged executable is enough to make 1.0 fail its check. The rollback
    // is still reported as done, but to the bundled application.
    std::ofstream(releases() / "app" / "1.0" / "files" / "hv-kiosk.exe", std::ios::app) << "x";
    EXPECT_EQ(text_of(applier_->rollback_release()), "done: 내장 앱 로 되돌립니다.");
    EXPECT_EQ(applier_->read_apply_report(),
              (ApplierSnapshot{bundled, std::nullopt, report("2.0", ApplyPhase::RolledBack, "운영자가 되돌렸다")}));
    running("1.0.0-fake");
    EXPECT_EQ(*read_app_slots(slurp(slot_file())),
              (Slots{bundled, std::nullopt, report("2.0", ApplyPhase::RolledBack, "운영자가 되돌렸다")}));
}

TEST_F(Applying, ARollbackIsPublishedOnlyOnceTheSwitchBackIsQueued) {
    release("1.0");
    release("2.0");
    // A file that says Checking makes the resumed applier queue a watched switch at once, so no
    // supervisor and no apply are needed to get a verdict channel.
    write_slots(Slots{rel("2.0"), rel("1.0"), report("2.0", ApplyPhase::Checking)});
    applier_ = Applier::load_app_slot(settings());
    auto [commands, queue] = async::push_channel<SupervisorCommand>();
    applier_->resume_apply_watch(
        AppSwitch(std::make_shared<async::PushSender<SupervisorCommand>>(std::move(commands))));
    std::optional<SupervisorCommand> watched;
    // From here the test plays the supervisor: it takes the switch command off the queue and later
    // answers its verdict itself.
    for (int i = 0; i < 20000 && !watched; ++i) {
        watched = queue.try_receive();
        if (!watched) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(watched && std::holds_alternative<SwitchCommand>(*watched));
    auto& resumed = std::get<SwitchCommand>(*watched);
    ASSERT_TRUE(resumed.verdict);
    // A reader that looks the moment the verdict shows finds the switch back already queued.
    std::atomic<bool> queued_when_seen{false};
    std::thread reader([&] {
        auto watch = applier_->watch();
        // The limit only guards against a hang.
        const auto until = std::chrono::steady_clock::now() + 20s;
        // The loop spins without sleeping so that it looks as close as possible to the moment of
        // publishing. A pause would give a late switch time to arrive and hide a wrong order.
        while (std::chrono::steady_clock::now() < until) {
            auto now = watch.latest();
            if (now.apply && now.apply->phase == ApplyPhase::RolledBack) {
                // One look, no retry: if the command isn't there yet the flag stays false and the
                // test fails. The main thread no longer touches the queue by then.
                auto back = queue.try_receive();
                queued_when_seen = back && std::holds_alternative<SwitchCommand>(*back) &&
                                   std::get<SwitchCommand>(*back).exe == release_app_exe(releases(), version("1.0"));
                return;
            }
        }
    });
    // A verdict with a text means the build failed; a default SwitchVerdict{} means it passed.
    ASSERT_TRUE(std::move(*resumed.verdict).send(SwitchVerdict{"앱이 스스로 끝났다(exit code: 1)"}));
    // The join comes before the flag is read and before the locals the thread captured by
    // reference go away.
    reader.join();
    EXPECT_TRUE(queued_when_seen);
}

TEST_F(Applying, AnApplyWhoseSaveFailsChangesNothing) {
    release("1.0");
    start();
    fs::create_directories(partial().parent_path());
    // The folder holds another one, so it can't be cleared by a plain remove of the partial name
    // either.
    fs::create_directories(partial() / "in-the-way");  // the partial file cannot be made
    EXPECT_EQ(text_of(applier_->apply_release(version("1.0"))),
              "failed: 어느 앱을 쓰는지 적지 못했다: " + partial().string() +
                  " 를 쓰지 못했다: Is a directory (os error 21)");
    // The snapshot is still the default one and no slot file exists, so the save has to succeed
    // before anything is published or switched.
    EXPECT_EQ(applier_->read_apply_report(), ApplierSnapshot{});
    EXPECT_FALSE(fs::exists(slot_file()));
    EXPECT_EQ(applier_->current_app_exe(), fs::path(HV_FAKE_KIOSK_BIN));
}

TEST_F(Applying, ACommitWhoseSaveFailsIsStillReportedAppliedAndTheFileKeepsChecking) {
    hv::testing::LogCapture logs("info");
    release("1.0");
    start();
    ASSERT_EQ(text_of(applier_->apply_release(version("1.0"))),
              "done: 1.0 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다");
    // Put in place after the apply has saved Checking, so it is the save of the verdict that
    // fails.
    fs::create_directories(partial() / "in-the-way");  // the partial file cannot be made
    pass_the_check("1.0");
    logs.wait_for("ERROR hv_launcher::applier: 적용을 마쳤다고 적지 못했다 error=\"" + partial().string() +
                  " 를 쓰지 못했다: Is a directory (os error 21)\"");
    // Memory says Applied while the file still says Checking. A start from this file would switch
    // to 1.0 and watch it again.
    EXPECT_EQ(read_app_slots(slurp(slot_file()))->last, report("1.0", ApplyPhase::Checking));
    // Committed in memory: a next apply is no longer refused as under watch.
    EXPECT_EQ(text_of(applier_->apply_release(version("1.0"))),
              "failed: 어느 앱을 쓰는지 적지 못했다: " + partial().string() +
                  " 를 쓰지 못했다: Is a directory (os error 21)");
}

// A watched 2.0 that fails its check, with 1.0 applied before it: the applier goes back.
class RollingBack;
// One way for 2.0 to fail. The test body calls `before` once 1.0 runs and ahead of the apply, and
// `after` once the apply was accepted, so a case can damage things on either side of the apply's
// own save.
struct RollbackCase {
    const char* name;
    const char* script;  // the fake application's of 2.0
    // What the case does before the apply; the detail's end it makes (the damage text).
    std::function<std::string(RollingBack&)> before = [](RollingBack&) { return std::string(); };
    // What the case does after the apply, until the verdict.
    std::function<void(RollingBack&)> after = [](RollingBack&) {};
    bool back_to_bundled = false;
    std::string detail;        // of the rollback, ended by what `before` made
    std::string logged;        // the ERROR line (its start, when `logged_once`)
    bool logged_once = false;  // counted once at the verdict, not waited for
    std::function<std::string(RollingBack&)> logged_end = [](RollingBack&) { return std::string(); };
    // The version the application must announce after the rollback: "1.0" for the release,
    // "1.0.0-fake" for the bundled one.
    std::string runs_after;
    // app-slot.json afterwards: the snapshot, the file before the rollback, or not looked at.
    enum class File { AsReported, StillWatching, Unchecked } file = File::AsReported;
};

// The callbacks in the table are not members, so they can't reach the fixture's protected parts;
// these public functions pass on what they need.
class RollingBack : public Applying, public ::testing::WithParamInterface<RollbackCase> {
public:
    fs::path partial_file() const { return partial(); }
    fs::path releases_dir() const { return releases(); }
    Clock& clock() { return clock_; }
    // Written by a case's `before` and read by its `after`: the end of the first minute and the
    // number of sleepers already counted for it before the apply.
    Clock::time_point first_minute{};
    std::size_t waits = 0;
};

// Designated initializers must follow the order of the struct's fields, and a field left out keeps
// its default.
const RollbackCase rollback_cases[] = {
    {.name = "TheBuildEnds",
     .script = "exit 1",
     .detail = "앱이 스스로 끝났다(exit code: 1)",
     .logged =
         "ERROR hv_launcher::applier: 새 버전이 제대로 뜨지 않았다. 이전 버전으로 되돌린다 version=2.0 why=\"앱이 "
         "스스로 끝났다(exit code: 1)\"",
     .runs_after = "1.0"},
    {.name = "ThePreviousReleaseIsDamaged",
     .script = "exit 1",
     .before =
         [](RollingBack& t) {
             // 1.0 is already running, so the damage has no effect until the applier checks the
             // release on its way back.
             std::ofstream(t.releases_dir() / "app" / "1.0" / "files" / "fake-kiosk.txt") << "exit 3\n";
             // Runs the release check on the damaged folder to get its error text, which the
             // rollback's detail is expected to end with.
             auto checked = check_release_dir(t.releases_dir(), testing::dev_trusted(), version("1.0"));
             EXPECT_FALSE(checked);
             return checked ? std::string() : checked.error().text();
         },
     .back_to_bundled = true,
     .detail = "앱이 스스로 끝났다(exit code: 1). 이전 버전 1.0 이 온전하지 않아 내장 앱으로 돌아갔다: ",
     .logged = "ERROR hv_launcher::applier: 이전 버전도 온전하지 않다. 내장 앱으로 돌아간다 earlier=1.0 error=",
     .logged_once = true,
     .runs_after = "1.0.0-fake",
     .file = RollbackCase::File::Unchecked},
    {.name = "ItsSaveFails",
     .script = "mute",
     .before =
         [](RollingBack& t) {
             // Nothing moves the clock between here and `after`, so a wait of 60 seconds begun by
             // the apply ends exactly at this moment.
             t.first_minute = t.clock().now() + 60s;
             t.waits = t.clock().sleepers_begun(t.first_minute);
             return std::string();
         },
     .after =
         [](RollingBack& t) {
             // The apply has already saved its Checking entry; blocking the partial name now makes
             // the rollback's save fail instead.
             fs::create_directories(t.partial_file() / "in-the-way");  // the partial file cannot be made
             // The mute build never says hello: its first minute ends the watch.
             t.clock().wait_for_sleepers(t.first_minute, t.waits + 1);
             // Safe to advance only now that one sleeper more than before the apply is waiting for
             // that moment; otherwise the minute would pass unnoticed.
             t.clock().advance(60s);
         },
     .detail = "앱이 60초 안에 인사하지 않았다. 뜨지 못한 것으로 보고 끈다",
     .logged = "ERROR hv_launcher::applier: 되돌리지 못했다 error=\"어느 앱을 쓰는지 적지 못했다: ",
     .logged_end =
         [](RollingBack& t) { return t.partial_file().string() + " 를 쓰지 못했다: Is a directory (os error 21)\""; },
     .runs_after = "1.0",
     // The file still shows the watch, so the next start watches 2.0 again.
     .file = RollbackCase::File::StillWatching},
};

TEST_P(RollingBack, ToTheReleaseBeforeOrTheBundledApp) {
    const RollbackCase& c = GetParam();
    hv::testing::LogCapture logs("info");
    release("1.0");
    release("2.0", c.script);
    // Phase Applied starts no watch, so 1.0 simply comes up as the release in force and becomes
    // the one to go back to.
    write_slots(Slots{rel("1.0"), bundled, report("1.0", ApplyPhase::Applied)});
    start();
    running("1.0");
    // `before` has to run here, with 1.0 up and 2.0 not yet applied, and the text it returns
    // completes the expected detail.
    const std::string detail = c.detail + c.before(*this);
    ASSERT_EQ(text_of(applier_->apply_release(version("2.0"))),
              "done: 2.0 을 띄우고 지켜봅니다. 진행은 상태 보고에 나옵니다");
    c.after(*this);
    // Waits for any phase other than Checking, so a wrong verdict shows up as a mismatch below and
    // not as a timeout.
    auto after =
        snapshot_when([](const ApplierSnapshot& s) { return s.apply && s.apply->phase != ApplyPhase::Checking; });
    // Previous is empty after a rollback in every case, even when the save failed: the applier
    // goes back in memory regardless.
    EXPECT_EQ(after, (ApplierSnapshot{c.back_to_bundled ? bundled : rel("1.0"), std::nullopt,
                                      report("2.0", ApplyPhase::RolledBack, detail)}));
    if (c.logged_once) {
        EXPECT_EQ(logs.count(c.logged), 1u);
    } else {
        logs.wait_for(c.logged + c.logged_end(*this));
    }
    running(c.runs_after);
    if (c.file == RollbackCase::File::AsReported) {
        EXPECT_EQ(*read_app_slots(slurp(slot_file())), (Slots{after.current, after.previous, after.apply}));
    } else if (c.file == RollbackCase::File::StillWatching) {
        // What the apply itself wrote: 2.0 as current, 1.0 as previous, still Checking.
        EXPECT_EQ(*read_app_slots(slurp(slot_file())),
                  (Slots{rel("2.0"), rel("1.0"), report("2.0", ApplyPhase::Checking)}));
    }
}

INSTANTIATE_TEST_SUITE_P(Applier, RollingBack, ::testing::ValuesIn(rollback_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Applying, StartUpReadsTheFileAndFallsBackToTheBundledApp) {
    release("1.0");
    const std::string good = write_app_slots(Slots{rel("1.0"), bundled, report("1.0", ApplyPhase::Applied)});
    const fs::path bundled_exe = HV_FAKE_KIOSK_BIN;
    const fs::path release_exe = release_app_exe(releases(), version("1.0"));
    struct Case {
        const char* name;
        // The text is put on disk as it stands, without save_app_slots, so that broken files can
        // be tried too.
        std::optional<std::string> file;  // none: no file
        bool damage = false;              // the staged 1.0 altered
        fs::path exe;
        const char* logged = nullptr;  // the start of the one line logged, or none
        // Compared apart from `exe`, because the two can differ: for a release that no longer
        // verifies the snapshot still names 1.0 while the bundled application is started.
        ApplierSnapshot snapshot{};
    } cases[] = {
        {"no file", std::nullopt, false, bundled_exe},
        {"broken", "{\"current\":", false, bundled_exe,
         " WARN hv_launcher::applier: 어느 앱을 쓰는지 적힌 것을 읽지 못했다. 내장 앱을 쓴다 error=\""},
        {"a null current", R"({"current":null})", false, bundled_exe,
         " WARN hv_launcher::applier: 어느 앱을 쓰는지 적힌 것을 읽지 못했다. 내장 앱을 쓴다 error=\""},
        {"an unknown kind", R"({"current":{"kind":"beta"}})", false, bundled_exe, nullptr,
         ApplierSnapshot{AppSlot(hv::json::Unknown{}), {}, {}}},
        {"a release in force", good, false, release_exe, nullptr,
         ApplierSnapshot{rel("1.0"), bundled, report("1.0", ApplyPhase::Applied)}},
        {"a release that no longer verifies", good, true, bundled_exe,
         "ERROR hv_launcher::applier: 쓰던 버전이 확인을 통과하지 못했다. 이번에는 내장 앱을 띄우고 다음에 켜질 때 다시 "
         "확인한다 error=",
         ApplierSnapshot{rel("1.0"), bundled, report("1.0", ApplyPhase::Applied)}},
    };
    const fs::path marker = releases() / "app" / "1.0" / "files" / "fake-kiosk.txt";
    // The original bytes are kept so that each round can put them back; otherwise damage done in
    // one case would reach the next.
    const std::string marker_text = slurp(marker);
    for (const auto& c : cases) {
        fs::remove_all(data() / "state");
        if (c.file) {
            fs::create_directories(slot_file().parent_path());
            std::ofstream(slot_file(), std::ios::binary) << *c.file;
        }
        std::ofstream(marker, std::ios::binary) << (c.damage ? "exit 3\n" : marker_text);
        hv::testing::LogCapture logs("info");
        // Loaded without a supervisor and without resuming, so the exe, the log and the snapshot
        // come from reading the file alone.
        auto applier = Applier::load_app_slot(settings());
        EXPECT_EQ(applier->current_app_exe(), c.exe) << c.name;
        const auto lines = logs.target_lines("hv_launcher::applier");
        if (c.logged) {
            // Must stop the test on a mismatch, since the next line reads lines[0].
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_TRUE(lines[0].starts_with(c.logged)) << c.name << ": " << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
        EXPECT_EQ(applier->read_apply_report(), c.snapshot) << c.name;
        // The file stays as it was; only a save replaces it.
        if (c.file) {
            EXPECT_EQ(slurp(slot_file()), *c.file) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(slot_file())) << c.name;
        }
    }
}

TEST_F(Applying, AWatchCutShortByAStopIsSwitchedToAgainAndWatched) {
    hv::testing::LogCapture logs("info");
    release("1.0");
    write_slots(Slots{rel("1.0"), bundled, report("1.0", ApplyPhase::Checking)});
    auto applier = Applier::load_app_slot(settings());
    auto [tx, commands] = async::push_channel<SupervisorCommand>();
    applier->resume_apply_watch(AppSwitch(std::make_shared<async::PushSender<SupervisorCommand>>(std::move(tx))));
    EXPECT_EQ(logs.count("WARN hv_launcher::applier: 지켜보는 도중에 런처가 꺼졌었다. 새 버전을 다시 띄워 처음부터 "
                         "지켜본다 version=1.0"),
              1u);
    // Read once without waiting: the resumed switch has to be in the queue by the time
    // resume_apply_watch returns.
    auto command = commands.try_receive();
    ASSERT_TRUE(command && std::holds_alternative<SwitchCommand>(*command));
    auto& to = std::get<SwitchCommand>(*command);
    EXPECT_EQ(to.exe, release_app_exe(releases(), version("1.0")));
    ASSERT_TRUE(to.verdict.has_value());
    std::move(*to.verdict).send(SwitchVerdict{});
    // The verdict is handled on the io thread, so the snapshot may change a moment after the send.
    for (int i = 0; i < 20000 && applier->read_apply_report().apply != report("1.0", ApplyPhase::Applied); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(applier->read_apply_report().apply, report("1.0", ApplyPhase::Applied));
    // The file is read with no further wait, so it must already be saved when the snapshot shows
    // Applied.
    EXPECT_EQ(read_app_slots(slurp(slot_file()))->last, report("1.0", ApplyPhase::Applied));

    // Other phases start no watch.
    for (auto phase : {ApplyPhase::Applied, ApplyPhase::RolledBack, ApplyPhase::Unknown}) {
        write_slots(Slots{rel("1.0"), bundled, report("1.0", phase)});
        auto again = Applier::load_app_slot(settings());
        auto [tx2, rx2] = async::push_channel<SupervisorCommand>();
        again->resume_apply_watch(AppSwitch(std::make_shared<async::PushSender<SupervisorCommand>>(std::move(tx2))));
        EXPECT_FALSE(rx2.try_receive().has_value());
    }
}

TEST_F(Applying, AVerdictChannelDroppedUnansweredRollsBack) {
    release("1.0");
    write_slots(Slots{rel("1.0"), bundled, report("1.0", ApplyPhase::Checking)});
    auto applier = Applier::load_app_slot(settings());
    auto [tx, commands] = async::push_channel<SupervisorCommand>();
    applier->resume_apply_watch(AppSwitch(std::make_shared<async::PushSender<SupervisorCommand>>(std::move(tx))));
    auto command = commands.try_receive();
    ASSERT_TRUE(command);
    // Destroys the sender without an answer. The applier has to take this as a failed watch, or
    // the phase would stay at Checking.
    std::get<SwitchCommand>(*command).verdict.reset();
    for (int i = 0; i < 20000 && applier->read_apply_report().apply->phase == ApplyPhase::Checking; ++i)
        std::this_thread::sleep_for(1ms);
    // The file named the bundled application as previous, so the rollback ends there, with
    // previous emptied.
    EXPECT_EQ(applier->read_apply_report(),
              (ApplierSnapshot{bundled, std::nullopt,
                               report("1.0", ApplyPhase::RolledBack, "지켜보던 중에 앱이 다른 것으로 바뀌었다")}));
    // The switch back may follow the published verdict by a moment.
    auto back = commands.try_receive();
    for (int i = 0; i < 20000 && !back; ++i) {
        std::this_thread::sleep_for(1ms);
        back = commands.try_receive();
    }
    ASSERT_TRUE(back && std::holds_alternative<SwitchCommand>(*back));
    EXPECT_EQ(std::get<SwitchCommand>(*back).exe, fs::path(HV_FAKE_KIOSK_BIN));
    // The switch back carries no verdict channel: the application gone back to isn't watched, so
    // it can't set off another rollback.
    EXPECT_FALSE(std::get<SwitchCommand>(*back).verdict.has_value());
}

TEST_F(Applying, PruningKeepsCurrentPreviousAndTheGivenVersionsOnly) {
    for (const char* v : {"1.0", "2.0", "3.0", "4.0"}) release(v);
    // Looks like a staging that was cut short. It stays when pruning removes nothing and goes when
    // pruning runs.
    fs::create_directories(releases() / "app" / ".partial-5.0");
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::set<std::string> keep;
        std::vector<std::string> left;
    } cases[] = {
        {"an unreadable file removes nothing", "{", {}, {".partial-5.0", "1.0", "2.0", "3.0", "4.0"}},
        {"an unknown previous removes nothing",
         R"({"current":{"kind":"release","version":"2.0"},"previous":{"kind":"beta"}})",
         {},
         {".partial-5.0", "1.0", "2.0", "3.0", "4.0"}},
        {"current, previous and the kept ones stay",
         write_app_slots(Slots{rel("2.0"), rel("1.0"), {}}),
         {"3.0"},
         {"1.0", "2.0", "3.0"}},
        {"the bundled app keeps only what is asked", write_app_slots(Slots{}), {"1.0"}, {"1.0"}},
    };
    for (const auto& c : cases) {
        fs::create_directories(slot_file().parent_path());
        std::ofstream(slot_file(), std::ios::binary | std::ios::trunc) << *c.file;
        auto applier = Applier::load_app_slot(settings());
        // Success is expected in every row, also where an unreadable file or an unknown slot means
        // that nothing may be removed.
        EXPECT_TRUE(applier->prune_releases(c.keep)) << c.name;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(releases() / "app")) left.push_back(e.path().filename().string());
        // A directory iterator gives no fixed order. Sorted by bytes, ".partial-5.0" comes ahead
        // of the digits, as in the expected lists.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left) << c.name;
    }
}

}  // namespace
}  // namespace hv::launcher
