// The kiosk account's hive guard, and the machine handle over the file-backed stand-ins under
// a sim root of the test's own.
#include "hv/agent/machine.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/platform/lsa.hpp"
#include "hv/platform/power.hpp"
#include "hv/platform/registry.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"
#include "hv/text.hpp"

namespace hv::agent {
namespace {

// Used both for the handles and for the seeded profile key, so the two name the same account.
const std::string sid = "S-1-5-21-1-2-3-1001";

TEST(KioskUser, UnloadsOnlyAHiveItLoadedAndOnlyOnce) {
    // The recorder is captured by reference and called from destructors, so it is declared outside
    // the scopes that end the handles.
    std::vector<std::string> unloaded;
    auto unload = [&](std::string_view s) { unloaded.emplace_back(s); };
    {
        // Nothing reported a loaded hive to this handle, so its destructor has nothing to unload.
        KioskUser logged_on(sid);
        EXPECT_EQ(logged_on.sid(), sid);
        EXPECT_FALSE(logged_on.hive_loaded());
    }
    EXPECT_TRUE(unloaded.empty());

    {
        KioskUser user(sid);
        user.hive_loaded_here(unload);
        EXPECT_TRUE(user.hive_loaded());
        // Moving hands over the duty to unload. Both objects die at the end of this scope, and the
        // single entry checked below shows that the moved-from one stays silent.
        KioskUser moved(std::move(user));
        EXPECT_TRUE(moved.hive_loaded());
    }
    EXPECT_EQ(unloaded, std::vector<std::string>{sid});

    unloaded.clear();
    {
        KioskUser user(sid);
        user.hive_loaded_here(unload);
        // Releasing early gives up the duty, so release and destructor together unload once.
        user.release_hive();
        EXPECT_FALSE(user.hive_loaded());
    }
    EXPECT_EQ(unloaded, std::vector<std::string>{sid});

    // A command that ends with a failure still leaves the hive unloaded.
    unloaded.clear();
    // Unwinding destroys user before the handler is entered, so the list is already filled when it
    // is checked.
    try {
        KioskUser user("S-1-5-21-9");
        user.hive_loaded_here(unload);
        throw std::runtime_error("restore failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(unloaded, std::vector<std::string>{"S-1-5-21-9"});

    // Assigning over a value that loaded a hive unloads that hive first.
    unloaded.clear();
    {
        KioskUser a("S-a");
        a.hive_loaded_here(unload);
        KioskUser b("S-b");
        b.hive_loaded_here(unload);
        // The old hive S-a goes at the assignment itself, and a takes over the duty for S-b. At
        // the end of the scope both objects are destroyed, yet S-b appears only once.
        a = std::move(b);
        EXPECT_EQ(unloaded, std::vector<std::string>{"S-a"});
        EXPECT_EQ(a.sid(), "S-b");
    }
    EXPECT_EQ(unloaded, (std::vector<std::string>{"S-a", "S-b"}));
}

namespace pf = hv::platform;
namespace fs = std::filesystem;

// Replaces any earlier content. The stream is a temporary and is closed before the mode is set,
// and the mode is set explicitly so that it does not depend on the umask.
void put_file(const fs::path& path, std::string_view text,
              fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// A machine of the test's own: registry, power plan, LSA secret and system programs are files
// under one temporary folder. The seams capture this object by pointer, so it must outlive every
// handle made from it and must not be moved while one exists. Declaring the Sim first in each test
// ensures that, since locals are destroyed in reverse order.
struct Sim {
    hv::testing::TempDir dir;
    // Pauses are recorded, not waited for, so retries cost no time and can be counted.
    std::vector<std::chrono::milliseconds> sleeps;
    std::map<std::string, std::string> env;

    pf::SimRoot root() const { return pf::SimRoot::at(dir.path()); }
    MachineSeams seams() {
        MachineSeams s;
        s.sim = root();
        // Variables come only from the map, so the environment of the test run has no influence. A
        // name that is not in the map counts as unset.
        s.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        s.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        return s;
    }
    // Each call makes a new handle over the same files. What one handle writes, the next one
    // finds.
    KioskUser user(std::string s = sid) { return KioskUser(std::move(s), seams()); }
    pf::Registry registry() const { return pf::Registry(root()); }
    // A system program: a shell script in the system folder.
    void tool(std::string_view name, std::string_view body) {
        // The script needs the execute bit, which the default mode of put_file does not give.
        put_file(root().system_dir / name, "#!/bin/sh\n" + std::string(body) + "\n", fs::perms::owner_all);
    }
    // Each entry names an operation, optionally a key or value it applies to, and the Windows code
    // it fails with. A new call replaces the earlier list. Tests also call this after making a
    // handle, and the fault still applies to that handle's later operations.
    void faults(std::string_view json) { put_file(dir / "faults.json", json); }
    // A missing file and a failed read both give the placeholder text, so a comparison fails with
    // a readable message instead of dereferencing nothing.
    std::string text(std::string_view name) const {
        auto r = hv::read_file_if_present(dir / name, std::size_t{1} << 30);
        return r && *r ? **r : std::string("(없음)");
    }
};

const RegistryTarget au{Hive::machine, "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU", "NoAutoUpdate"};

// Folds success and failure into one string, so a single comparison checks the outcome and the
// exact message. For a read, "ok" says nothing about whether a value was found.
std::string err_text(const Status& s) { return s ? std::string("ok") : s.error().text(); }
template <class T>
std::string err_text(const Result<T>& r) {
    return r ? std::string("ok") : r.error().text();
}

TEST(MachineDispatch, RefusesWhatATargetCannotHoldBeforeTouchingAnything) {
    Sim sim;
    // The program leaves a file beside itself when it runs. Its absence below proves that the
    // refusals came before anything was started.
    sim.tool("tzutil.exe", "echo ran > \"$(dirname \"$0\")/ran\"");
    auto user = sim.user();
    EXPECT_EQ(err_text(user.write(TimeZoneTarget{}, DwordValue{5})), "시간대 에 5 를 쓸 수 없다");
    EXPECT_EQ(err_text(user.remove(TimeZoneTarget{})), "시간대 은 지울 수 없다");
    EXPECT_FALSE(fs::exists(sim.root().system_dir / "ran"));
    // Power names are matched by exact case: sub_video is unknown while SUB_VIDEO is accepted.
    EXPECT_EQ(err_text(user.read(PowerTarget{"sub_video", "VIDEOIDLE"})), "모르는 전원 설정 이름: sub_video");
    EXPECT_EQ(err_text(user.remove(PowerTarget{"SUB_VIDEO", "VIDEOIDLE"})), "전원 SUB_VIDEO VIDEOIDLE 은 지울 수 없다");
    // PresentValue only says that a secret exists and carries no text, so there is nothing to
    // write. The password goes through store_logon_password.
    EXPECT_EQ(err_text(user.write(LogonPasswordTarget{}, PresentValue{})),
              "LSA 비밀 DefaultPassword 에 (있음) 를 쓸 수 없다");
    EXPECT_EQ(err_text(user.write(au, PowerValue{0, 0})), "전원 연결 0초, 배터리 0초 는 레지스트리 값이 아니다");
    // Removing a secret that is not there succeeds; so does a value whose key is missing.
    EXPECT_EQ(err_text(user.remove(LogonPasswordTarget{})), "ok");
    EXPECT_EQ(err_text(user.remove(au)), "ok");
    // A missing value is a successful read with an empty optional inside. Code that tests only the
    // outer result would take it for a value.
    auto absent = user.read(au);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

TEST(MachineRegistry, TypesMapAsWindowsStoresThem) {
    Sim sim;
    auto reg = sim.registry();
    const std::string key = "SOFTWARE\\Halvora\\Test";
    ASSERT_TRUE(reg.create_key(pf::RegRoot::local_machine, key));
    // The raw form is the registry type number followed by the stored bytes.
    struct Case {
        const char* name;
        pf::RegData raw;
        Value read;
    };
    // Numbers are little-endian: the bytes 1, 2, 3, 4 read as 0x04030201. A type 4 value of 3 or 8
    // bytes is no DWORD and comes back as OtherValue with type and bytes kept. A string ends at
    // its first NUL or, without one, at the end of the data. A lone surrogate becomes U+FFFD,
    // written here as its three UTF-8 bytes.
    const Case cases[] = {
        {"dword", {4, {1, 2, 3, 4}}, DwordValue{0x04030201}},
        {"dword3", {4, {1, 2, 3}}, OtherValue{4, {1, 2, 3}}},
        {"dword8", {4, {1, 0, 0, 0, 0, 0, 0, 0}}, OtherValue{4, {1, 0, 0, 0, 0, 0, 0, 0}}},
        {"qword", {11, {1, 0, 0, 0, 0, 0, 0, 1}}, QwordValue{0x0100000000000001}},
        {"binary", {3, {9, 8}}, OtherValue{3, {9, 8}}},
        {"inner_nul", {1, {'a', 0, 0, 0, 'b', 0, 0, 0}}, StringValue{"a"}},
        {"no_nul", {1, {'a', 0, 'b', 0}}, StringValue{"ab"}},
        {"expand", {2, {'%', 0, 'X', 0, '%', 0, 0, 0}}, ExpandStringValue{"%X%"}},
        {"surrogate", {1, {0x00, 0xD8, 'x', 0, 0, 0}}, StringValue{"\xEF\xBF\xBDx"}},
        {"multi", {7, {'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0, 0, 0}}, MultiStringValue{{"a", "b"}}},
    };
    auto user = sim.user();
    for (const auto& c : cases) {
        ASSERT_TRUE(reg.set_value(pf::RegRoot::local_machine, key, c.name, c.raw));
        // The key was created in different letter case. Lookups must ignore case, as Windows does.
        auto v = user.read(RegistryTarget{Hive::machine, "software\\halvora\\TEST", c.name});
        ASSERT_TRUE(v) << c.name << ": " << v.error().text();
        ASSERT_TRUE(*v) << c.name;
        EXPECT_EQ(**v, c.read) << c.name;
    }

    struct WriteCase {
        Value value;
        pf::RegData stored;
    };
    // Strings are stored as UTF-16 with a two-byte terminator, so "0" takes four bytes. In a list
    // each item has its own terminator and one more closes the list: "a" and "b" take ten bytes,
    // and an empty list is just the closing two.
    const WriteCase writes[] = {
        {DwordValue{1}, {4, {1, 0, 0, 0}}},
        {QwordValue{2}, {11, {2, 0, 0, 0, 0, 0, 0, 0}}},
        {StringValue{"0"}, {1, {'0', 0, 0, 0}}},
        {ExpandStringValue{"\xED\x95\x9C"}, {2, {0x5C, 0xD5, 0, 0}}},
        {MultiStringValue{{"a", "b"}}, {7, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}},
        {MultiStringValue{}, {7, {0, 0}}},
        {OtherValue{3, {7}}, {3, {7}}},
    };
    // Writing creates the key chain on the way.
    const RegistryTarget fresh{Hive::machine, "SOFTWARE\\Halvora\\New\\Deeper", "v"};
    // All rounds write to the same value, so each write must replace both the type and the data of
    // the one before.
    for (const auto& w : writes) {
        ASSERT_EQ(err_text(user.write(fresh, w.value)), "ok");
        auto raw = reg.query_value(pf::RegRoot::local_machine, fresh.path, "V");
        ASSERT_TRUE(raw);
        EXPECT_EQ(*raw, w.stored) << value_display(w.value);
        EXPECT_EQ(**user.read(fresh), w.value);
    }
    ASSERT_EQ(err_text(user.remove(fresh)), "ok");
    // The star reaches the optional inside the result. Without it the line would test whether the
    // read succeeded.
    EXPECT_FALSE(*user.read(fresh));
}

TEST(MachineRegistry, FailuresCarryTheWindowsCodeUnderTheirContext) {
    Sim sim;
    // One fault for each step at which access can fail: creating the key, setting the value and
    // opening the key.
    sim.faults(R"([{"op":"create","key":"HKLM\\SOFTWARE\\Locked","code":5},
                   {"op":"set","value":"Denied","code":5},
                   {"op":"open","key":"HKLM\\SOFTWARE\\Hidden","code":5}])");
    auto user = sim.user();
    EXPECT_EQ(err_text(user.write(RegistryTarget{Hive::machine, "SOFTWARE\\Locked", "x"}, DwordValue{1})),
              "SOFTWARE\\Locked 를 만들지 못했다: Access is denied. (os error 5)");
    // This key can be created, so the write gets as far as setting the value. The message then
    // names the value, where the other two name the key.
    EXPECT_EQ(err_text(user.write(RegistryTarget{Hive::machine, "SOFTWARE\\Open", "Denied"}, DwordValue{1})),
              "Denied 을 쓰지 못했다: Access is denied. (os error 5)");
    EXPECT_EQ(err_text(user.read(RegistryTarget{Hive::machine, "SOFTWARE\\Hidden", "x"})),
              "SOFTWARE\\Hidden 를 열지 못했다: Access is denied. (os error 5)");
}

TEST(MachineHive, RefusesASidThatIsNotOne) {
    Sim sim;
    // The SID is used as a key name inside registry paths, so a backslash in it would address a
    // different key. The other forms are a part that is not a number, an empty text and a
    // lower-case prefix. Each operation on the user hive has to give the same refusal.
    for (std::string bad : {"S-1-5-21-1\\..\\S-1-5-18", "S-1-5-x", "", "s-1-5"}) {
        auto user = sim.user(bad);
        std::string want = "계정의 SID 가 이상하다: " + hv::quoted_form(bad);
        EXPECT_EQ(err_text(user.read(RegistryTarget{Hive::user, "Software", "x"})), want);
        EXPECT_EQ(err_text(user.write(RegistryTarget{Hive::user, "Software", "x"}, DwordValue{1})), want);
        EXPECT_EQ(err_text(user.remove(RegistryTarget{Hive::user, "Software", "x"})), want);
        EXPECT_EQ(err_text(user.user_hive_present()), want);
        EXPECT_EQ(err_text(user.load_user_hive()), want);
        // Machine-wide settings do not need the account.
        EXPECT_EQ(err_text(user.read(au)), "ok");
    }
    // The check is about form only. The bare prefix passes, and passing does not mean that such an
    // account exists.
    EXPECT_TRUE(sid_is_valid("S-1-"));
    EXPECT_TRUE(sid_is_valid("S-1-5-21-10-20-1001"));
}

// Registers the profile folder of the test account the way Windows stores it, as an expandable
// string. The assertions return from this helper only, so the calling test goes on after a failure
// here.
void seed_profile(Sim& sim, std::string_view folder) {
    pf::RegData path{pf::reg_expand_sz, {}};
    for (char16_t u : string_to_wide(folder)) {
        // UTF-16 goes in low byte first: "C", 0x0043, is stored as 43 00.
        path.data.push_back(static_cast<std::uint8_t>(u & 0xff));
        path.data.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    // The two zero bytes are the string's terminator.
    path.data.insert(path.data.end(), {0, 0});
    const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid;
    ASSERT_TRUE(sim.registry().create_key(pf::RegRoot::local_machine, key));
    ASSERT_TRUE(sim.registry().set_value(pf::RegRoot::local_machine, key, "ProfileImagePath", path));
}

TEST(MachineHive, LoadsTheProfileHiveAndWritesItBackWhenTheHandleGoes) {
    struct Case {
        std::optional<std::string> system_drive;
        std::string drive_folder;
    };
    // With SystemDrive unset the profile path falls back to drive C. Drives are folders named by
    // their lower-case letter under the simulated root, so "D:" leads to "d".
    for (const Case& c : {Case{std::nullopt, "c"}, Case{"D:", "d"}}) {
        Sim sim;
        if (c.system_drive) sim.env["SystemDrive"] = *c.system_drive;
        seed_profile(sim, "%SystemDrive%\\Users\\kiosk");
        const fs::path hive = sim.dir / c.drive_folder / "Users" / "kiosk" / "NTUSER.DAT";
        put_file(hive, R"({"keys":{"Software":{"values":{"Old":{"type":4,"data":[7,0,0,0]}}}}})");
        const RegistryTarget old{Hive::user, "Software", "Old"};
        const RegistryTarget added{Hive::user, "Software\\Policies", "NoWinKeys"};
        {
            auto user = sim.user();
            // Before the load, a value in the user hive reads as missing, not as an error, and
            // reading does not load the hive. Callers have to load it first to see the account's
            // real values.
            EXPECT_FALSE(*user.user_hive_present());
            EXPECT_FALSE(*user.read(old));
            ASSERT_EQ(err_text(user.load_user_hive()), "ok");
            EXPECT_TRUE(user.hive_loaded());
            EXPECT_TRUE(*user.user_hive_present());
            EXPECT_EQ(**user.read(old), Value(DwordValue{7}));
            ASSERT_EQ(err_text(user.write(added, DwordValue{1})), "ok");
        }
        // The scope above ended the first handle, which unloaded the hive. The value it added is
        // now in the profile's own file, and a new handle no longer finds the hive present.
        auto user = sim.user();
        EXPECT_FALSE(*user.user_hive_present());
        auto text = hv::read_file(hive, std::size_t{1} << 30);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("NoWinKeys"), std::string::npos) << *text;
        // The first attempt to unload succeeded, so no pause was needed.
        EXPECT_TRUE(sim.sleeps.empty());
    }
}

TEST(MachineHive, ALoggedOnAccountLoadsAndUnloadsNothing) {
    Sim sim;
    // A key for the SID under the users root is what a logged-on account looks like: its hive is
    // already there.
    ASSERT_TRUE(sim.registry().create_key(pf::RegRoot::users, sid + "\\Software"));
    const std::string before = sim.text("registry.json");
    {
        auto user = sim.user();
        ASSERT_EQ(err_text(user.load_user_hive()), "ok");
        // Loading succeeds without doing anything and leaves the handle with no duty to unload.
        // Otherwise its destructor would take the hive away from a session in use.
        EXPECT_FALSE(user.hive_loaded());
    }
    EXPECT_EQ(sim.text("registry.json"), before);
}

TEST(MachineHive, MissingProfileAndPathAreNamed) {
    // Each step adds what the previous error missed: first no profile key, then a key without a
    // path, then a path without a hive file.
    Sim sim;
    EXPECT_EQ(err_text(sim.user().load_user_hive()),
              "계정(" + sid + ")의 사용자 폴더를 찾지 못했다. 지워진 계정일 수 있다");
    ASSERT_TRUE(sim.registry().create_key(pf::RegRoot::local_machine,
                                          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid));
    EXPECT_EQ(err_text(sim.user().load_user_hive()), "계정(" + sid + ")의 사용자 폴더가 적혀 있지 않다");
    seed_profile(sim, "C:\\Users\\gone");
    EXPECT_EQ(err_text(sim.user().load_user_hive()),
              "계정(" + sid +
                  ")의 설정 파일 C:\\Users\\gone\\NTUSER.DAT 을 열지 못했다: The system cannot find the file "
                  "specified. (os error 2)");
    // The hive file is still missing, yet the error is now about the privilege, so privileges are
    // enabled before the file is opened.
    sim.faults(R"([{"op":"privilege","key":"SeBackupPrivilege","code":1300}])");
    EXPECT_EQ(err_text(sim.user().load_user_hive()),
              "SeBackupPrivilege 권한을 켜지 못했다. 관리자 권한으로 실행해야 한다");
}

TEST(MachineHive, AnUnloadRefusedThreeTimesWarnsOnce) {
    Sim sim;
    seed_profile(sim, "C:\\Users\\kiosk");
    put_file(sim.dir / "c" / "Users" / "kiosk" / "NTUSER.DAT", "{}");
    hv::testing::LogCapture logs;
    {
        auto user = sim.user();
        ASSERT_EQ(err_text(user.load_user_hive()), "ok");
        // Set only after the load, so that loading works and the fault meets the destructor's
        // unload at the end of the scope.
        sim.faults(R"([{"op":"unload","code":32}])");
    }
    // Three pauses of one second are recorded. The destructor then gives up with one warning and
    // does not throw.
    EXPECT_EQ(sim.sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
    auto warns = logs.matching("계정의 설정 파일을 닫지 못했다. PC 를 다시 시작하면 닫힌다");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("WARN hv_agent::machine"), std::string::npos) << warns[0];
    EXPECT_NE(warns[0].find("sid=" + sid), std::string::npos) << warns[0];
}

TEST(MachineLsa, StoresReadsAndRemovesTheSecret) {
    Sim sim;
    auto user = sim.user();
    EXPECT_FALSE(*user.read(LogonPasswordTarget{}));
    const std::u16string password = u"pw\xD55C";
    // The password is handed over with its terminator, but the stored secret leaves it out: three
    // UTF-16 units make the six bytes checked below.
    std::u16string with_nul = password + u'\0';
    ASSERT_EQ(err_text(user.store_logon_password(with_nul)), "ok");
    const fs::path file = sim.dir / "lsa.secret";
    // Only the owner may read or write the file, whatever the umask is.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The explicit length matters, because the text contains NUL bytes and would otherwise end
    // after "p".
    EXPECT_EQ(sim.text("lsa.secret"), std::string("p\0w\0\x5C\xD5", 6));
    // Reading says present and leaves the secret as it is.
    EXPECT_EQ(**user.read(LogonPasswordTarget{}), Value(PresentValue{}));
    EXPECT_EQ(sim.text("lsa.secret"), std::string("p\0w\0\x5C\xD5", 6));
    ASSERT_EQ(err_text(user.remove(LogonPasswordTarget{})), "ok");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(*user.read(LogonPasswordTarget{}));

    // The fault hits the opening step that all three operations share, so they report the same
    // text.
    sim.faults(R"([{"op":"lsa_open","code":5}])");
    const std::string denied = "LSA 를 열지 못했다. 관리자 권한이 있어야 한다: Access is denied. (os error 5)";
    EXPECT_EQ(err_text(user.read(LogonPasswordTarget{})), denied);
    EXPECT_EQ(err_text(user.store_logon_password(with_nul)), denied);
    EXPECT_EQ(err_text(user.remove(LogonPasswordTarget{})), denied);
}

// The battery fault below uses this as its key, and it matches the write of VIDEOIDLE.
constexpr std::string_view video = "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e";

TEST(MachinePower, ReadsWritesAndAppliesTheActiveScheme) {
    Sim sim;
    auto user = sim.user();
    const PowerTarget display{"SUB_VIDEO", "VIDEOIDLE"};
    // Without a power file there is no active scheme, and that is an error. It differs from the
    // next read, where the scheme exists and only lacks this setting.
    EXPECT_EQ(err_text(user.read(display)),
              "지금 쓰는 전원 계획을 읽지 못했다: The system cannot find the file specified. (os error 2)");
    put_file(sim.dir / "power.json", R"({"active":"scheme-1","settings":[
        {"sub":"238c9fa8-0aad-41ed-83f4-97be242c8f20","setting":"29f6c1db-86da-48c5-9fdb-f2b67b1f44da","ac":600,"dc":300}]})");
    EXPECT_FALSE(*user.read(display));
    EXPECT_EQ(**user.read(PowerTarget{"SUB_SLEEP", "STANDBYIDLE"}), Value(PowerValue{600, 300}));
    ASSERT_EQ(err_text(user.write(display, PowerValue{0, 0})), "ok");
    EXPECT_EQ(**user.read(display), Value(PowerValue{0, 0}));
    auto file = json::decode<pf::PowerFile>(sim.text("power.json"));
    ASSERT_TRUE(file);
    // Writing the mains and battery values ends in a single apply of the active scheme.
    EXPECT_EQ(file->applied, std::vector<std::string>{"scheme-1"});

    // A battery write that fails leaves the mains index written and applies nothing.
    sim.faults(fmt::format(R"([{{"op":"write_dc","key":"{}","code":5}}])", video));
    EXPECT_EQ(err_text(user.write(display, PowerValue{60, 30})),
              "배터리일 때의 값을 쓰지 못했다: Access is denied. (os error 5)");
    file = json::decode<pf::PowerFile>(sim.text("power.json"));
    EXPECT_EQ(file->applied, std::vector<std::string>{"scheme-1"});
    // Mains is written before battery. The 60 is therefore stored, the battery keeps its earlier
    // 0, and the pair is left mixed after the failure.
    EXPECT_EQ(**user.read(display), Value(PowerValue{60, 0}));
}

TEST(MachineTools, RunsSystemProgramsWithArgumentVectors) {
    Sim sim;
    const auto dir = sim.root().system_dir;
    // With /g the script answers with a Windows line ending. Otherwise it writes each argument
    // followed by a bar, so the boundaries between arguments can be seen.
    sim.tool("tzutil.exe", R"(if [ "$1" = /g ]; then printf 'Korea Standard Time\r\n'; else
printf '%s|' "$@" > "$(dirname "$0")/args"; fi)");
    auto user = sim.user();
    // The line ending is trimmed by the time zone read, not by the program runner, as the raw
    // output below shows.
    EXPECT_EQ(**user.read(TimeZoneTarget{}), Value(TimeZoneValue{"Korea Standard Time"}));
    ASSERT_EQ(err_text(user.write(TimeZoneTarget{}, TimeZoneValue{"Korea Standard Time"})), "ok");
    // The zone name arrives as one argument despite its spaces.
    EXPECT_EQ(*hv::read_file(dir / "args", std::size_t{1} << 30), "/s|Korea Standard Time|");
    // Exit code 0 gives the output untrimmed.
    EXPECT_EQ(*run_system_program(dir, "tzutil.exe", {"/g"}), "Korea Standard Time\r\n");

    sim.tool("tzutil.exe", "exit 1");
    // The message carries the command line, the exit code and the output. With no output it simply
    // ends after the colon.
    EXPECT_EQ(err_text(run_system_program(dir, "tzutil.exe", {"/g"})), "tzutil.exe /g 가 실패했다(exit code: 1): ");
    sim.tool("tzutil.exe", "echo '  no zone  '; exit 3");
    // Output is trimmed when it goes into an error, and the outer spaces are gone here.
    EXPECT_EQ(err_text(user.read(TimeZoneTarget{})), "tzutil.exe /g 가 실패했다(exit code: 3): no zone");
    EXPECT_EQ(err_text(run_system_program(dir, "missing.exe", {})),
              (dir / "missing.exe").string() + " 를 실행하지 못했다: No such file or directory (os error 2)");

    // exec lets sleep take over the shell's process id, so the recorded id is that of the process
    // the time limit has to end.
    sim.tool("tzutil.exe", "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 30");
    EXPECT_EQ(
        err_text(run_system_program(dir, "tzutil.exe", {"/s", "Korea Standard Time"}, std::chrono::milliseconds(300))),
        "tzutil.exe /s Korea Standard Time 가 1분 안에 끝나지 않았다");
    auto pid = std::stoi(*hv::read_file(dir / "pid", std::size_t{1} << 30));
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH means it was killed
    // and also reaped, since a zombie would still be found.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(MachineTools, ResyncLogsOneLineEitherWay) {
    Sim sim;
    // A failing net.exe adds no log line of its own. Only the result of w32tm.exe is reported,
    // which the line count below confirms.
    sim.tool("net.exe", "exit 2");
    sim.tool("w32tm.exe", "echo 'The service has not been started.'; exit 1");
    {
        hv::testing::LogCapture logs;
        resync_time(sim.seams());
        auto warns = logs.matching("시각을 다시 맞추라고 하지 못했다");
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_NE(warns[0].find("WARN hv_agent::machine"), std::string::npos);
        EXPECT_NE(warns[0].find("w32tm.exe /resync /force 가 실패했다(exit code: 1): The service has not been "
                                "started."),
                  std::string::npos)
            << warns[0];
        EXPECT_EQ(logs.lines().size(), 1u);
    }
    // net.exe still fails with 2 at this point, and the resync is logged as done all the same.
    sim.tool("w32tm.exe", "exit 0");
    hv::testing::LogCapture logs;
    resync_time(sim.seams());
    EXPECT_EQ(logs.count("INFO hv_agent::machine: 시각을 다시 맞추라고 했다"), 1u);
}

}  // namespace
}  // namespace hv::agent
