// The launcher seat over real release folders signed with the development key: the choice,
// exits and trials, pruning, and launcher-slot.json on disk.
#include "hv/agent/launcher_slots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "hv/release/fixtures.hpp"
#include "hv/release/pack.hpp"
#include "hv/slots/files.hpp"
#include "hv/testing/log_capture.hpp"

namespace hv::agent {
namespace {

using release::test::dev_key;
using release::test::read_text;
using release::test::TempDir;
using release::test::version;
using release::test::write_text;
using slots::AppSlotBundled;
using slots::AppSlotRelease;
using slots::Trial;

// Checks which launcher the agent starts, what an exit or a confirmation does to the slots, which
// release folders are pruned, and how the record is saved and read back. Seat builds the state
// over a temporary directory, and tests set its slots directly. choose_launcher_to_start then
// counts a trial start and notes what is running, and on_launcher_exit and confirm_launcher_trial
// act on that note, so a start has to come before either. Results are compared in memory, on disk
// and by the folders left. The time is fixed so that records holding it compare exactly.
constexpr std::int64_t now = 1'750'000'000'000;

AppSlot rel(std::string_view v) { return AppSlot(AppSlotRelease{version(v)}); }
AppSlot bundled() { return AppSlot(AppSlotBundled{}); }

// Starts with default slots, which mean the bundled launcher, and an empty store. The installed
// launcher is only a path and is never created, so choosing the bundled one must not depend on
// that file being there.
struct Seat {
    TempDir dir;
    LauncherSeatState seat;

    Seat() {
        seat.agent_dir = dir / "agent";
        seat.installed_launcher = dir / "installed" / "hv-launcher.exe";
        seat.data_dir = dir / "data";
        // The optional must hold a key before the copy below writes through it; going through an
        // empty one is undefined behaviour.
        seat.trusted_key = release::ReleaseKey{};
        std::copy(dev_key().public_key.begin(), dev_key().public_key.end(), seat.trusted_key->begin());
        fs::create_directories(seat.agent_dir);
    }
    // A signed launcher release placed in the store.
    void store(std::string_view v) {
        // One source folder per version keeps the files of one release out of the next.
        const fs::path src = dir / "src" / v;
        write_text(src / "hv-launcher.exe", fmt::format("launcher {}", v));
        ASSERT_TRUE(release::pack_release(seat.agent_dir / "releases", "launcher", src, version(v), 0, dev_key()));
    }
    fs::path folder(std::string_view v) const { return launcher_release_folder(seat.agent_dir, version(v)); }
    bool stored(std::string_view v) const { return fs::exists(folder(v)); }
    fs::path slot_file() const { return launcher_slot_path(seat.agent_dir); }
};

// The choice edits the slots it is given, so a row holds them before and after, next to the
// expected return value. The versions in stored are packed as real signed releases first.
struct ChoiceCase {
    const char* name;
    Slots slots;
    std::vector<std::string> stored;
    BarredVersions barred;
    SlotChoice want;
    Slots want_slots;
};

// A trial gets three starts. Choosing it raises the count, 0 to 1 or 2 to 3, and a count already
// at 3 ends it: the trial is cleared, the reason goes into last and the current release is
// started.
TEST(LauncherChoice, Table) {
    // When the previous release is unusable too, its own reason is appended to this text, so the
    // note explains both steps.
    const std::string barred_note = "쓰던 1.0 을 띄우지 않았다: 이번 실행에서 거듭 바로 끝났다";
    // Without a trial the order is current, then previous, then bundled. Falling back leaves the
    // slots as they were: a barred 1.0 is still recorded as current, and only the role and the
    // note tell what was started instead. A slot of unknown kind is passed over in the same way.
    const ChoiceCase cases[] = {
        {"new trial",
         {.current = rel("1.0"), .trial = Trial{version("2.0"), 0}},
         {"1.0", "2.0"},
         {},
         {AgentRole::Trial, rel("2.0"), std::nullopt},
         {.current = rel("1.0"), .trial = Trial{version("2.0"), 1}}},
        {"third start",
         {.current = rel("1.0"), .trial = Trial{version("2.0"), 2}},
         {"1.0", "2.0"},
         {},
         {AgentRole::Trial, rel("2.0"), std::nullopt},
         {.current = rel("1.0"), .trial = Trial{version("2.0"), 3}}},
        {"fourth start",
         {.current = rel("1.0"), .trial = Trial{version("2.0"), 3}},
         {"1.0", "2.0"},
         {},
         {AgentRole::Current, rel("1.0"), std::nullopt},
         {.current = rel("1.0"),
          .last = slots::Outcome{version("2.0"), slots::TrialResult::Reverted, "확인하기 전에 3번 다시 켜졌다", now}}},
        {"bundled current", {}, {}, {}, {AgentRole::Current, bundled(), std::nullopt}, {}},
        {"barred current, bundled previous",
         {.current = rel("1.0"), .previous = bundled()},
         {"1.0"},
         {"1.0"},
         {AgentRole::Bundled, bundled(), barred_note},
         {.current = rel("1.0"), .previous = bundled()}},
        {"barred current, good previous",
         {.current = rel("1.0"), .previous = rel("0.9")},
         {"1.0", "0.9"},
         {"1.0"},
         {AgentRole::Previous, rel("0.9"), barred_note},
         {.current = rel("1.0"), .previous = rel("0.9")}},
        {"both unusable",
         {.current = rel("1.0"), .previous = rel("0.9")},
         {"1.0", "0.9"},
         {"1.0", "0.9"},
         {AgentRole::Bundled, bundled(),
          barred_note + ". 그 전의 0.9 도 띄우지 않았다: 이번 실행에서 거듭 바로 끝났다"},
         {.current = rel("1.0"), .previous = rel("0.9")}},
        {"unknown kind",
         {.current = AppSlot(json::Unknown{})},
         {},
         {},
         {AgentRole::Bundled, bundled(), "쓰던 ? 을 띄우지 않았다: 이 hv-boot 가 모르는 자리다"},
         {.current = AppSlot(json::Unknown{})}},
    };
    for (const auto& c : cases) {
        Seat s;
        for (const auto& v : c.stored) s.store(v);
        // The table is const and the choice edits its argument, so each row works on a copy.
        Slots slots = c.slots;
        SlotChoice got = choose_launcher_slot(slots, s.seat, c.barred, now);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(slots, c.want_slots) << c.name;
    }
}

TEST(LauncherChoice, TrialFailingStrictCheckIsRevertedWithoutErrorLine) {
    Seat s;
    s.store("1.0");
    s.store("2.0");
    // The file is absent from the signed manifest, which is enough to fail the strict check
    // although every listed file is intact.
    write_text(s.folder("2.0") / "files" / "extra.txt", "planted");
    testing::LogCapture logs;
    Slots slots{.current = rel("1.0"), .trial = Trial{version("2.0"), 1}};
    SlotChoice got = choose_launcher_slot(slots, s.seat, {}, now);
    // The note stays empty because the current release starts as usual; why the trial was dropped
    // is found in slots.last.
    EXPECT_EQ(got, (SlotChoice{AgentRole::Current, rel("1.0"), std::nullopt}));
    ASSERT_TRUE(slots.last);
    EXPECT_EQ(slots.last->detail, "서명과 파일 확인을 통과하지 못했다: 목록에 없는 것이 있다: " +
                                      (s.folder("2.0") / "files" / "extra.txt").string());
    EXPECT_FALSE(slots.trial);
    EXPECT_TRUE(logs.matching("ERROR").empty());
}

TEST(LauncherChoice, FailingCurrentGivesTheVerifierTextAlone) {
    Seat s;
    s.store("1.0");
    write_text(s.folder("1.0") / "files" / "extra.txt", "planted");
    Slots slots{.current = rel("1.0")};
    SlotChoice got = choose_launcher_slot(slots, s.seat, {}, now);
    // Unlike a reverted trial, the note carries the verifier's text without the sentence about
    // signature and file checks in front of it.
    EXPECT_EQ(got, (SlotChoice{AgentRole::Bundled, bundled(),
                               "쓰던 1.0 을 띄우지 않았다: 목록에 없는 것이 있다: " +
                                   (s.folder("1.0") / "files" / "extra.txt").string()}));
    // The extra file is still in 1.0, yet the answer is now about the key, so the key is looked at
    // before the folder. The bundled launcher needs no key and passes.
    s.seat.trusted_key.reset();
    EXPECT_EQ(check_launcher_slot(s.seat, {}, rel("1.0")), "이 에이전트에는 믿는 서명 열쇠가 없다");
    EXPECT_EQ(check_launcher_slot(s.seat, {}, bundled()), std::nullopt);
}

TEST(LauncherExit, TrialExitRevertsItAndSaves) {
    Seat s;
    s.store("1.0");
    s.store("2.0");
    s.seat.slots = {.current = rel("1.0"), .trial = Trial{version("2.0"), 0}};
    // Besides choosing, this call records the trial as running, and the exit below relies on that.
    SlotChoice started = choose_launcher_to_start(s.seat, now);
    EXPECT_EQ(started.role, AgentRole::Trial);
    // A made-up stamp, set so that the test can see the exit clear it.
    s.seat.launcher_process = platform::ProcessStamp{42, 1};
    testing::LogCapture logs;
    // The result is true when the exit ended a trial; exits of a current or bundled launcher
    // return false in the next test.
    EXPECT_TRUE(on_launcher_exit(s.seat, "exit code: 1", false, now + 5));
    ASSERT_TRUE(s.seat.slots.last);
    EXPECT_EQ(*s.seat.slots.last, (slots::Outcome{version("2.0"), slots::TrialResult::Reverted,
                                                  "확인하기 전에 끝났다(exit code: 1)", now + 5}));
    EXPECT_FALSE(s.seat.running);
    EXPECT_FALSE(s.seat.launcher_process);
    EXPECT_EQ(logs.count("시험으로 띄운 런처를 되돌린다"), 1u);
    auto saved = slots::read_slots_file(s.slot_file());
    // The result has two layers, and both must hold a value before the double dereference below.
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(**saved, s.seat.slots);
    // Nothing names the trial's release any more.
    EXPECT_FALSE(s.stored("2.0"));
    EXPECT_TRUE(s.stored("1.0"));
    // With the trial gone, the next start goes back to 1.0 and not to a second attempt at 2.0.
    EXPECT_EQ(choose_launcher_to_start(s.seat, now).role, AgentRole::Current);
}

TEST(LauncherExit, FifthQuickExitBarsReleaseButNeverBundled) {
    Seat s;
    s.store("1.0");
    s.seat.slots = {.current = rel("1.0")};
    // The function does not count quick exits itself: it is told by the flag, which is true only
    // on the fifth pass. Each pass starts the launcher again because an exit clears what is
    // running.
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(choose_launcher_to_start(s.seat, now).role, AgentRole::Current);
        EXPECT_FALSE(on_launcher_exit(s.seat, "exit code: 3", i == 5, now));
    }
    EXPECT_EQ(s.seat.barred, (BarredVersions{"1.0"}));
    SlotChoice next = choose_launcher_to_start(s.seat, now);
    EXPECT_EQ(next,
              (SlotChoice{AgentRole::Bundled, bundled(), "쓰던 1.0 을 띄우지 않았다: 이번 실행에서 거듭 바로 끝났다"}));
    // The flag is set again, but now the bundled launcher was running. It is the last fallback, so
    // nothing is added to the barred set.
    EXPECT_FALSE(on_launcher_exit(s.seat, "exit code: 3", true, now));
    EXPECT_EQ(s.seat.barred, (BarredVersions{"1.0"}));
    EXPECT_FALSE(s.seat.running);
}

TEST(LauncherConfirm, OnlyTheWatchedTrialLauncherConfirms) {
    Seat s;
    s.store("1.0");
    s.store("2.0");
    s.seat.slots = {.current = rel("1.0"), .trial = Trial{version("2.0"), 0}};
    // This makes 2.0 the running trial with count 1 but sets no process stamp, so the first
    // confirmation is refused with no launcher to compare against.
    choose_launcher_to_start(s.seat, now);
    EXPECT_EQ(confirm_launcher_trial(s.seat, version("2.0"), 7, now),
              std::unexpected(std::string("에이전트가 띄워 지켜보는 런처만 시킬 수 있다(보낸 프로세스 7, 런처 없음)")));
    // This test's own process stands for the watched launcher.
    const platform::ProcessStamp me = *platform::process_stamp(::getpid());
    const std::string pid = std::to_string(me.pid);
    // The same id on a process that started at another time is someone else.
    s.seat.launcher_process = platform::ProcessStamp{me.pid, me.start_time + 1};
    EXPECT_EQ(
        confirm_launcher_trial(s.seat, version("2.0"), me.pid, now),
        std::unexpected("에이전트가 띄워 지켜보는 런처만 시킬 수 있다(보낸 프로세스 " + pid + ", 런처 " + pid + ")"));
    // Refused confirmations leave the trial as it was; the 1 comes from the start above.
    EXPECT_EQ(s.seat.slots.trial, (Trial{version("2.0"), 1}));
    s.seat.launcher_process = me;
    // Process id 0 is refused even though a launcher is now being watched.
    EXPECT_EQ(confirm_launcher_trial(s.seat, version("2.0"), 0, now),
              std::unexpected("에이전트가 띄워 지켜보는 런처만 시킬 수 있다(보낸 프로세스 0, 런처 " + pid + ")"));
    // The sender is now the right one, so this refusal is about the version alone.
    EXPECT_EQ(confirm_launcher_trial(s.seat, version("1.0"), me.pid, now),
              std::unexpected(std::string("1.0 은 지금 시험으로 띄운 런처가 아니다")));
    // Confirming moves 2.0 to current and 1.0 to previous, and the running launcher changes role
    // without a restart. That is why the same request below is refused: no trial is running any
    // more.
    EXPECT_EQ(confirm_launcher_trial(s.seat, version("2.0"), me.pid, now), std::string("2.0 을 쓰는 런처로 정했다"));
    EXPECT_EQ(s.seat.slots.current, rel("2.0"));
    EXPECT_EQ(s.seat.slots.previous, rel("1.0"));
    EXPECT_EQ(s.seat.running->role, AgentRole::Current);
    EXPECT_EQ(confirm_launcher_trial(s.seat, version("2.0"), me.pid, now),
              std::unexpected(std::string("2.0 은 지금 시험으로 띄운 런처가 아니다")));
}

TEST(LauncherPrune, KeepSetsFollowCopiesAndALiveLingeringCopier) {
    Seat s;
    for (auto v : {"1.0", "0.9", "2.0", "3.0", "4.0", "5.0"}) s.store(v);
    // The flag tells whether a lingering copier has ended: false keeps its release, true lets it
    // go.
    auto running = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(true);
    s.seat.slots = {.current = rel("1.0"), .previous = rel("0.9"), .trial = Trial{version("2.0"), 0}};
    // Five versions now have a reason to stay: 1.0 as current, 0.9 as previous, 2.0 on trial, 3.0
    // being copied and 4.0 held by a live copier. Only 5.0 is named by nothing.
    s.seat.copying = ReleaseCopyJob{"launcher", version("3.0")};
    s.seat.lingering = LingeringCopy{"launcher", version("4.0"), running};
    testing::LogCapture logs;
    prune_launcher_releases(s.seat);
    // An ASSERT, because the next line indexes the first match.
    ASSERT_EQ(logs.count("쓸 일이 없어진 런처 릴리스를 지웠다"), 1u);
    EXPECT_NE(logs.matching("쓸 일이 없어진 런처 릴리스를 지웠다")[0].find("5.0"), std::string::npos);
    for (auto v : {"1.0", "0.9", "2.0", "3.0", "4.0"}) EXPECT_TRUE(s.stored(v)) << v;
    EXPECT_FALSE(s.stored("5.0"));

    s.seat.lingering = LingeringCopy{"launcher", version("4.0"), ended};
    // The job still names 3.0, but for the agent component, so it no longer protects the launcher
    // release of the same version.
    s.seat.copying = ReleaseCopyJob{"agent", version("3.0")};
    prune_launcher_releases(s.seat);
    EXPECT_FALSE(s.stored("4.0"));
    EXPECT_FALSE(s.stored("3.0"));
    EXPECT_TRUE(s.stored("2.0"));
}

// Agent releases are judged only when agent-slot.json describes the running build.
TEST(AgentPrune, OnlyWhenTheBootRecordMatchesThisStart) {
    struct Case {
        const char* name;
        std::optional<AgentRole> role;
        std::optional<std::string> own;
        bool prunes;
    };
    // The record saved below says current 1.0 and trial 2.0. Pruning needs both role and version
    // to agree with it, so just two rows prune. A previous role fails because the record has no
    // previous, and a missing version fails while a release is current.
    const Case cases[] = {
        {"started by hand", std::nullopt, std::nullopt, false},
        {"current as recorded", AgentRole::Current, "1.0", true},
        {"current, another version", AgentRole::Current, "3.0", false},
        {"current without version while a release is current", AgentRole::Current, std::nullopt, false},
        {"trial as recorded", AgentRole::Trial, "2.0", true},
        {"previous not recorded", AgentRole::Previous, "1.0", false},
        {"bundled", AgentRole::Bundled, std::nullopt, false},
    };
    for (const auto& c : cases) {
        Seat s;
        const fs::path agents = s.seat.agent_dir / "releases" / "agent";
        // Empty folders are enough here, since the test looks only at which ones remain.
        for (auto v : {"1.0", "2.0", "3.0", "4.0"}) fs::create_directories(agents / v);
        ASSERT_TRUE(
            slots::save_agent_slots(s.seat.agent_dir, {.current = rel("1.0"), .trial = Trial{version("2.0"), 1}}));
        s.seat.own_role = c.role;
        if (c.own) s.seat.own_version = version(*c.own);
        // The copy under way protects 3.0 even in the rows that prune. 4.0 is named by nothing, so
        // it alone shows whether pruning ran.
        s.seat.copying = ReleaseCopyJob{"agent", version("3.0")};
        prune_agent_releases(s.seat);
        EXPECT_TRUE(fs::exists(agents / "1.0")) << c.name;
        EXPECT_TRUE(fs::exists(agents / "2.0")) << c.name;
        EXPECT_TRUE(fs::exists(agents / "3.0")) << c.name;
        EXPECT_EQ(fs::exists(agents / "4.0"), !c.prunes) << c.name;
    }
}

TEST(LauncherSlotFile, BundledOnlyRecordBytesAndBackup) {
    Seat s;
    // The second argument is the state before a change and is only compared: what gets written is
    // seat.slots, so refused comes out as null in the file.
    const Slots before{.refused = slots::Refusal{version("2.0"), "x", 1}};
    EXPECT_TRUE(save_launcher_slots(s.seat, before));
    EXPECT_EQ(read_text(s.slot_file()),
              "{\n  \"current\": {\n    \"kind\": \"bundled\"\n  },\n  \"previous\": null,\n  \"trial\": null,\n"
              "  \"last\": null,\n  \"refused\": null\n}");
    // The first save had no earlier file to keep, so there is no backup yet.
    EXPECT_FALSE(fs::exists(slots::backup_path(s.slot_file())));
    // Nothing differs from the state before, so nothing is saved and the result is false.
    EXPECT_FALSE(save_launcher_slots(s.seat, s.seat.slots));

    const Slots first = s.seat.slots;
    s.seat.slots.current = rel("1.0");
    // This save replaces an existing file, whose content becomes the backup. The backup is
    // therefore one step behind and equals first, not the new slots.
    EXPECT_TRUE(save_launcher_slots(s.seat, first));
    auto backup = slots::read_slots_file(slots::backup_path(s.slot_file()));
    ASSERT_TRUE(backup && *backup);
    EXPECT_EQ(**backup, first);

    // The main file gone between the backup and the move: the backup is read.
    fs::remove(s.slot_file());
    Config config;
    config.launcher = "hv-launcher.exe";
    config.data_dir = "data";
    LauncherSeatState loaded =
        load_launcher_slots(s.seat.agent_dir, config, s.seat.trusted_key, std::nullopt, std::nullopt);
    EXPECT_EQ(loaded.slots, first);
    EXPECT_EQ(slots_json_value(slots::load_slots_with_backup(s.slot_file())), first);
}

TEST(LauncherSlotFile, CorruptFileWithoutBackupPrunesNothing) {
    Seat s;
    s.store("1.0");
    // JSON cut off in the middle, with no backup to fall back on.
    write_text(s.slot_file(), "{\"current\": ");
    testing::LogCapture logs;
    Config config;
    config.launcher = "hv-launcher.exe";
    config.data_dir = "data";
    LauncherSeatState loaded =
        load_launcher_slots(s.seat.agent_dir, config, s.seat.trusted_key, std::nullopt, std::nullopt);
    EXPECT_EQ(loaded.slots, Slots{});
    EXPECT_EQ(logs.count("어느 런처를 쓰는지 적힌 것을 읽지 못했다. 내장 런처를 띄운다"), 1u);
    // The unreadable record might have named 1.0. Pruning by the empty slots returned here would
    // delete a release that may be in use.
    EXPECT_TRUE(s.stored("1.0"));
    // An unreadable record gives no value, which keeps it apart from a missing one, where the
    // default slots are the true state.
    EXPECT_EQ(slots_json_value(slots::load_slots_with_backup(s.slot_file())), std::nullopt);
    // Missing files give the empty record, not null.
    fs::remove(s.slot_file());
    EXPECT_EQ(slots_json_value(slots::load_slots_with_backup(s.slot_file())), Slots{});
}

TEST(LauncherTry, FailedCopyIsRecordedAsRefusal) {
    Seat s;
    s.seat.copying = ReleaseCopyJob{"launcher", version("2.0")};
    testing::LogCapture logs;
    // A failed copy starts no trial. The refusal keeps the version, the reason and the time, and
    // the copy job is cleared so that the seat is free again.
    finish_launcher_try(s.seat, {version("2.0"), false}, std::unexpected(std::string("망가졌다")), nullptr, now);
    const std::string detail = "런처가 받아 둔 것을 옮겨 적거나 확인하지 못했다: 망가졌다";
    EXPECT_EQ(s.seat.slots.refused, (slots::Refusal{version("2.0"), detail, now}));
    EXPECT_FALSE(s.seat.slots.trial);
    EXPECT_FALSE(s.seat.copying);
    EXPECT_EQ(logs.count("런처 시험 요청을 받아들이지 않았다"), 1u);

    // A later success for the same version sets the trial at count 0, to be raised by its first
    // start, and removes the earlier refusal.
    finish_launcher_try(s.seat, {version("2.0"), false}, {}, nullptr, now + 1);
    EXPECT_EQ(s.seat.slots.trial, (Trial{version("2.0"), 0}));
    EXPECT_FALSE(s.seat.slots.refused);
}

}  // namespace
}  // namespace hv::agent
