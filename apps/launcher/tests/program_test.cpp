// hv-launcher as the agent starts it: its command line and exit codes, the start-up lines on
// the console and in launcher.log, the log file's rotation at start, and the stop signals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hv/atomic_file.hpp"
#include "hv/crypto.hpp"
#include "hv/protect.hpp"
#include "hv/proto/identity.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;

const std::string identity_line = "이 기기의 신원";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The lines of start-up and stop; the link's own lines (no server answers here) left out.
std::vector<std::string> startup_lines_of(const std::string& text) {
    auto lines = lines_of(text);
    std::erase_if(lines,
                  [](const std::string& line) { return line.find(" hv_launcher::link: ") != std::string::npos; });
    return lines;
}

class Launcher : public ::testing::Test {
protected:
    // Colours are the test's to choose.
    void SetUp() override { ::unsetenv("NO_COLOR"); }

    fs::path data() const { return dir_ / "data"; }
    fs::path log_file() const { return data() / "logs" / "launcher.log"; }
    fs::path key_file() const { return dir_ / "xdg" / "halvora" / "kiosk" / "protect.key"; }

    // The account's protected storage lives under the test's folder; no colours unless asked.
    Env env(Env extra = {}) const {
        Env e{{"XDG_DATA_HOME", (dir_ / "xdg").string()}, {"HV_KIOSK_ROOT", (dir_ / "root").string()}};
        bool colour_set = false;
        for (const auto& [k, v] : extra) colour_set = colour_set || k == "NO_COLOR";
        if (!colour_set) e.emplace_back("NO_COLOR", "1");
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // Starts the launcher on the test's data folder, waits for its identity line, stops it.
    Program::Outcome start_and_stop(std::vector<std::string> args = {}, Env extra = {}, int sig = SIGINT) {
        args.insert(args.begin(), {"--data-dir", data().string()});
        Program p(launcher_exe, args, env(std::move(extra)));
        p.read_until(identity_line);
        p.signal(sig);
        return p.wait();
    }

    TempDir dir_;
};

TEST_F(Launcher, VersionPrintsTheNameAndCreatesNothing) {
    auto o = run({"--version", "--data-dir", data().string()}, env());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "hv-launcher 0.1.0\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_FALSE(fs::exists(dir_ / "xdg"));
}

TEST_F(Launcher, HelpShowsEveryOptionWithItsTextVariableAndDefault) {
    auto o = run({"--help"}, env());
    ASSERT_EQ(o.code, 0) << o.err;
    const char* expected[] = {
        "Halvora 키오스크 런처",
        "Usage: hv-launcher [OPTIONS]",
        "--server SERVER",
        "ws://127.0.0.1:8787",
        "HV_SERVER",
        "컨트롤 서버 주소. 설치할 때 정한 값이다. 운영자가 서버를 옮겼으면 옮긴 서버를 쓴다(`state/server.json`)",
        "--data-dir DATA_DIR",
        "/var/lib/halvora/kiosk",
        "HV_DATA_DIR",
        "런처가 상태와 로그를 저장하는 폴더. 사용자 폴더(한글 이름일 수 있다) 아래에 두지 않는다",
        "--dry-run-power",
        "HV_DRY_RUN_POWER",
        "재시작 명령을 받아도 실제로는 재시작하지 않는다. 개발 PC 에서 시험할 때 켠다",
        "--app APP",
        "HV_APP",
        "띄우고 지켜볼 키오스크 앱. 주지 않으면 런처 옆의 `hv-kiosk.exe` 다",
        "--install-dir INSTALL_DIR",
        "HV_KIOSK_INSTALL_DIR",
        "설치한 프로그램의 폴더. 내장 앱(`hv-kiosk.exe`)을 여기서 찾는다. 에이전트가 넣어 준다. 주지 않으면 런처 실행 "
        "파일의 폴더다(개발 PC, 손으로 띄운 런처)",
        "--no-app",
        "HV_NO_APP",
        "키오스크 앱을 띄우지 않는다. 런처만 따로 시험할 때 켠다",
        "--releases RELEASES",
        "HV_RELEASES",
        "새 버전을 가져올 릴리스 보관소. 폴더이거나 `http://`, `https://` 주소다. 주지 않으면 새 버전을 받아 두지 못한다",
        "-h,--help",
        "-V,--version",
    };
    for (const char* text : expected) EXPECT_NE(o.out.find(text), std::string::npos) << text;
}

TEST_F(Launcher, CommandLineErrorsExitWithTwoBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        const char* err;
    } cases[] = {
        {"a flag's variable holding 1", {}, {{"HV_NO_APP", "1"}}, "--no-app"},
        {"a flag's variable holding yes", {}, {{"HV_DRY_RUN_POWER", "yes"}}, "--dry-run-power"},
        {"an unknown option", {"--frobnicate"}, {}, "--frobnicate"},
        {"a missing value", {"--server"}, {}, "--server"},
        {"a server that is no UTF-8", {"--server", "ws://\xff"}, {}, "UTF-8"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), {"--data-dir", data().string()});
        auto o = run(args, env(c.env));
        EXPECT_EQ(o.code, 2) << c.name;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.name;
        EXPECT_FALSE(fs::exists(data())) << c.name;
    }
    // The message names both words a flag's variable may hold.
    auto o = run({"--data-dir", data().string()}, env({{"HV_NO_APP", "1"}}));
    EXPECT_NE(o.err.find("true"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("false"), std::string::npos) << o.err;
}

TEST_F(Launcher, FlagsTakeTrueOrFalseFromTheirVariables) {
    // "true" turns the flag on: start-up warns of it.
    auto on = start_and_stop({}, {{"HV_DRY_RUN_POWER", "true"}});
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_NE(on.out.find("재시작 명령을 받아도 실제로는 재시작하지 않는다(--dry-run-power)"), std::string::npos)
        << on.out;
    auto off = start_and_stop({}, {{"HV_DRY_RUN_POWER", "false"}, {"HV_NO_APP", "true"}});
    EXPECT_EQ(off.code, 0) << off.err;
    EXPECT_EQ(off.out.find("--dry-run-power"), std::string::npos) << off.out;
}

TEST_F(Launcher, TheDataFolderComesFromTheOptionBeforeItsVariable) {
    const fs::path other = dir_ / "other";
    auto o = start_and_stop({}, {{"HV_DATA_DIR", other.string()}});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(fs::exists(log_file()));
    EXPECT_FALSE(fs::exists(other));

    Program p(launcher_exe, {}, env({{"HV_DATA_DIR", other.string()}}));
    p.read_until(identity_line);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().code, 0);
    EXPECT_TRUE(fs::exists(other / "state" / "kiosk-id"));
}

TEST_F(Launcher, TheLogBeginsWithTheVersionAndTheIdentity) {
    auto o = start_and_stop();
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");

    auto sealed = read_file(data() / "state" / "device-key");
    ASSERT_TRUE(sealed);
    auto plain = protect::ProtectedStorage({key_file()})
                     .unprotect_bytes({reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()});
    ASSERT_TRUE(plain) << plain.error().text();
    auto key = crypto::P256SigningKey::from_bytes(*plain);
    ASSERT_TRUE(key);
    const std::string code = proto::key_fingerprint(*proto::public_key_from_bytes(key->public_key_compressed())).str();
    const std::string kiosk = *read_file(data() / "state" / "kiosk-id");

    const auto file = startup_lines_of(slurp(log_file()));
    ASSERT_EQ(file.size(), 3u) << slurp(log_file());
    EXPECT_EQ(after_log_time(file[0]), " INFO hv_launcher: hv-launcher 0.1.0 (proto v1)");
    EXPECT_EQ(after_log_time(file[1]),
              " INFO hv_launcher: 이 기기의 신원 kiosk=" + kiosk + " code=" + code + " data_dir=" + data().string());
    EXPECT_EQ(after_log_time(file[2]), " INFO hv_launcher: 종료 신호를 받았다");
    // The console shows the same lines.
    EXPECT_EQ(startup_lines_of(o.out).size(), 3u) << o.out;
    EXPECT_EQ(after_log_time(startup_lines_of(o.out)[1]), after_log_time(file[1]));
}

TEST_F(Launcher, SigintAndSigtermStopItWithExitZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        auto o = start_and_stop({}, {}, sig);
        EXPECT_EQ(o.code, 0) << sig << o.err;
        ASSERT_FALSE(lines_of(o.out).empty());
        EXPECT_TRUE(lines_of(o.out).back().ends_with(" INFO hv_launcher: 종료 신호를 받았다")) << o.out;
    }
}

TEST_F(Launcher, ALogAboveTheLimitMovesAsideAtStartAndOneAtTheLimitStays) {
    fs::create_directories(log_file().parent_path());
    {
        std::ofstream(log_file().string() + ".1") << "older copy\n";
        std::ofstream(log_file(), std::ios::binary) << std::string(3'000'000, 'x');
    }
    ASSERT_EQ(start_and_stop().code, 0);
    EXPECT_EQ(fs::file_size(log_file().string() + ".1"), 3'000'000u);
    auto fresh = lines_of(slurp(log_file()));
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(fresh[0].ends_with(" INFO hv_launcher: hv-launcher 0.1.0 (proto v1)")) << fresh[0];

    // Not moved at start: this start's first line follows it. Once past the limit, the file
    // moves aside before the next line, as at a start.
    fs::remove(log_file().string() + ".1");
    std::ofstream(log_file(), std::ios::binary | std::ios::trunc) << std::string(2'097'152, 'x');
    ASSERT_EQ(start_and_stop().code, 0);
    const auto kept = lines_of(slurp(log_file().string() + ".1"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].substr(0, 2'097'152), std::string(2'097'152, 'x'));
    EXPECT_EQ(after_log_time(kept[0].substr(2'097'152)), " INFO hv_launcher: hv-launcher 0.1.0 (proto v1)");
    const auto fresh_after = lines_of(slurp(log_file()));
    ASSERT_EQ(fresh_after.size(), 2u);
    EXPECT_TRUE(fresh_after[0].find("이 기기의 신원") != std::string::npos) << fresh_after[0];
}

TEST_F(Launcher, ALogsFolderThatIsAFileLeavesTheConsoleOnly) {
    fs::create_directories(data());
    std::ofstream(data() / "logs") << "not a folder";
    auto o = start_and_stop();
    EXPECT_EQ(o.code, 0) << o.err;
    const auto lines = lines_of(o.out);
    ASSERT_GE(lines.size(), 3u) << o.out;
    EXPECT_EQ(after_log_time(lines[1]), " WARN hv_launcher: 로그 파일을 쓸 수 없다. 화면에만 남긴다 error=\"" +
                                            (data() / "logs").string() +
                                            " 폴더를 만들지 못했다: Not a directory (os error 20)\"");
    EXPECT_NE(o.out.find(identity_line), std::string::npos);
}

TEST_F(Launcher, ConsoleColoursFollowNoColourAndTheFileHasNone) {
    struct Case {
        const char* name;
        Env env;
        bool colour;
    } cases[] = {
        {"unset", {{"NO_COLOR", ""}}, true},  // an empty value counts as unset
        {"set", {{"NO_COLOR", "1"}}, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(data() / "logs");
        auto o = start_and_stop({}, c.env);
        ASSERT_EQ(o.code, 0) << c.name;
        EXPECT_EQ(o.out.find(" \x1b[32m INFO\x1b[0m hv_launcher: hv-launcher 0.1.0") != std::string::npos, c.colour)
            << c.name << ": " << o.out;
        EXPECT_EQ(o.out.find('\x1b') != std::string::npos, c.colour) << c.name;
        EXPECT_EQ(slurp(log_file()).find('\x1b'), std::string::npos) << c.name;
    }
}

TEST_F(Launcher, TheNextStartLoadsTheSameIdentity) {
    auto first = start_and_stop();
    ASSERT_EQ(first.code, 0) << first.err;
    const auto id = *read_file(data() / "state" / "kiosk-id");
    const auto key = *read_file(data() / "state" / "device-key");
    EXPECT_EQ(id.size(), 12u);
    auto second = start_and_stop();
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(*read_file(data() / "state" / "kiosk-id"), id);
    EXPECT_EQ(*read_file(data() / "state" / "device-key"), key);
    EXPECT_EQ(after_log_time(lines_of(first.out)[1]), after_log_time(lines_of(second.out)[1]));
}

TEST_F(Launcher, DamagedIdentityFilesEndStartUpWithExitOneAndTheirText) {
    const std::string id_path = (data() / "state" / "kiosk-id").string();
    const std::string key_path = (data() / "state" / "device-key").string();
    auto sealed = [](const fs::path& key_file, const Bytes& plain) {
        return *protect::ProtectedStorage({key_file}).protect_bytes(plain);
    };
    const Bytes valid(32, 0x11);
    struct Case {
        const char* name;
        std::string kiosk_id;
        std::optional<Bytes> device_key;
        std::string err;
    } cases[] = {
        {"lower case",
         "ksk-0123abcd",
         {},
         "Error: " + id_path +
             " 의 내용이 키오스크 ID 가 아니다. 파일을 직접 확인해야 한다\n\nCaused by:\n    키오스크 ID "
             "형식이 아니다: \"ksk-0123abcd\" (예: KSK-7QF2K3M9)\n"},
        {"an U",
         "KSK-0123ABCU",
         {},
         "Error: " + id_path +
             " 의 내용이 키오스크 ID 가 아니다. 파일을 직접 확인해야 한다\n\nCaused by:\n    키오스크 ID "
             "형식이 아니다: \"KSK-0123ABCU\" (예: KSK-7QF2K3M9)\n"},
        {"32 zero bytes", "KSK-0123ABCD", sealed(key_file(), Bytes(32, 0)),
         "Error: " + key_path + " 의 내용이 기기 키가 아니다. 파일을 직접 확인해야 한다\n"},
        {"sealed under another key file", "KSK-0123ABCD", sealed(dir_ / "other.key", valid),
         "Error: " + key_path +
             " 의 기기 키를 풀지 못했다. 이 파일은 만든 PC 의 만든 계정에서만 풀린다. 다른 PC 에서 복사했거나 실행 계정이 "
             "바뀌었다면 이 파일을 지우고 다시 승인받아야 한다\n\nCaused by:\n    Windows 보호 저장이 실패했다: Bad message "
             "(os error 74)\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(data());
        fs::create_directories(data() / "state");
        std::ofstream(id_path, std::ios::binary) << c.kiosk_id;
        if (c.device_key)
            std::ofstream(key_path, std::ios::binary)
                .write(reinterpret_cast<const char*>(c.device_key->data()),
                       static_cast<std::streamsize>(c.device_key->size()));
        // A key file for the account, as a kiosk that sealed before has one.
        if (!fs::exists(key_file())) sealed(key_file(), valid);
        const auto key_before = read_file_if_present(key_path);

        auto o = run({"--data-dir", data().string()}, env());
        EXPECT_EQ(o.code, 1) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
        EXPECT_EQ(o.out.find("이 기기의 신원"), std::string::npos) << c.name;
        EXPECT_EQ(*read_file(id_path), c.kiosk_id) << c.name;
        EXPECT_EQ(read_file_if_present(key_path), key_before) << c.name;
    }
}

}  // namespace
}  // namespace hv::launcher::testing
