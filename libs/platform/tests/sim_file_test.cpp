// The sim machine's files are kept in memory once they have settled; every change made to them
// afterwards, whichever way it is written, is seen by the next query.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hv/platform/accounts.hpp"
#include "hv/platform/registry.hpp"
#include "hv/platform/sessions.hpp"
#include "hv/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hv::platform;
using namespace std::chrono_literals;

// In place, as a test or an operator's editor writes: the same file, truncated and written.
void overwrite(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// Through a new file moved over the old, as the programs write.
void replace(const fs::path& p, const std::string& text) {
    std::ofstream(p.string() + ".new") << text;
    fs::rename(p.string() + ".new", p);
}

std::string table(std::string_view user) {
    return R"({"console":1,"sessions":[{"id":1,"state":"active","domain":"KIOSK-PC","user":")" + std::string(user) +
           "\"}]}";
}

std::string user_at_console(const SimRoot& sim) {
    auto t = load_sessions(sim);
    EXPECT_TRUE(t) << t.error().text();
    return t && !t->sessions.empty() ? t->sessions.front().user : "(none)";
}

// Long enough for what was written to count as settled.
void let_settle() { std::this_thread::sleep_for(1100ms); }

TEST(SimFiles, EveryChangeToASettledFileIsSeenAtTheNextQuery) {
    struct Case {
        const char* name;
        void (*change)(const fs::path&, const std::string&);
    };
    for (const Case& c : {Case{"overwritten", overwrite}, Case{"replaced", replace}}) {
        hv::testing::TempDir dir;
        const SimRoot sim = SimRoot::at(dir.path());
        const fs::path file = dir / sessions_file_name;
        overwrite(file, table("guest"));
        let_settle();
        EXPECT_EQ(user_at_console(sim), "guest") << c.name;
        EXPECT_EQ(user_at_console(sim), "guest") << c.name;
        // Same size, and at once after the read that kept it: only the times tell.
        c.change(file, table("kiosk"));
        EXPECT_EQ(user_at_console(sim), "kiosk") << c.name;
        // Fresh files are read each time; two writes close together are both seen.
        c.change(file, table("other"));
        EXPECT_EQ(user_at_console(sim), "other") << c.name;
        fs::remove(file);
        EXPECT_EQ(user_at_console(sim), "(none)") << c.name;
        overwrite(file, table("guest"));
        EXPECT_EQ(user_at_console(sim), "guest") << c.name;
    }
}

TEST(SimFiles, TwoSimMachinesEachKeepTheirOwnTable) {
    hv::testing::TempDir a, b;
    overwrite(a / sessions_file_name, table("guest"));
    overwrite(b / sessions_file_name, table("kiosk"));
    let_settle();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(user_at_console(SimRoot::at(a.path())), "guest");
        EXPECT_EQ(user_at_console(SimRoot::at(b.path())), "kiosk");
    }
}

TEST(SimFiles, AFileMadeUnreadableFailsAsBefore) {
    hv::testing::TempDir dir;
    const SimRoot sim = SimRoot::at(dir.path());
    const fs::path file = dir / sessions_file_name;
    overwrite(file, table("guest"));
    let_settle();
    EXPECT_EQ(user_at_console(sim), "guest");
    overwrite(file, "{");
    auto broken = load_sessions(sim);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().text().find("을 해석하지 못했다"), std::string::npos) << broken.error().text();
    fs::remove(file);
    fs::create_directory(file);
    auto folder = load_sessions(sim);
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().text().find("파일이 아니라 폴더다"), std::string::npos) << folder.error().text();
}

TEST(SimFiles, AccountsAndTheRegistryFollowTheirFilesToo) {
    hv::testing::TempDir dir;
    const SimRoot sim = SimRoot::at(dir.path());
    overwrite(dir / accounts_file_name,
              R"([{"domain":"KIOSK-PC","user":"kiosk","sid":"S-1-5-21-1-2-3-1001","uid":1001}])");
    const Registry registry(sim);
    ASSERT_TRUE(registry.create_key(RegRoot::local_machine, "SOFTWARE\\Halvora"));
    ASSERT_TRUE(
        registry.set_value(RegRoot::local_machine, "SOFTWARE\\Halvora", "Mode", RegData{reg_dword, {1, 0, 0, 0}}));
    let_settle();
    ASSERT_TRUE(load_accounts(sim));
    EXPECT_EQ(load_accounts(sim)->front().sid, "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(*registry.query_value(RegRoot::local_machine, "SOFTWARE\\Halvora", "Mode"),
              (RegData{reg_dword, {1, 0, 0, 0}}));

    overwrite(dir / accounts_file_name,
              R"([{"domain":"KIOSK-PC","user":"kiosk","sid":"S-1-5-21-1-2-3-1002","uid":1001}])");
    EXPECT_EQ(load_accounts(sim)->front().sid, "S-1-5-21-1-2-3-1002");
    ASSERT_TRUE(
        registry.set_value(RegRoot::local_machine, "SOFTWARE\\Halvora", "Mode", RegData{reg_dword, {2, 0, 0, 0}}));
    EXPECT_EQ(*registry.query_value(RegRoot::local_machine, "SOFTWARE\\Halvora", "Mode"),
              (RegData{reg_dword, {2, 0, 0, 0}}));
}

}  // namespace
