// `check` on a sim PC: the report's lines and JSON document, and that nothing is written.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "admin_pc.hpp"
#include "hv/json/reader.hpp"
#include "hv/testing/program.hpp"

namespace hv::agent::admin_test {
namespace {

// Empty lines are kept, since the report's layout is checked by index. The newline at the very end
// adds no further element.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// For runs that must succeed. A failure is noted with its text and the output is still returned,
// so the caller's own checks run as well.
std::string run(const AdminPc& pc, CheckCommand command, const AdminSeams& seams) {
    std::ostringstream out;
    auto code = run_check(pc.root, command, out, seams);
    EXPECT_TRUE(code) << code.error().text();
    EXPECT_EQ(code.value_or(-1), 0);
    return out.str();
}

// A row for a value that would change: absent now, 1 wanted. The full registry path stands in
// brackets at the end, where a revert count can join it.
const std::string no_auto_update_line =
    "  바꿈    Windows 자동 업데이트를 끈다: (없음) -> 1  "
    "(HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU\\NoAutoUpdate)";
// A row for a setting in the account's hive, which isn't loaded while the account is logged off.
// It gives the reason in place of the values.
const std::string screen_saver_skipped =
    "  건너뜀  화면 보호기를 끈다: 키오스크 계정이 로그인해 있지 않다  "
    "(HKU\\<키오스크 계정>\\Software\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop\\ScreenSaveActive)";

// Snapshots the temporary folder around the run, then checks the report by position.
TEST(Check, AFreshPcWithTheAccountLoggedOffShowsEveryLineInOrderAndWritesNothing) {
    AdminPc pc;
    const auto before = tree(pc.dir.path());
    const auto lines = lines_of(run(pc, {}, pc.seams()));
    EXPECT_EQ(tree(pc.dir.path()), before);

    // Three lines of head, 21 settings, a blank, the count, the launcher, its five variables, its
    // folder and the two slots: 35 lines. The settings take the indexes 3 to 23, so the blank is
    // 24 and the slots are 33 and 34.
    ASSERT_EQ(lines.size(), 3u + 21u + 1u + 1u + 1u + 5u + 1u + 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "설정 파일: " + (pc.agent / "config.json").string());
    EXPECT_EQ(lines[1], "키오스크 계정: " + sid + " (로그인해 있지 않아 계정 설정은 건너뜀)");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], no_auto_update_line);
    // The seventeenth setting is the first one looked at here that belongs to the account; the
    // JSON test finds the same row at index 16.
    EXPECT_EQ(lines[3 + 16], screen_saver_skipped);
    EXPECT_EQ(lines[24], "");
    // The five machine-wide values are missing; power and time zone are as wanted.
    EXPECT_EQ(lines[25], "바꿀 것 5개");
    EXPECT_EQ(lines[26],
              "런처: \"/opt/halvora/kiosk/hv-launcher.exe\" --server wss://fleet.example/ws --data-dir "
              "/var/lib/halvora/kiosk/launcher");
    // The configuration sets neither, and the report says that they are taken out instead of
    // leaving the lines off.
    EXPECT_EQ(lines[27], "  HV_IOT_API=(뺌)");
    EXPECT_EQ(lines[28], "  HV_KIOSK_WINDOWED=(뺌)");
    EXPECT_EQ(lines[29], "  HV_KIOSK_ROOT=" + pc.root.string());
    // The folder part of the launcher's path.
    EXPECT_EQ(lines[30], "  HV_KIOSK_INSTALL_DIR=/opt/halvora/kiosk");
    EXPECT_EQ(lines[31], "  HV_PIPE_DIR=" + pc.pipes.string());
    EXPECT_EQ(lines[32], "  작업 폴더: /var/lib/halvora/kiosk/launcher");
    EXPECT_EQ(lines[33], "런처 자리: 쓰는 것 내장");
    EXPECT_EQ(lines[34], "에이전트: 쓰는 것 내장");
}

// Runs the built program as a child process with the same folders given by environment. The texts
// can be equal because `check` changes nothing between the two runs.
TEST(Check, TheProgramPrintsTheSameReportAndExitsZero) {
    AdminPc pc;
    std::ostringstream in_process;
    ASSERT_TRUE(run_check(pc.root, {}, in_process, pc.seams()));
    auto outcome = hv::testing::run(HV_AGENT_BIN, {"check"},
                                    {{"HV_KIOSK_ROOT", pc.root.string()},
                                     {"HV_SIM_ROOT", pc.sim.root.string()},
                                     {"HV_PIPE_DIR", pc.pipes.string()}});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, in_process.str());
}

// Fills in the parts that are absent on a fresh PC: a revert count, someone at the screen, a
// folder that fails its check, and a trial of the agent.
TEST(Check, RevertCountsConsoleUserTrustAndSlotsShowInTheirLines) {
    AdminPc pc;
    put_file(
        pc.agent / "settings.json",
        R"({"user_sid":null,"originals":[],"reverts":[{"target":{"kind":"registry","hive":"machine",)"
        R"("path":"SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU","name":"NoAutoUpdate"},"count":3}]})");
    // Broken slots don't fail the command, whereas a broken settings.json does.
    put_file(pc.agent / "launcher-slot.json", "{ broken");
    put_file(pc.agent / "agent-slot.json",
             R"({"current":{"kind":"release","version":"1.2.0"},"previous":null,"trial":null,)"
             R"("last":{"version":"1.3.0","result":"reverted","detail":"확인하지 않았다","at":5},"refused":null})");
    auto seams = pc.seams();
    // Replaces the lookup of the session at the screen, so no session table is needed in the sim.
    seams.console_user = [](const pf::SimRoot&) { return std::optional(ConsoleUser{sid, "PC1\\kiosk", 1}); };
    seams.folder_problem = [](const fs::path&, const fs::path&) {
        return std::optional<std::string>("누가 바꿀 수 있다");
    };
    const auto lines = lines_of(run(pc, {}, seams));
    ASSERT_GE(lines.size(), 6u);
    // The two extra head lines push the rest down: the blank is now index 4 and the first setting
    // 5, where the fresh PC has 2 and 3.
    EXPECT_EQ(lines[2], "화면 앞 계정: PC1\\kiosk (" + sid + ", 세션 1)");
    EXPECT_EQ(lines[3], "에이전트 폴더를 믿을 수 없어 서비스는 아무것도 하지 않습니다: 누가 바꿀 수 있다");
    // Takes off the closing bracket and puts the count in before it: "...NoAutoUpdate)" becomes
    // "...NoAutoUpdate, ... 3)".
    EXPECT_EQ(lines[5], no_auto_update_line.substr(0, no_auto_update_line.size() - 1) + ", 되돌려져 있던 횟수 3)");
    // The unreadable launcher slots leave their line out; the agent's last trial follows its line.
    EXPECT_EQ(lines.back(), "에이전트: 쓰는 것 1.2.0  마지막 시험: 1.3.0 Reverted 확인하지 않았다");
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("  작업 폴더: ")) << lines[lines.size() - 2];
}

TEST(Check, JsonHasItsMembersInOrderWithRowsAndTheLauncherEnvironment) {
    AdminPc pc;
    // Picks values that reach the edges of the launcher part: a bare file name, an empty
    // `releases`, and both optional variables set.
    pc.config(R"({"kiosk_user_sid":")" + sid +
              R"(","launcher":"hv-launcher.exe","data_dir":"/d","server":"ws://127.0.0.1:1/ws","releases":"",)"
              R"("iot_api":"http://127.0.0.1:9/","windowed":true})");
    // A state without `user_sid` and `originals` is read as well; the missing members do no harm.
    put_file(
        pc.agent / "settings.json",
        R"({"reverts":[{"target":{"kind":"registry","hive":"machine",)"
        R"("path":"SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU","name":"NoAutoUpdate"},"count":3}]})");
    CheckCommand command;
    command.json = true;
    const std::string text = run(pc, command, pc.seams());
    ASSERT_TRUE(text.ends_with("}\n"));
    EXPECT_TRUE(text.starts_with("{\n  \"config\": ")) << text;
    auto doc = json::parse(text);
    ASSERT_TRUE(doc) << doc.error().text();
    std::vector<std::string> keys;
    for (const auto& m : doc->root.items()) keys.emplace_back(m.key());
    // Compared as a list, so the order is part of the check. The numeric indexes below rely on it:
    // 4 is settings, 5 changes, 6 launcher, 7 agent, 8 launcher_slot and 9 untrusted.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"config", "kiosk_user_sid", "kiosk_user_settings_open", "console_user",
                                        "settings", "changes", "launcher", "agent", "launcher_slot", "untrusted"}));
    const auto& root = doc->root.items();
    EXPECT_FALSE(root[2].as_bool());
    EXPECT_TRUE(root[3].is_null());
    ASSERT_EQ(root[4].items().size(), 21u);
    // The same five machine-wide values that the text report counts; the skipped rows aren't among
    // them.
    EXPECT_EQ(root[5].as_uint(), 5u);

    auto members = [](const json::Value& v) {
        std::vector<std::string> out;
        for (const auto& m : v.items()) out.emplace_back(m.key());
        return out;
    };
    const auto& first = root[4].items()[0];
    // This row has `reverted`, so `reverts` is its member 6. The skipped row below lacks it, which
    // moves `reverts` to 5.
    EXPECT_EQ(members(first),
              (std::vector<std::string>{"target", "why", "now", "desired", "action", "reverted", "reverts"}));
    EXPECT_EQ(first.items()[4].as_string(), "would_change");
    EXPECT_EQ(first.items()[6].as_uint(), 3u);
    const auto& skipped = root[4].items()[16];
    EXPECT_EQ(members(skipped), (std::vector<std::string>{"target", "why", "now", "desired", "action", "reverts"}));
    // In a skipped row `why` holds the reason for skipping.
    EXPECT_EQ(skipped.items()[1].as_string(), "키오스크 계정이 로그인해 있지 않다");
    EXPECT_EQ(skipped.items()[5].as_uint(), 0u);

    const auto& launcher = root[6];
    EXPECT_EQ(members(launcher), (std::vector<std::string>{"exe", "args", "env", "cwd"}));
    // --server and --data-dir with a value each make four.
    EXPECT_EQ(launcher.items()[1].items().size(), 4u);  // an empty releases adds nothing
    const auto& env = launcher.items()[2];
    EXPECT_EQ(members(env), (std::vector<std::string>{"HV_IOT_API", "HV_KIOSK_WINDOWED", "HV_KIOSK_ROOT",
                                                      "HV_KIOSK_INSTALL_DIR", "HV_PIPE_DIR"}));
    EXPECT_EQ(env.items()[0].as_string(), "http://127.0.0.1:9/");
    EXPECT_EQ(env.items()[1].as_string(), "1");
    EXPECT_EQ(env.items()[2].as_string(), pc.root.string());
    EXPECT_TRUE(env.items()[3].is_null());  // a launcher path with no folder
    EXPECT_EQ(env.items()[4].as_string(), pc.pipes.string());
    EXPECT_EQ(members(root[7]), (std::vector<std::string>{"current", "previous", "trial", "last", "refused"}));
    EXPECT_EQ(members(root[8]), (std::vector<std::string>{"current", "previous", "trial", "last", "refused"}));
    // Null while the check of the agent folder finds nothing wrong.
    EXPECT_TRUE(root[9].is_null());
}

// The state file stays broken for both halves. The second error still names the configuration, so
// that is read before the state.
TEST(Check, AnUnreadableConfigurationOrStateFails) {
    AdminPc pc;
    put_file(pc.agent / "settings.json", "{ broken");
    std::ostringstream out;
    auto r = run_check(pc.root, {}, out, pc.seams());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("원래 값을 적은 파일을 읽지 못했습니다: ")) << r.error().text();
    // Nothing is printed before the failure, so no half report is left on the output.
    EXPECT_EQ(out.str(), "");
    CheckCommand other;
    other.config = (pc.dir / "none.json").string();
    auto missing = run_check(pc.root, other, out, pc.seams());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with((pc.dir / "none.json").string() + " 를 읽지 못했다"))
        << missing.error().text();
}

}  // namespace
}  // namespace hv::agent::admin_test
