/*
 * Builds a throwaway administrator PC for tests and the helpers to look at it afterwards. An
 * AdminPc lays out its folders under one temporary directory, points HV_PIPE_DIR into it and
 * writes a working config.json; a test then changes files or seams, runs a command on `root` and
 * compares what is on disk. registry(), seams() and machine() each build a new object over the
 * same sim folder, so what a command changes is seen through the files and not through shared
 * objects. The environment is process-wide, so two AdminPc objects alive at once would share the
 * later one's pipe folder.
 */
#pragma once
// A kiosk PC for the administrator commands: a kiosk root with its agent folder, the sim
// machine (power schemes and the time zone as the lockdown wants them, the kiosk account
// logged off) and the pipe folder, all under one temporary folder.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hv/agent/admin.hpp"
#include "hv/agent/machine.hpp"
#include "hv/agent/settings.hpp"
#include "hv/atomic_file.hpp"
#include "hv/platform/registry.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::agent::admin_test {

namespace fs = std::filesystem;
namespace pf = hv::platform;

inline const std::string sid = "S-1-5-21-1-2-3-1001";

inline void put_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::optional<std::string> file_text(const fs::path& path) {
    // The read is capped at 1 GiB. A missing file and a failed read both come back as nullopt, so
    // a test that compares with a text fails in either case.
    auto r = hv::read_file_if_present(path, std::size_t{1} << 30);
    return r && *r ? std::optional(**r) : std::nullopt;
}

// Every file below `dir` with its content: what a command that writes nothing leaves alone.
inline std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // Folders are entries too, so an empty folder left behind shows up as a difference between two
    // trees. A file that can't be read stands as "?".
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[e.path().string()] = e.is_regular_file() ? file_text(e.path()).value_or("?") : "(폴더)";
    return out;
}

inline std::string utf16le(std::u16string_view units) {
    std::string out;
    for (char16_t u : units) {
        // Low byte first: 'K' is U+004B and becomes 4B 00. No terminator is added.
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

class ScopedEnv {
public:
    // The name is kept as a pointer, so it has to outlive the object; a string literal does. The
    // old value is copied before setenv, which may invalidate what getenv returned.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, at the end of its own life.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct AdminPc {
    // The order of the members matters: the paths below are built from `dir`, and members are
    // destroyed in reverse, so HV_PIPE_DIR is restored before the temporary folder goes.
    hv::testing::TempDir dir;
    fs::path root = dir / "kiosk";
    fs::path agent = root / "agent";
    pf::SimRoot sim = pf::SimRoot::at(dir / "sim");
    fs::path pipes = dir / "pipes";
    ScopedEnv pipe_dir{"HV_PIPE_DIR", (dir / "pipes").string()};

    AdminPc() {
        fs::create_directories(agent);
        // Mode 0755, set outright so that the umask of the test run has no say in it.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(sim.root);
        // The three settings hold 0 on mains and on battery, which `check` counts as already
        // wanted; another number here would add to its count of changes.
        put_file(sim.root / "power.json", R"({"active":"s","settings":[
            {"sub":"7516b95f-f776-4464-8c53-06167f40cc99","setting":"3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e","ac":0,"dc":0},
            {"sub":"238c9fa8-0aad-41ed-83f4-97be242c8f20","setting":"29f6c1db-86da-48c5-9fdb-f2b67b1f44da","ac":0,"dc":0},
            {"sub":"238c9fa8-0aad-41ed-83f4-97be242c8f20","setting":"9d7815a6-7ee4-497e-8888-515a05f02364","ac":0,"dc":0}]})");
        // A shell script stands in for the Windows tool and prints the time zone's name; it needs
        // the execute bit set on the next line to run.
        put_file(sim.system_dir / "tzutil.exe", "#!/bin/sh\necho 'Korea Standard Time'\n");
        fs::permissions(sim.system_dir / "tzutil.exe", fs::perms::owner_all);
        config(R"({"kiosk_user_sid":")" + sid +
               R"(","launcher":"/opt/halvora/kiosk/hv-launcher.exe","data_dir":"/var/lib/halvora/kiosk/launcher",)"
               R"("server":"wss://fleet.example/ws"})");
    }

    void config(std::string_view json) { put_file(agent / "config.json", json); }
    pf::Registry registry() const { return pf::Registry(sim); }
    AdminSeams seams() const {
        AdminSeams s;
        s.sim = sim;
        // Waits return at once, so retries in a command cost the tests no time.
        s.sleep = [](std::chrono::milliseconds) {};
        s.logon_limit = std::chrono::seconds(5);
        return s;
    }
    KioskUser machine() const { return KioskUser(sid, seams().machine()); }
    // A failed read fails the test and then looks like an absent value; the error text is built
    // for that case alone.
    std::optional<Value> value(const Target& t) const {
        auto m = machine();
        auto r = m.read(t);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : std::nullopt;
    }
    bool logged_on() const { return registry().open_key(pf::RegRoot::users, sid).has_value(); }
    // The account's profile, so a command can load its hive from NTUSER.DAT.
    void profile(std::string_view hive_json = "{}") {
        // Registry strings are stored as UTF-16LE with a NUL unit at the end: 14 characters make
        // 28 bytes, and the terminator makes 30.
        pf::RegData path{pf::reg_sz, {}};
        for (char c : utf16le(u"C:\\Users\\kiosk")) path.data.push_back(static_cast<std::uint8_t>(c));
        path.data.insert(path.data.end(), {0, 0});
        const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid;
        // ASSERT leaves this function and not the test that called it, so a caller goes on after a
        // failure here.
        ASSERT_TRUE(registry().create_key(pf::RegRoot::local_machine, key));
        ASSERT_TRUE(registry().set_value(pf::RegRoot::local_machine, key, "ProfileImagePath", path));
        put_file(ntuser(), hive_json);
    }
    // The same place as C:\Users\kiosk in ProfileImagePath, with the drive as the folder "c" below
    // the sim root; the two have to change together.
    fs::path ntuser() const { return sim.root / "c" / "Users" / "kiosk" / "NTUSER.DAT"; }
};

inline const RegistryTarget no_auto_update{Hive::machine, "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU",
                                           "NoAutoUpdate"};
inline const RegistryTarget no_win_keys{Hive::user, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
                                        "NoWinKeys"};
inline const RegistryTarget screen_saver{Hive::user, "Software\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop",
                                         "ScreenSaveActive"};

}  // namespace hv::agent::admin_test
