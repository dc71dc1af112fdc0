// The lockdown table, the state file and the apply, sync and restore passes over a kiosk
// account on the file-backed sim machine.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hv/agent/machine.hpp"
#include "hv/agent/settings.hpp"
#include "hv/atomic_file.hpp"
#include "hv/platform/registry.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;
namespace pf = hv::platform;

// The pass tests run for sid. other_sid appears only as the owner of originals left behind by a
// different account.
const std::string sid = "S-1-5-21-1-2-3-1001";
const std::string other_sid = "S-1-5-21-9-9-9-1002";

// The stream is a temporary, so it is closed when the statement ends and the full text can be read
// as soon as this returns. An existing file is replaced.
void put_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A missing file and a read error both give the marker "(없음)", which keeps them apart from a file
// that is present but empty.
std::string file_text(const fs::path& path) {
    auto r = hv::read_file_if_present(path, std::size_t{1} << 30);
    return r && *r ? **r : std::string("(없음)");
}

// registry.json as the test changes it by hand.
struct RegistryFile {
    pf::RegKey hklm;
    pf::RegKey hku;
};
// log_off() decodes the whole file and writes it back, so both hives have to be listed here, or
// the one left out would be lost on the way.
HV_RECORD(RegistryFile, "RegistryFile", HV_FIELD_AS("HKLM", hklm, hv::json::defaulted),
          HV_FIELD_AS("HKU", hku, hv::json::defaulted));

// A kiosk PC: the account logged on, the power settings and the time zone as wanted.
struct Pc {
    hv::testing::TempDir dir;
    fs::path agent = dir / "agent";
    pf::SimRoot sim = pf::SimRoot::at(dir / "sim");

    // Power and time zone already hold the wanted values, so those rows come out as kept and tests
    // can look at the registry rows alone.
    Pc() {
        fs::create_directories(sim.root);
        put_file(sim.root / "power.json", R"({"active":"s","settings":[
            {"sub":"7516b95f-f776-4464-8c53-06167f40cc99","setting":"3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e","ac":0,"dc":0},
            {"sub":"238c9fa8-0aad-41ed-83f4-97be242c8f20","setting":"29f6c1db-86da-48c5-9fdb-f2b67b1f44da","ac":0,"dc":0},
            {"sub":"238c9fa8-0aad-41ed-83f4-97be242c8f20","setting":"9d7815a6-7ee4-497e-8888-515a05f02364","ac":0,"dc":0}]})");
        // The zone is read by running a program, so a small shell script answers in its place. It
        // needs the execute permission set on the next line.
        put_file(sim.system_dir / "tzutil.exe", "#!/bin/sh\necho 'Korea Standard Time'\n");
        fs::permissions(sim.system_dir / "tzutil.exe", fs::perms::owner_all);
        log_on();
    }
    // Each call builds a new KioskUser over the same files. Its sleep does nothing, so waits
    // between retries cost no time.
    KioskUser machine(std::string account = sid) {
        MachineSeams s;
        s.sim = sim;
        s.sleep = [](std::chrono::milliseconds) {};
        return KioskUser(std::move(account), s);
    }
    pf::Registry registry() const { return pf::Registry(sim); }
    // This is a separate void method because a fatal gtest assertion returns from its function and
    // cannot be used in a constructor.
    void log_on() { ASSERT_TRUE(registry().create_key(pf::RegRoot::users, sid)); }
    // The account logs off: its hive leaves HKU.
    void log_off() {
        // The file is edited directly, since this plays the system unloading the hive. Erasing the
        // SID drops everything beneath it, so values set for the account are gone as well.
        auto tree = json::decode<RegistryFile>(file_text(sim.root / "registry.json"));
        ASSERT_TRUE(tree);
        tree->hku.keys.erase(sid);
        put_file(sim.root / "registry.json", json::encode(*tree));
    }
    // Reads through a fresh machine object, so it sees what is really stored, not what the object
    // under test remembers. A failed read also returns nothing, but marks the test as failed.
    std::optional<Value> value(const Target& t) {
        auto m = machine();
        auto r = m.read(t);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : std::nullopt;
    }
    // Plays a change from outside the agent, such as a user or another program putting a value
    // back.
    void set(const Target& t, const Value& v) {
        auto m = machine();
        ASSERT_TRUE(m.write(t, v));
    }
    // Loads from disk, so the checks cover what was saved. The State a test holds in memory is
    // checked separately.
    State state() const {
        auto s = load_settings_state(agent);
        EXPECT_TRUE(s) << s.error().text();
        return s ? *s : State{};
    }
};

// Saves to the agent folder and lets the test look at each save, or fail it.
struct SpyStore : StateStore {
    FolderStateStore inner;
    std::function<void(const State&)> on_save;
    int saves = 0;
    bool failing = false;
    explicit SpyStore(fs::path folder) : inner(std::move(folder)) {}
    // The call is counted and shown to the hook before anything reaches the disk, so the hook sees
    // the machine as it was at that moment. A failing save is counted too, but leaves the file as
    // it was.
    Status save(const State& s) override {
        ++saves;
        if (on_save) on_save(s);
        if (failing) return fail("디스크가 가득 찼다");
        return inner.save(s);
    }
};

const RegistryTarget no_auto_update{Hive::machine, "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU",
                                    "NoAutoUpdate"};
const RegistryTarget task_mgr{Hive::user, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                              "DisableTaskMgr"};
const RegistryTarget no_win_keys{Hive::user, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
                                 "NoWinKeys"};
const RegistryTarget auto_logon_count{Hive::machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                      "AutoLogonCount"};

// Throws when there is no such row, so that a missing row ends the test with its name. The
// reference points into items and must not be used after items is assigned again.
const SettingItem& row_of(const std::vector<SettingItem>& items, const Target& t) {
    auto it = std::find_if(items.begin(), items.end(), [&](const SettingItem& i) { return i.target == t; });
    if (it == items.end()) throw std::runtime_error("no row for " + target_display(t));
    return *it;
}

// The rows come out in the order of the table, not in the order of the targets given, and a target
// that the table lacks under these options is left out silently. Tests that index into the result
// depend on the table's order.
std::vector<DesiredSetting> rows_for(std::initializer_list<Target> targets, bool block = true,
                                     std::optional<AutoLogon> logon = std::nullopt) {
    std::vector<DesiredSetting> out;
    for (const auto& row : desired_settings(block, logon))
        for (const auto& t : targets)
            if (row.target == t) out.push_back(row);
    return out;
}

// Blocking adds one row, 21 to 22, and automatic logon adds five, giving 27 with both and 26 with
// logon alone. The index checks pin the order, so inserting a row in the middle of the table
// shifts them.
TEST(LockdownTable, SizesAndTexts) {
    EXPECT_EQ(desired_settings(false, std::nullopt).size(), 21u);
    EXPECT_EQ(desired_settings(true, std::nullopt).size(), 22u);
    auto full = desired_settings(true, AutoLogon{"kiosk", ""});
    ASSERT_EQ(full.size(), 27u);
    EXPECT_EQ(desired_settings(false, AutoLogon{"kiosk", ""}).size(), 26u);
    EXPECT_EQ(full[6].target, Target(task_mgr));
    EXPECT_EQ(full[11].why, "업데이트 뒤 \"설정 마무리\" 화면을 띄우지 않는다");
    EXPECT_EQ(full[17].desired, Value(StringValue{"0"}));
    EXPECT_EQ(full[22].desired, Value(StringValue{"kiosk"}));
    EXPECT_EQ(full[23].desired, Value(StringValue{""}));
    // A desired value of none means that the registry value should not exist, unlike the row
    // before it, which wants an empty string.
    EXPECT_EQ(full[24].desired, std::nullopt);
    EXPECT_EQ(full[25].target, Target(LogonPasswordTarget{}));
    // The logon rows begin at 22. All of them wait for the password except row 25, which is the
    // password itself and cannot depend on its own presence.
    for (std::size_t i = 0; i < full.size(); ++i)
        EXPECT_EQ(full[i].needs_logon_password, i == 22 || i == 23 || i == 24 || i == 26) << i;
    EXPECT_TRUE(managed_setting(task_mgr));
    EXPECT_TRUE(managed_setting(auto_logon_count));
    // Targets are compared exactly: "Software" in place of "SOFTWARE" is not a managed setting.
    // Neither is the right path under the wrong hive, nor a power pair that the table does not
    // hold.
    EXPECT_FALSE(managed_setting(
        RegistryTarget{Hive::machine, "Software\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU", "NoAutoUpdate"}));
    EXPECT_FALSE(managed_setting(RegistryTarget{Hive::user, no_auto_update.path, no_auto_update.name}));
    EXPECT_FALSE(managed_setting(PowerTarget{"SUB_SLEEP", "VIDEOIDLE"}));
}

TEST(SettingsPasses, AFreshPcSavesEachOriginalBeforeItsChange) {
    Pc pc;
    auto machine = pc.machine();
    State state;
    SpyStore store(pc.agent);
    std::vector<std::optional<Value>> seen_at_save;
    // Reading the value inside the save shows which came first. If the write ran before the save,
    // the first entry would already hold 1.
    store.on_save = [&](const State&) { seen_at_save.push_back(pc.value(no_auto_update)); };
    auto rows = desired_settings(false, std::nullopt);
    auto items = sync_settings(machine, rows, state, sid, true, store);
    ASSERT_EQ(items.size(), 21u);
    const auto& row = row_of(items, no_auto_update);
    // false means the value was not put back by someone: the agent had not set it before, so this
    // is a first change.
    EXPECT_EQ(row.action, ItemAction(action::Changed{false}));
    EXPECT_EQ(row.now, std::nullopt);
    EXPECT_EQ(row.why, "Windows 자동 업데이트를 끈다");
    ASSERT_FALSE(seen_at_save.empty());
    EXPECT_EQ(seen_at_save[0], std::nullopt);  // the first save came before the first write
    EXPECT_EQ(pc.value(no_auto_update), Value(DwordValue{1}));
    // That there was no value is recorded as an original of its own, which is what lets a later
    // restore delete the value instead of leaving it at 1.
    EXPECT_EQ(pc.state().originals[0], (Original{no_auto_update, std::nullopt}));
    EXPECT_EQ(pc.state().user_sid, sid);
    EXPECT_EQ(row_of(items, TimeZoneTarget{}).action, ItemAction(action::Kept{}));
    EXPECT_EQ(row_of(items, PowerTarget{"SUB_VIDEO", "VIDEOIDLE"}).action, ItemAction(action::Kept{}));

    store.saves = 0;
    // A second pass over an unchanged machine keeps every row and does not save, so repeated
    // passes neither rewrite the file nor overwrite an original with the agent's own value.
    items = sync_settings(machine, rows, state, sid, true, store);
    for (const auto& i : items) EXPECT_EQ(i.action, ItemAction(action::Kept{})) << target_display(i.target);
    EXPECT_EQ(store.saves, 0);
}

TEST(SettingsPasses, ASettingPutBackIsCountedAndAPreviewCountsNothing) {
    Pc pc;
    auto machine = pc.machine();
    State state;
    SpyStore store(pc.agent);
    auto rows = rows_for({no_auto_update});
    // The first pass sets the value to 1 and records its original. Only after that does a
    // differing value count as put back.
    apply_settings(machine, rows, state, sid, true, store);

    // Each round sets 0 from outside and lets a pass correct it. The count goes to 1 and then 2,
    // and it is read from disk, so it has been saved each time.
    for (std::uint64_t n : {1u, 2u}) {
        pc.set(no_auto_update, DwordValue{0});
        auto items = apply_settings(machine, rows, state, sid, true, store);
        EXPECT_EQ(items[0].action, ItemAction(action::Changed{true}));
        EXPECT_EQ(items[0].now, Value(DwordValue{0}));
        EXPECT_EQ(pc.state().reverts, (std::vector<Reverted>{{no_auto_update, n}}));
        EXPECT_EQ(pc.value(no_auto_update), Value(DwordValue{1}));
    }
    // The text "1" is not the number 1: the type is part of the comparison, so this row still
    // differs from what is wanted.
    pc.set(no_auto_update, StringValue{"1"});
    const std::string before = file_text(pc.agent / settings_file_name);
    store.saves = 0;
    // With the fifth argument false, the pass reports what it would do. The value, the count of 2
    // and the file all stay as they were, and save is not called.
    auto items = apply_settings(machine, rows, state, sid, false, store);
    EXPECT_EQ(items[0].action, ItemAction(action::WouldChange{true}));
    EXPECT_EQ(pc.value(no_auto_update), Value(StringValue{"1"}));
    EXPECT_EQ(state.reverts[0].count, 2u);
    EXPECT_EQ(store.saves, 0);
    EXPECT_EQ(file_text(pc.agent / settings_file_name), before);
}

TEST(SettingsPasses, ARowSwitchedOffIsReleasedAndItsCountKept) {
    Pc pc;
    auto machine = pc.machine();
    State state;
    SpyStore store(pc.agent);
    apply_settings(machine, rows_for({task_mgr}), state, sid, true, store);
    // One change from outside, corrected by the next pass, leaves a count of 1 whose survival is
    // checked at the end.
    pc.set(task_mgr, DwordValue{0});
    apply_settings(machine, rows_for({task_mgr}), state, sid, true, store);
    ASSERT_EQ(pc.value(task_mgr), Value(DwordValue{1}));

    // task_mgr has an original but no row any more, so sync_settings appends a row that releases
    // it. The original was "no value", so the value 1 is deleted and the original is dropped,
    // while the count of 1 remains as a record.
    auto items = sync_settings(machine, rows_for({no_auto_update}, false), state, sid, true, store);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1], (SettingItem{task_mgr, "더 걸지 않는 값을 처음 값으로 돌려놓는다", DwordValue{1}, std::nullopt,
                                     action::Released{}}));
    EXPECT_EQ(pc.value(task_mgr), std::nullopt);
    auto saved = pc.state();
    EXPECT_EQ(saved.originals, (std::vector<Original>{{no_auto_update, std::nullopt}}));
    EXPECT_EQ(saved.reverts, (std::vector<Reverted>{{task_mgr, 1}}));
}

TEST(SettingsPasses, KioskRowsWaitForTheirAccountAndItsHive) {
    Pc pc;
    auto machine = pc.machine();
    SpyStore store(pc.agent);
    // The state holds one user_sid for all its originals, and a target says only "user hive", not
    // whose. Recording values of a second account would mix the two, so kiosk rows are skipped
    // until the old ones are restored. The machine row has no such tie and is applied.
    State foreign{other_sid, {{no_win_keys, DwordValue{0}}}, {}};
    auto rows = rows_for({no_auto_update, no_win_keys, task_mgr});
    auto items = apply_settings(machine, rows, foreign, sid, true, store);
    const std::string why = "다른 계정(" + other_sid + ")에 건 원래 값이 남아 있다. 되돌린 뒤에 다시 건다";
    EXPECT_EQ(items[1].action, ItemAction(action::Skipped{why}));
    EXPECT_EQ(items[2].action, ItemAction(action::Skipped{why}));
    EXPECT_EQ(items[0].action, ItemAction(action::Changed{false}));
    EXPECT_EQ(pc.value(no_win_keys), std::nullopt);

    // Logged off: kiosk rows skipped; releasing a kiosk original waits.
    State state;
    // no_auto_update is already 1 from the pass above, so it is kept and gets no original. The two
    // kiosk rows are changed and recorded, which gives the two originals counted at the end.
    apply_settings(machine, rows, state, sid, true, store);
    pc.log_off();
    // no_win_keys still has a row and is reported as skipped. task_mgr has none and should be
    // released, but its hive is gone, so no item is added and its original stays for a later pass.
    items = sync_settings(machine, rows_for({no_auto_update, no_win_keys}, false), state, sid, true, store);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].action, ItemAction(action::Skipped{"키오스크 계정이 로그인해 있지 않다"}));
    EXPECT_EQ(items[1].now, std::nullopt);
    EXPECT_EQ(state.originals.size(), 2u);
}

// Without a saved original the old value could not be restored, so a failing save stops the
// change: the value stays 0. The entry in memory is taken back as well, so the next pass starts
// again from the same state.
TEST(SettingsPasses, AFailingSaveChangesNothing) {
    Pc pc;
    auto machine = pc.machine();
    State state;
    SpyStore store(pc.agent);
    store.failing = true;
    pc.set(no_auto_update, DwordValue{0});
    auto items = apply_settings(machine, rows_for({no_auto_update}), state, sid, true, store);
    EXPECT_EQ(items[0].action, ItemAction(action::Failed{"원래 값을 적지 못해 바꾸지 않았다: 디스크가 가득 찼다"}));
    EXPECT_EQ(items[0].now, Value(DwordValue{0}));
    EXPECT_EQ(pc.value(no_auto_update), Value(DwordValue{0}));
    EXPECT_TRUE(state.originals.empty());
}

// Without the password, turning on automatic logon would leave a machine that cannot log on by
// itself, so the four dependent rows are skipped. The password row at index 3 gives its own
// reason, and nothing is saved.
TEST(SettingsPasses, AutoLogonRowsNeedTheSecret) {
    Pc pc;
    auto machine = pc.machine();
    State state;
    SpyStore store(pc.agent);
    auto rows = auto_logon_targets(AutoLogon{"kiosk", "PC"});
    auto items = apply_settings(machine, rows, state, sid, true, store);
    ASSERT_EQ(items.size(), 5u);
    for (int i : {0, 1, 2, 4})
        EXPECT_EQ(items[i].action, ItemAction(action::Skipped{"자동 로그인 암호가 없어 걸지 않는다"}));
    EXPECT_EQ(items[3].action,
              ItemAction(action::Skipped{"자동 로그인 암호가 없다. 설치 프로그램을 다시 실행해 넣는다"}));
    EXPECT_EQ(store.saves, 0);

    // With the secret: AutoLogonCount 5 goes after its original is saved; restore brings it back.
    pc.set(auto_logon_count, DwordValue{5});
    const std::u16string pw = u"pw";
    std::vector<char16_t> units(pw.begin(), pw.end());
    // The password is handed over as UTF-16 units with a closing zero.
    units.push_back(0);
    // This records that there was no password before and then stores the new one, which is why the
    // pass below finds the password row as kept.
    ASSERT_TRUE(record_logon_password_original(machine, state, units, store));
    std::vector<std::optional<Value>> count_at_save;
    // Set only now, so the save made while recording the password is not among the values
    // collected.
    store.on_save = [&](const State&) { count_at_save.push_back(pc.value(auto_logon_count)); };
    items = apply_settings(machine, rows, state, sid, true, store);
    EXPECT_EQ(items[2].action, ItemAction(action::Changed{false}));
    EXPECT_EQ(items[3].action, ItemAction(action::Kept{}));
    // The row says that a password is present and does not carry the password, so it cannot reach
    // a log or the JSON output.
    EXPECT_EQ(items[3].now, Value(PresentValue{}));
    EXPECT_EQ(pc.value(auto_logon_count), std::nullopt);
    // Several rows save during this pass, so the test looks for any save at which the count was
    // still 5. Finding one shows that the original was written before the value was deleted.
    EXPECT_TRUE(std::find(count_at_save.begin(), count_at_save.end(), Value(DwordValue{5})) != count_at_save.end());
    EXPECT_EQ(pc.value(RegistryTarget{Hive::machine, auto_logon_count.path, "AutoAdminLogon"}),
              Value(StringValue{"1"}));

    // Restore undoes both kinds of change: the deleted count returns as 5, and the password, which
    // did not exist before, is removed.
    auto restored = restore_settings(machine, state, true);
    EXPECT_EQ(pc.value(auto_logon_count), Value(DwordValue{5}));
    EXPECT_EQ(pc.value(LogonPasswordTarget{}), std::nullopt);  // there was none before
    EXPECT_EQ(restored[0], (Restored{LogonPasswordTarget{}, std::nullopt, std::nullopt}));
    EXPECT_TRUE(state.originals.empty());
    // Clearing the owner matters as much as clearing the originals: a SID left here would tie the
    // state to this account after everything has been put back.
    EXPECT_EQ(state.user_sid, std::nullopt);
}

// The exact text is fixed because files written by one version of the agent have to be read by the
// next. One original had no value and is written as null, the other was 0 and is written as a
// dword, so the two cannot be confused.
TEST(SettingsState, TheFileAfterAFirstPassByteForByte) {
    Pc pc;
    auto machine = pc.machine();
    State state;
    FolderStateStore store(pc.agent);
    pc.set(no_win_keys, DwordValue{0});
    apply_settings(machine, rows_for({no_auto_update, no_win_keys}), state, sid, true, store);
    EXPECT_EQ(file_text(pc.agent / "settings.json"), R"({
  "user_sid": "S-1-5-21-1-2-3-1001",
  "originals": [
    {
      "target": {
        "kind": "registry",
        "hive": "machine",
        "path": "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU",
        "name": "NoAutoUpdate"
      },
      "value": null
    },
    {
      "target": {
        "kind": "registry",
        "hive": "user",
        "path": "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
        "name": "NoWinKeys"
      },
      "value": {
        "dword": 0
      }
    }
  ],
  "reverts": []
})");
    // The first save's text is the backup now.
    EXPECT_NE(file_text(pc.agent / "settings.json.bak").find("NoAutoUpdate"), std::string::npos);
    // The backup holds the first original but not the second, so the pass saved once for each
    // original and did not collect them into one save at the end.
    EXPECT_EQ(file_text(pc.agent / "settings.json.bak").find("NoWinKeys"), std::string::npos);
}

// A main file that parses wins, even an empty {} next to a good backup. A file cut short, text
// after the object, or a byte order mark sends the loader to the backup. With no main file, an
// unreadable backup counts as no state; with a broken main file and no good backup, the load
// fails, so that originals are not silently forgotten.
TEST(SettingsState, LoadFallsBackToTheBackup) {
    const std::string good = R"({"user_sid":null,"originals":[{"target":{"kind":"time_zone"}}]})";
    // The text leaves out "value" and "reverts", so this also shows that a missing value reads as
    // no value and a missing list as an empty one.
    const State good_state{std::nullopt, {{TimeZoneTarget{}, std::nullopt}}, {}};
    struct Case {
        std::optional<std::string> main, backup;
        std::string expected;  // "good", "empty" or the error text's start
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "empty"},
        {"{}", std::nullopt, "empty"},
        {"{}", good, "empty"},
        {"{\"originals\":[", good, "good"},
        {"{} {}", good, "good"},
        {"\xEF\xBB\xBF{}", good, "good"},
        {std::nullopt, good, "good"},
        {std::nullopt, "garbage", "empty"},
        {"garbage", "garbage", "해석"},
        {"{\"originals\":[{\"value\":null}]}", std::nullopt, "해석"},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, so files from an earlier case cannot serve as its backup.
        hv::testing::TempDir dir;
        if (c.main) put_file(dir / "settings.json", *c.main);
        if (c.backup) put_file(dir / "settings.json.bak", *c.backup);
        auto r = load_settings_state(dir.path());
        if (c.expected == "해석") {
            ASSERT_FALSE(r) << c.main.value_or("-");
            // The error names the main file even when the backup was unreadable too.
            EXPECT_TRUE(r.error().text().starts_with((dir / "settings.json").string() + " 를 해석하지 못했다: "))
                << r.error().text();
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r == good_state ? "good"
                      : *r == State{}  ? "empty"
                                       : "other",
                      c.expected)
                << c.main.value_or("-");
        }
        // Loading must not write: after a fallback to the backup, a main file that was absent is
        // still absent.
        EXPECT_FALSE(fs::exists(dir / "settings.json") && !c.main);
    }
}

// The reverts number is looked up in the state by target, so no_auto_update shows 3 and the others
// 0. A skipped row gives its reason in place of the usual why, "reverted" appears only for a value
// put back, and "error" only for a failed row.
TEST(SettingsRows, JsonMembersInTheirOrder) {
    State state{std::nullopt, {}, {{no_auto_update, 3}}};
    std::vector<SettingItem> items = {
        {no_win_keys, "Windows 키", std::nullopt, DwordValue{1}, action::Skipped{"키오스크 계정이 로그인해 있지 않다"}},
        {no_auto_update, "끈다", DwordValue{0}, DwordValue{1}, action::WouldChange{true}},
        {LogonPasswordTarget{}, "암호", PresentValue{}, PresentValue{}, action::Kept{}},
        {LogonPasswordTarget{}, "암호", std::nullopt, PresentValue{}, action::Failed{"안 된다"}},
    };
    EXPECT_EQ(
        check_items_json(items, state),
        R"([{"target":{"kind":"registry","hive":"user","path":"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer","name":"NoWinKeys"},"why":"키오스크 계정이 로그인해 있지 않다","now":null,"desired":{"dword":1},"action":"skipped","reverts":0},)"
        R"({"target":{"kind":"registry","hive":"machine","path":"SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU","name":"NoAutoUpdate"},"why":"끈다","now":{"dword":0},"desired":{"dword":1},"action":"would_change","reverted":true,"reverts":3},)"
        R"({"target":{"kind":"logon_password"},"why":"암호","now":"present","desired":"present","action":"kept","reverts":0},)"
        R"({"target":{"kind":"logon_password"},"why":"암호","now":null,"desired":"present","action":"failed","error":"안 된다","reverts":0}])");
    // "to" is written as null when there was no value, while "error" is left out altogether when
    // the restore worked.
    EXPECT_EQ(json::encode(Restored{TimeZoneTarget{}, std::nullopt, std::nullopt}),
              R"({"target":{"kind":"time_zone"},"to":null})");
    EXPECT_EQ(json::encode(Restored{TimeZoneTarget{}, TimeZoneValue{"X"}, "e"}),
              R"({"target":{"kind":"time_zone"},"to":{"time_zone":"X"},"error":"e"})");
}

// Two bytes make one unit, low byte first, and a closing zero is added, so four bytes give three
// units. An odd length is refused, and so is a zero unit inside the text, which would end the
// password early. No bytes at all is an empty password: just the closing zero.
TEST(LogonPassword, BytesBecomeUnitsOrNothing) {
    const std::uint8_t four[] = {'a', 0, 'b', 0};
    auto text = logon_password_text(four);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, (std::vector<char16_t>{u'a', u'b', 0}));
    const std::uint8_t three[] = {'a', 0, 'b'};
    EXPECT_FALSE(logon_password_text(three));
    const std::uint8_t zero_unit[] = {'a', 0, 0, 0};
    EXPECT_FALSE(logon_password_text(zero_unit));
    std::vector<char16_t> units;
    // On refusal the output keeps its length of two units but both are zero, so the 'a' that was
    // already converted does not stay behind in memory.
    EXPECT_FALSE(password_units_from_bytes(zero_unit, units));
    EXPECT_EQ(units, (std::vector<char16_t>{0, 0}));
    EXPECT_EQ(*logon_password_text({}), std::vector<char16_t>{0});
}

// Both processes load the state, add one original and save the whole file. If they overlapped, the
// later save would drop the other's original; the lock makes the second one load what the first
// has saved.
TEST(SettingsLock, ASecondProcessRecordsUnderTheLockWhileAPassRuns) {
    Pc pc;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The lock is taken before the state is loaded and held until the pass has saved. Loading
    // first would allow another process to save in between.
    auto lock = SettingsLock::acquire(pc.agent);
    ASSERT_TRUE(lock);
    auto state = load_settings_state(pc.agent);
    ASSERT_TRUE(state);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // auto-logon: lock, load, record the password original, save.
        ::close(ready[0]);
        // The inherited descriptor shares the parent's lock; only the parent may hold it.
        { auto inherited = std::move(*lock); }
        (void)!::write(ready[1], "x", 1);
        // Waits here until the parent lets go. The load comes after it on purpose, so it picks up
        // the original that the parent has just saved.
        auto mine = SettingsLock::acquire(pc.agent);
        auto loaded = load_settings_state(pc.agent);
        // _exit skips destructors and the test runner, so the child does not clean up objects it
        // shares with the parent. Code 2 means that the lock or load failed, 3 that recording did.
        if (!mine || !loaded) ::_exit(2);
        auto machine = pc.machine();
        FolderStateStore store(pc.agent);
        const char16_t pw[] = {u'p', 0};
        ::_exit(record_logon_password_original(machine, *loaded, pw, store) ? 0 : 3);
    }
    ::close(ready[1]);
    char byte;
    // The byte arrives once the child has dropped its inherited descriptor. Before that, releasing
    // the lock in the parent might not free it.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    auto machine = pc.machine();
    FolderStateStore store(pc.agent);
    apply_settings(machine, rows_for({no_auto_update}), *state, sid, true, store);
    { auto done = std::move(*lock); }
    int status = 0;
    // The lock is released before this wait. In the other order the parent would wait for a child
    // that is itself waiting for the lock.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto saved = pc.state();
    // Both originals are present, the parent's first, which shows that the child added to the
    // saved state and did not replace it.
    EXPECT_EQ(saved.originals,
              (std::vector<Original>{{no_auto_update, std::nullopt}, {LogonPasswordTarget{}, std::nullopt}}));
}

}  // namespace
}  // namespace hv::agent
