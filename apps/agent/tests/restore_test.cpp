// `restore` on a sim PC: nothing to do, a partial run and the runs that continue it, the trust
// check, and the kiosk account's hive unloaded whichever way the command ends.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "admin_pc.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/program.hpp"

namespace hv::agent::admin_test {
namespace {

// Saves originals to the agent folder, runs restore over them, and compares the exit code, the
// printed rows, the registry and what is left in settings.json. Most runs call run_restore in
// process through run(), which folds an error result into code 1 plus its text; one run starts the
// real binary to see its stderr as well. Code 0 means nothing failed, 6 that some originals could
// not go back, and 1 that the command gave up with an error. The originals still on disk link one
// run to the next, so the order of runs inside a test matters.
struct Ran {
    int code = -1;
    std::string out;
    std::string error;
};

Ran run(const AdminPc& pc, RestoreCommand command, const AdminSeams& seams) {
    // Collected apart from the result, so a test can also check that a failing command printed
    // nothing.
    std::ostringstream out;
    auto r = run_restore(pc.root, command, out, seams);
    return r ? Ran{*r, out.str(), {}} : Ran{1, out.str(), r.error().text()};
}
Ran run(const AdminPc& pc, RestoreCommand command = {}) { return run(pc, command, pc.seams()); }

const std::string no_auto_update_text = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU\\NoAutoUpdate";
// The output shows a fixed label in place of the account's SID.
const std::string no_win_keys_text =
    "HKU\\<키오스크 계정>\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\NoWinKeys";

// NoAutoUpdate did not exist before; NoWinKeys was 0 in the kiosk account's hive.
void two_originals(AdminPc& pc) {
    State state;
    state.user_sid = sid;
    // nullopt stands for a value that did not exist, so restoring deletes it; DwordValue{0} is
    // written back as 0. The rows are printed in this order.
    state.originals = {Original{no_auto_update, std::nullopt}, Original{no_win_keys, DwordValue{0}}};
    ASSERT_TRUE(save_settings_state(pc.agent, state));
    auto m = pc.machine();
    // Stands for the value the agent had put in place; without it, a removal could not be told
    // from nothing having happened.
    ASSERT_TRUE(m.write(no_auto_update, DwordValue{1}));
}

TEST(Restore, NothingToDoInTextDryRunAndJson) {
    AdminPc pc;
    // Options left out of an initialiser are false. With json the preview note disappears from the
    // text and shows up as the dry_run field instead.
    struct Case {
        RestoreCommand command;
        std::string out;
    } cases[] = {
        {{}, "되돌릴 것이 없습니다.\n"},
        {{.dry_run = true}, "되돌릴 것이 없습니다.\n미리보기입니다. 아무것도 되돌리지 않았습니다.\n"},
        {{.dry_run = true, .json = true}, "{\n  \"dry_run\": true,\n  \"restored\": [],\n  \"failed\": 0\n}\n"},
        {{.json = true}, "{\n  \"dry_run\": false,\n  \"restored\": [],\n  \"failed\": 0\n}\n"},
    };
    for (const Case& c : cases) {
        const Ran r = run(pc, c.command);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.out);
    }
    // No agent folder at all: no trust check, and nothing is made.
    fs::remove_all(pc.agent);
    EXPECT_EQ(run(pc).out, "되돌릴 것이 없습니다.\n");
    EXPECT_FALSE(fs::exists(pc.agent));
}

TEST(Restore, APartialRunKeepsWhatFailedAndTheNextRunsFinishAndFindNothing) {
    AdminPc pc;
    two_originals(pc);
    // The account is logged off and its profile cannot be found: its original cannot go back.
    auto first = hv::testing::run(HV_AGENT_BIN, {"restore"},
                                  {{"HV_KIOSK_ROOT", pc.root.string()}, {"HV_SIM_ROOT", pc.sim.root.string()}});
    // One original failing does not stop the other: the machine value is removed, the account's
    // value is reported, and the code becomes 6.
    EXPECT_EQ(first.code, 6) << first.err;
    EXPECT_EQ(first.out, "  " + no_auto_update_text + " -> (지움)\n  " + no_win_keys_text +
                             " -> 0  되돌리지 못했습니다: 키오스크 계정의 설정을 열지 못했다\n"
                             "1개를 되돌리지 못했습니다. 남은 것은 다시 실행하면 이어서 되돌립니다.\n");
    EXPECT_NE(first.err.find("WARN hv_agent::platform: 키오스크 계정의 설정을 열지 못했다. 계정에 건 값은 "
                             "되돌리지 못한다 error=\"계정(" +
                             sid + ")의 사용자 폴더를 찾지 못했다. 지워진 계정일 수 있다\""),
              std::string::npos)
        << first.err;
    // Removed rather than set to 0, because its original was absent.
    EXPECT_EQ(pc.value(no_auto_update), std::nullopt);
    auto kept = load_settings_state(pc.agent);
    ASSERT_TRUE(kept);
    // Only the failed original is kept, so the next run does not touch NoAutoUpdate again. The SID
    // must stay with it, since the account's hive is found by it.
    EXPECT_EQ(kept->originals, (std::vector<Original>{Original{no_win_keys, DwordValue{0}}}));
    EXPECT_EQ(kept->user_sid, sid);

    // From here on the account has a profile, so the second run can open its hive and finish.
    pc.profile();
    const Ran second = run(pc);
    EXPECT_EQ(second.code, 0) << second.error;
    EXPECT_EQ(second.out, "  " + no_win_keys_text + " -> 0\n되돌렸습니다. PC 를 다시 시작하면 모두 적용됩니다.\n");
    // With no original left, both the file and its backup go; the third run then has nothing to
    // read.
    EXPECT_FALSE(fs::exists(pc.agent / "settings.json"));
    EXPECT_FALSE(fs::exists(pc.agent / "settings.json.bak"));
    // The hive it loaded is unloaded and written back with the value.
    EXPECT_FALSE(pc.logged_on());
    // value_or turns a missing file into a failed search instead of an access to an empty
    // optional.
    EXPECT_NE(file_text(pc.ntuser()).value_or("").find("NoWinKeys"), std::string::npos);

    const Ran third = run(pc);
    EXPECT_EQ(third.code, 0);
    EXPECT_EQ(third.out, "되돌릴 것이 없습니다.\n");
}

TEST(Restore, JsonOfAFailedRowAndOfADryRun) {
    AdminPc pc;
    two_originals(pc);
    // A dry run does not try to open the hive, so it reports no failure for the row that fails in
    // the real run below.
    const Ran dry = run(pc, {.dry_run = true, .json = true});
    EXPECT_EQ(dry.code, 0);
    EXPECT_NE(dry.out.find("\"dry_run\": true"), std::string::npos);
    EXPECT_EQ(dry.out.find("\"error\""), std::string::npos) << dry.out;
    EXPECT_TRUE(dry.out.ends_with("  \"failed\": 0\n}\n")) << dry.out;
    EXPECT_EQ(pc.value(no_auto_update), Value(DwordValue{1}));

    // The same two originals are still there because the dry run left settings.json alone.
    const Ran real = run(pc, {.json = true});
    EXPECT_EQ(real.code, 6);
    EXPECT_NE(real.out.find("\"error\": \"키오스크 계정의 설정을 열지 못했다\""), std::string::npos) << real.out;
    EXPECT_TRUE(real.out.ends_with("  \"failed\": 1\n}\n")) << real.out;
}

TEST(Restore, AnUntrustedFolderIsRefusedWithoutOptionsAndWarnedOfWithThem) {
    AdminPc pc;
    two_originals(pc);
    fs::permissions(pc.agent, fs::perms::all);
    // Taken before the refused run, to show that refusing leaves the file byte for byte as it was.
    const auto before = file_text(pc.agent / "settings.json");
    const Ran refused = run(pc);
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.error.starts_with("에이전트 폴더를 믿을 수 없어 되돌리지 않습니다: ")) << refused.error;
    EXPECT_TRUE(refused.error.ends_with(". 적힌 원래 값을 확인했으면 --force 로 다시 실행하세요.")) << refused.error;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(file_text(pc.agent / "settings.json"), before);
    EXPECT_EQ(pc.value(no_auto_update), Value(DwordValue{1}));

    // The dry run has to come first: the forced run really removes NoAutoUpdate, and its row would
    // then be missing from a later listing.
    for (RestoreCommand command : {RestoreCommand{.dry_run = true}, RestoreCommand{.force = true}}) {
        // A new capture in each round, so the count of one warning holds per run.
        hv::testing::LogCapture logs;
        const Ran r = run(pc, command);
        EXPECT_EQ(r.error, "");
        auto warns = logs.matching("에이전트 폴더를 믿을 수 없다. 에이전트가 거는 자리만 되돌린다");
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_NE(warns[0].find("WARN hv_agent::platform"), std::string::npos) << warns[0];
        EXPECT_NE(warns[0].find("why="), std::string::npos) << warns[0];
        EXPECT_TRUE(r.out.starts_with("  " + no_auto_update_text + " -> (지움)\n")) << r.out;
    }
    // Gone through the forced run.
    EXPECT_EQ(pc.value(no_auto_update), std::nullopt);
}

TEST(Restore, AHiveItLoadedIsUnloadedAlsoWhenTheCommandFails) {
    AdminPc pc;
    pc.profile();
    State state;
    state.user_sid = sid;
    // NoAutoUpdate has a number as its original here, so putting it back is a set, the operation
    // the fault below hits.
    state.originals = {Original{no_win_keys, DwordValue{0}}, Original{no_auto_update, DwordValue{0}}};
    ASSERT_TRUE(save_settings_state(pc.agent, state));
    // The failed set leaves one original that must be written to settings.json again, and that
    // save is what the directory below blocks. The state had to be saved before the block was put
    // up.
    put_file(pc.sim.root / "faults.json", R"([{"op":"set","value":"NoAutoUpdate","code":5}])");
    // The remaining original cannot be saved: the old file cannot be set aside.
    fs::create_directories(pc.agent / "settings.json.bak" / "in-the-way");
    const Ran r = run(pc);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.error.starts_with("남은 원래 값을 적지 못했습니다: ")) << r.error;
    // The restored row is not printed either when the remaining originals cannot be saved.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(pc.logged_on());
    // The value put back before the failure still reaches the hive file.
    EXPECT_NE(file_text(pc.ntuser()).value_or("").find("NoWinKeys"), std::string::npos);
}

}  // namespace
}  // namespace hv::agent::admin_test
