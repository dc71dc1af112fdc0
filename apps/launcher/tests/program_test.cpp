// hv-launcher as the agent starts it: its command line and exit codes, the start-up lines on
// the console and in launcher.log, the log file's rotation at start, and the stop signals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hv/atomic_file.hpp"
#include "hv/crypto.hpp"
#include "hv/json/codec.hpp"
#include "hv/protect.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/server_program.hpp"
#include "support.hpp"

namespace hv::launcher::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built launcher as a child process and judges it by its exit code, its console text and
// the files it leaves. The fixture gives each test a temporary folder and the matching
// environment; a test then either lets the program end by itself through run(), or starts it,
// waits for its identity line and sends a signal. That line is the shared marker: once it is out,
// the kiosk ID and device key exist. The later tests add a real server and an operator client,
// approve the kiosk whose banner the launcher printed, and poll the fleet for what it reports.
// Failures the program meets at start-up are provoked by planting files before it runs.
const std::string identity_line = "이 기기의 신원";

// The newline ending the last line adds no empty entry, so back() is the last line written:
// "a\nb\n" gives two lines, and empty text gives none. Blank lines in the middle are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The lines of start-up and stop; the lines of the link, the agent poll (no server and no
// agent answer here) and the app supervisor (no app beside the launcher here), which race with
// the stop, left out.
std::vector<std::string> startup_lines_of(const std::string& text) {
    // The exact line counts and indexes in the tests below hold for this filtered list, not for
    // the raw log.
    auto lines = lines_of(text);
    // The patterns take in the space before the module name and the colon after it, so lines of
    // hv_launcher itself and of its iot_api and server_move modules stay in.
    std::erase_if(lines, [](const std::string& line) {
        return line.find(" hv_launcher::link: ") != std::string::npos ||
               line.find(" hv_launcher::agent: ") != std::string::npos ||
               line.find(" hv_launcher::supervisor: ") != std::string::npos;
    });
    return lines;
}

// GoogleTest builds a new fixture object for each test, so each starts in its own temporary
// folder. The data folder is not made here, which lets tests take its absence as proof that the
// program stopped before touching the disk.
class Launcher : public ::testing::Test {
protected:
    // Colours are the test's to choose.
    void SetUp() override { ::unsetenv("NO_COLOR"); }

    // A path and nothing more: a test that plants files must create the folder first.
    fs::path data() const { return dir_ / "data"; }
    fs::path log_file() const { return data() / "logs" / "launcher.log"; }
    // Must agree with the XDG_DATA_HOME that env() hands over, since tests open the launcher's
    // sealed key with this same file. It lies outside data(), so clearing the data folder between
    // cases leaves the account's key in place.
    fs::path key_file() const { return dir_ / "xdg" / "halvora" / "kiosk" / "protect.key"; }

    // The account's protected storage lives under the test's folder; no colours unless asked.
    Env env(Env extra = {}) const {
        // Both paths point into the test's own folder, so the child works there and not in the
        // home of the account that runs the tests.
        Env e{{"XDG_DATA_HOME", (dir_ / "xdg").string()}, {"HV_KIOSK_ROOT", (dir_ / "root").string()}};
        bool colour_set = false;
        // What counts is that the name is present, not its value: a test passing NO_COLOR with an
        // empty value still keeps the default "1" out, which the colour test depends on.
        for (const auto& [k, v] : extra) colour_set = colour_set || k == "NO_COLOR";
        if (!colour_set) e.emplace_back("NO_COLOR", "1");
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // Starts the launcher on the test's data folder, waits for its identity line, stops it.
    Program::Outcome start_and_stop(std::vector<std::string> args = {}, Env extra = {}, int sig = SIGINT) {
        // The folder goes in front of the caller's arguments, so {"--no-app"} becomes --data-dir,
        // the path, --no-app. A test that must leave the option out has to start the program
        // itself.
        args.insert(args.begin(), {"--data-dir", data().string()});
        Program p(launcher_exe, args, env(std::move(extra)));
        // Ties the signal to a known point of start-up. The lines logged after the identity are
        // still expected by the tests, so the program must finish writing them before it acts on
        // the stop.
        p.read_until(identity_line);
        p.signal(sig);
        return p.wait();
    }

    // Declared in the fixture, so it outlives the Program objects that the test bodies and
    // start_and_stop() create inside it.
    TempDir dir_;
};

// The data folder is named on the command line as well, so its absence afterwards shows that
// --version ends the program before the option has any effect. The missing xdg folder shows the
// same for the account's key.
TEST_F(Launcher, VersionPrintsTheNameAndCreatesNothing) {
    auto o = run({"--version", "--data-dir", data().string()}, env());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "hv-launcher 0.1.0\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_FALSE(fs::exists(dir_ / "xdg"));
}

// run() fits here because --help ends the program without a signal.
TEST_F(Launcher, HelpShowsEveryOptionWithItsTextVariableAndDefault) {
    auto o = run({"--help"}, env());
    ASSERT_EQ(o.code, 0) << o.err;
    // Option names, variables, defaults and descriptions are listed as separate fragments, so the
    // test pins the wording and leaves column widths and order free.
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
    // Each description must appear unbroken, since a line wrap inside it would make the search
    // fail. The failure message names the missing text.
    for (const char* text : expected) EXPECT_NE(o.out.find(text), std::string::npos) << text;
}

// Exit code 2 is kept for the command line; failures later in start-up end with 1, as the tests of
// damaged and hostile files show.
TEST_F(Launcher, CommandLineErrorsExitWithTwoBeforeAnythingIsMade) {
    // The err field is a fragment that must occur in the error text: the option at fault, or the
    // encoding for the server argument, whose byte 0xff cannot occur in UTF-8.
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
    // The cases need no clean-up between them, because each one checks that the data folder was
    // not made.
    for (const auto& c : cases) {
        auto args = c.args;
        // Inserted at the front so that a case's own arguments stay last: a bare --server then
        // really has no value after it, rather than taking --data-dir as one.
        args.insert(args.begin(), {"--data-dir", data().string()});
        auto o = run(args, env(c.env));
        EXPECT_EQ(o.code, 2) << c.name;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.name;
        EXPECT_FALSE(fs::exists(data())) << c.name;
    }
    // The message names both words a flag's variable may hold.
    auto o = run({"--data-dir", data().string()}, env({{"HV_NO_APP", "1"}}));
    // HV_NO_APP=1 is refused rather than read as true, so the error has to tell the user which
    // words do work.
    EXPECT_NE(o.err.find("true"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("false"), std::string::npos) << o.err;
}

TEST_F(Launcher, FlagsTakeTrueOrFalseFromTheirVariables) {
    // "true" turns the flag on: start-up warns of it.
    auto on = start_and_stop({}, {{"HV_DRY_RUN_POWER", "true"}});
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_NE(on.out.find("재시작 명령을 받아도 실제로는 재시작하지 않는다(--dry-run-power)"), std::string::npos)
        << on.out;
    // HV_NO_APP=true goes along in the same start, so an accepted "true" and an accepted "false"
    // are checked side by side.
    auto off = start_and_stop({}, {{"HV_DRY_RUN_POWER", "false"}, {"HV_NO_APP", "true"}});
    EXPECT_EQ(off.code, 0) << off.err;
    // The warning itself contains the option's name in brackets, so the absence of the name from
    // the output shows that the warning was not given.
    EXPECT_EQ(off.out.find("--dry-run-power"), std::string::npos) << off.out;
}

// The first start gets both the option and the variable, and the variable's folder must not even
// be created. The second gets the variable alone.
TEST_F(Launcher, TheDataFolderComesFromTheOptionBeforeItsVariable) {
    const fs::path other = dir_ / "other";
    auto o = start_and_stop({}, {{"HV_DATA_DIR", other.string()}});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(fs::exists(log_file()));
    EXPECT_FALSE(fs::exists(other));

    // Started by hand because start_and_stop() would add --data-dir, which wins over the variable
    // under test.
    Program p(launcher_exe, {}, env({{"HV_DATA_DIR", other.string()}}));
    p.read_until(identity_line);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().code, 0);
    EXPECT_TRUE(fs::exists(other / "state" / "kiosk-id"));
}

TEST_F(Launcher, TheLogBeginsWithTheVersionAndTheIdentity) {
    auto o = start_and_stop();
    ASSERT_EQ(o.code, 0) << o.err;
    // With a normal start the log lines go to standard output, and standard error stays empty.
    EXPECT_EQ(o.err, "");

    // The expected identity is worked out from the files on disk, not from anything the launcher
    // printed, so a log line naming another key than the stored one fails.
    auto sealed = read_file(data() / "state" / "device-key", std::size_t{1} << 30);
    ASSERT_TRUE(sealed);
    // Unsealing works because key_file() is the same account key the launcher sealed with, found
    // through XDG_DATA_HOME.
    auto plain = protect::ProtectedStorage({key_file()})
                     .unprotect_bytes({reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()});
    ASSERT_TRUE(plain) << plain.error().text();
    auto key = crypto::P256SigningKey::from_bytes(*plain);
    ASSERT_TRUE(key);
    // The approval code is not stored anywhere the test reads; it is the fingerprint of the public
    // key that belongs to the unsealed private key.
    const std::string code = proto::key_fingerprint(*proto::public_key_from_bytes(key->public_key_compressed())).str();
    const std::string kiosk = *read_file(data() / "state" / "kiosk-id", std::size_t{1} << 30);

    const auto file = startup_lines_of(slurp(log_file()));
    // The fixed indexes below depend on this count, and ASSERT ends the test here before a shorter
    // list could be read past its end. A new start-up line in the program shifts the indexes in
    // the other tests too.
    ASSERT_EQ(file.size(), 9u) << slurp(log_file());
    EXPECT_EQ(after_log_time(file[0]), " INFO hv_launcher: hv-launcher 0.1.0 (proto v1)");
    EXPECT_EQ(after_log_time(file[1]),
              " INFO hv_launcher: 이 기기의 신원 kiosk=" + kiosk + " code=" + code + " data_dir=" + data().string());
    // The test build trusts the development key, and says so once.
    EXPECT_EQ(after_log_time(file[2]),
              " WARN hv_launcher: 이 런처는 개발용 릴리스 열쇠를 믿는다. 실제 기기에는 -DHV_RELEASE_PUBLIC_KEY 로 만든 "
              "런처를 쓴다");
    EXPECT_EQ(after_log_time(file[3]), " INFO hv_launcher::iot_api: iot-api 주소가 없다. 앱은 기기 인증을 하지 않는다");
    // Without --app, the bundled application beside the launcher's own program.
    EXPECT_EQ(after_log_time(file[4]), " INFO hv_launcher: 이 앱을 띄우고 지켜본다 app=" +
                                           (launcher_exe.parent_path() / "hv-kiosk.exe").string());
    EXPECT_EQ(after_log_time(file[5]),
              " INFO hv_launcher::server_move: 이 서버에 붙는다 server=ws://127.0.0.1:8787 releases=\"\" moved=false");
    EXPECT_EQ(after_log_time(file[6]),
              " WARN hv_launcher: 새 버전을 받아 두지 못한다 reason=\"이 런처에는 릴리스 보관소가 정해져 있지 "
              "않다(--releases)\"");
    EXPECT_EQ(after_log_time(file[7]),
              " INFO hv_launcher: 음악과 영상은 이 폴더에 맞춘다 media=" + (data() / "media").string());
    EXPECT_EQ(after_log_time(file[8]), " INFO hv_launcher: 종료 신호를 받았다");
    // The console shows the same lines.
    EXPECT_EQ(startup_lines_of(o.out).size(), 9u) << o.out;
    // The time is cut off both lines before they are compared, so the check covers level, module
    // and text.
    EXPECT_EQ(after_log_time(startup_lines_of(o.out)[1]), after_log_time(file[1]));
}

// The option and the variable must lead to the same log. HV_MEDIA_DIR is set in both cases and
// takes the place of the default media folder under data().
TEST_F(Launcher, WithoutTheAppByOptionOrVariableItSaysSoAndNamesTheMediaFolder) {
    const std::string no_app = " WARN hv_launcher: 키오스크 앱을 띄우지 않는다(--no-app)";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
    } cases[] = {
        {"option", {"--no-app"}, {}},
        {"variable", {}, {{"HV_NO_APP", "true"}}},
    };
    for (const auto& c : cases) {
        // The log is appended to at each start, so without this the second case would find the
        // first case's nine lines in front of its own.
        fs::remove_all(data());
        const fs::path media = dir_ / ("media-" + std::string(c.name));
        Env env = c.env;
        env.emplace_back("HV_MEDIA_DIR", media.string());
        auto o = start_and_stop(c.args, env);
        ASSERT_EQ(o.code, 0) << o.err;
        const auto file = startup_lines_of(slurp(log_file()));
        // Still nine: the warning takes the place of the line naming the app, at index 4, and the
        // media line keeps index 7.
        ASSERT_EQ(file.size(), 9u) << slurp(log_file());
        EXPECT_EQ(after_log_time(file[4]), no_app) << c.name;
        EXPECT_EQ(after_log_time(file[7]), " INFO hv_launcher: 음악과 영상은 이 폴더에 맞춘다 media=" + media.string())
            << c.name;
    }
}

TEST_F(Launcher, UnderUmaskZeroTheStateFolderIsPrivateAndTheLogsFolderNotWritableByOthers) {
    // A child process inherits its parent's umask. With zero nothing is masked away, so the
    // folders get exactly the modes the program asks for.
    const mode_t before = ::umask(0);
    auto o = start_and_stop();
    ::umask(before);
    // Checked after the old umask is back: ASSERT returns from the test at once, and the umask
    // belongs to the whole test process, so tests run after this one would otherwise inherit zero.
    ASSERT_EQ(o.code, 0) << o.err;
    // Mode 0700 for the state, which holds the sealed key; the logs below get 0750, so the group
    // can list and read but not write.
    EXPECT_EQ(fs::status(data() / "state").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(data() / "logs").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(Launcher, HostileStateFilesAreWarnedAboutOrStopStartUpWithTheirTextAndNeverReadWhole) {
    // Each kind is a pair: plant puts something other than a normal small file at the given path,
    // and refusal is the text that names it. Reading /dev/zero to its end would not finish, and
    // opening a FIFO with no writer for plain reading would block, so a start that ends at all is
    // part of the proof.
    struct Kind {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* refusal;
    } kinds[] = {
        {"/dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "파일이 아니라 장치다"},
        {"150 MB",
         [](const fs::path& f) {
             std::ofstream(f).close();
             // Sets the length to 157,286,400 bytes without writing them, which keeps this case
             // quick.
             fs::resize_file(f, 150u << 20);
         },
         "파일이 너무 크다"},
        {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "파일이 아니라 파이프다"},
        {"folder", [](const fs::path& f) { fs::create_directories(f); }, "파일이 아니라 폴더다"},
    };
    // Six files by four kinds gives 24 starts. The first four files hold settings the launcher can
    // do without; the last two are the identity.
    struct File {
        const char* name;
        bool stops;  // the identity's files end start-up
    } files[] = {{"app-slot.json", false}, {"iot-api.json", false}, {"server.json", false},
                 {"media.json", false},    {"kiosk-id", true},      {"device-key", true}};
    for (const auto& file : files) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(file.name) + " as " + kind.name);
            // Each combination starts with no data folder, so what an earlier one planted or the
            // launcher then wrote cannot affect it.
            fs::remove_all(data());
            // A missing or bad ID would otherwise come into play before the key file is looked at.
            if (file.stops && std::string(file.name) == "device-key") {
                // The ID is there, so the key is what is read.
                fs::create_directories(data() / "state");
                std::ofstream(data() / "state" / "kiosk-id") << "KSK-0123ABCD";
            }
            fs::create_directories(data() / "state");
            kind.plant(data() / "state" / file.name);
            // With an identity file the program ends by itself, so run() is enough and the refusal
            // is on standard error. For the others start-up goes on, so a signal is needed and the
            // refusal is a warning in the console log.
            if (file.stops) {
                auto o = run({"--data-dir", data().string()}, env());
                EXPECT_EQ(o.code, 1);
                EXPECT_NE(o.err.find(kind.refusal), std::string::npos) << o.err;
                continue;
            }
            auto o = start_and_stop();
            EXPECT_EQ(o.code, 0) << o.err;
            EXPECT_NE(o.out.find(kind.refusal), std::string::npos) << o.out;
            EXPECT_TRUE(lines_of(o.out).back().ends_with(" INFO hv_launcher: 종료 신호를 받았다")) << o.out;
        }
    }
}

TEST_F(Launcher, SigintAndSigtermStopItWithExitZero) {
    // Both rounds share one data folder: the second start loads the identity the first one made,
    // and must stop just as cleanly.
    for (int sig : {SIGINT, SIGTERM}) {
        auto o = start_and_stop({}, {}, sig);
        EXPECT_EQ(o.code, 0) << sig << o.err;
        // Guards the back() below, which must not be called on an empty vector.
        ASSERT_FALSE(lines_of(o.out).empty());
        EXPECT_TRUE(lines_of(o.out).back().ends_with(" INFO hv_launcher: 종료 신호를 받았다")) << o.out;
    }
}

TEST_F(Launcher, ALogAboveTheLimitMovesAsideAtStartAndOneAtTheLimitStays) {
    fs::create_directories(log_file().parent_path());
    {
        // An older copy is already there, so the test also covers what happens to it: there is one
        // place to move to, and the newer log takes it.
        std::ofstream(log_file().string() + ".1") << "older copy\n";
        std::ofstream(log_file(), std::ios::binary) << std::string(3'000'000, 'x');
    }
    ASSERT_EQ(start_and_stop().code, 0);
    // The size tells the two apart: 3,000,000 bytes is the planted log, while the older copy held
    // 12.
    EXPECT_EQ(fs::file_size(log_file().string() + ".1"), 3'000'000u);
    auto fresh = lines_of(slurp(log_file()));
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(fresh[0].ends_with(" INFO hv_launcher: hv-launcher 0.1.0 (proto v1)")) << fresh[0];

    // Not moved at start: this start's first line follows it. Once past the limit, the file
    // moves aside before the next line, as at a start.
    fs::remove(log_file().string() + ".1");
    // Exactly at the limit, and with no newline at its end, so the next line written continues the
    // same line of text.
    std::ofstream(log_file(), std::ios::binary | std::ios::trunc) << std::string(2'097'152, 'x');
    ASSERT_EQ(start_and_stop().code, 0);
    const auto kept = lines_of(slurp(log_file().string() + ".1"));
    // One line in all: the 2,097,152 x characters with the version line joined to them. That line
    // took the file past the limit, so the identity line after it already went to the new file.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].substr(0, 2'097'152), std::string(2'097'152, 'x'));
    EXPECT_EQ(after_log_time(kept[0].substr(2'097'152)), " INFO hv_launcher: hv-launcher 0.1.0 (proto v1)");
    const auto fresh_after = startup_lines_of(slurp(log_file()));
    // One fewer than the usual nine, because the version line stayed behind in the moved file.
    // Every index below is therefore one lower than in the full log: the app line is at 3 instead
    // of 4, the stop at 7 instead of 8.
    ASSERT_EQ(fresh_after.size(), 8u) << slurp(log_file());
    EXPECT_TRUE(fresh_after[0].find("이 기기의 신원") != std::string::npos) << fresh_after[0];
    EXPECT_TRUE(fresh_after[1].find("개발용 릴리스 열쇠를 믿는다") != std::string::npos) << fresh_after[1];
    EXPECT_TRUE(fresh_after[3].find("이 앱을 띄우고 지켜본다") != std::string::npos) << fresh_after[3];
    EXPECT_TRUE(fresh_after[5].find("새 버전을 받아 두지 못한다") != std::string::npos) << fresh_after[5];
    EXPECT_TRUE(fresh_after[6].find("음악과 영상은 이 폴더에 맞춘다") != std::string::npos) << fresh_after[6];
    EXPECT_TRUE(fresh_after[7].ends_with(" INFO hv_launcher: 종료 신호를 받았다")) << fresh_after[7];
}

// A log file that cannot be opened is a warning, not a failure: the exit code stays 0 and the
// console carries on.
TEST_F(Launcher, ALogsFolderThatIsAFileLeavesTheConsoleOnly) {
    fs::create_directories(data());
    std::ofstream(data() / "logs") << "not a folder";
    auto o = start_and_stop();
    EXPECT_EQ(o.code, 0) << o.err;
    const auto lines = lines_of(o.out);
    // Makes sure index 1 exists. The warning comes directly after the version line and so ahead of
    // the identity.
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
        // Clears the log of the previous case, so the search for escape codes in the file covers
        // this start. The identity stays and is loaded again.
        fs::remove_all(data() / "logs");
        auto o = start_and_stop({}, c.env);
        ASSERT_EQ(o.code, 0) << c.name;
        // Compares "was it found" with "should it be there", so one line checks both cases. The
        // sequence sets green before the level and resets it straight after, leaving the text
        // uncoloured.
        EXPECT_EQ(o.out.find(" \x1b[32m INFO\x1b[0m hv_launcher: hv-launcher 0.1.0") != std::string::npos, c.colour)
            << c.name << ": " << o.out;
        EXPECT_EQ(o.out.find('\x1b') != std::string::npos, c.colour) << c.name;
        EXPECT_EQ(slurp(log_file()).find('\x1b'), std::string::npos) << c.name;
    }
}

TEST_F(Launcher, TheNextStartLoadsTheSameIdentity) {
    auto first = start_and_stop();
    ASSERT_EQ(first.code, 0) << first.err;
    const auto id = *read_file(data() / "state" / "kiosk-id", std::size_t{1} << 30);
    const auto key = *read_file(data() / "state" / "device-key", std::size_t{1} << 30);
    // The length of an ID such as KSK-0123ABCD, which also means that the file holds no newline
    // after it.
    EXPECT_EQ(id.size(), 12u);
    auto second = start_and_stop();
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(*read_file(data() / "state" / "kiosk-id", std::size_t{1} << 30), id);
    // The sealed bytes are compared, not the unsealed key, so a start that replaced the file with
    // a newly made key would be noticed.
    EXPECT_EQ(*read_file(data() / "state" / "device-key", std::size_t{1} << 30), key);
    EXPECT_EQ(after_log_time(lines_of(first.out)[1]), after_log_time(lines_of(second.out)[1]));
}

TEST_F(Launcher, DamagedIdentityFilesEndStartUpWithExitOneAndTheirText) {
    const std::string id_path = (data() / "state" / "kiosk-id").string();
    const std::string key_path = (data() / "state" / "device-key").string();
    // Seals with whichever key file is named, so a case can produce a device key that this
    // account's key file does not open.
    auto sealed = [](const fs::path& key_file, const Bytes& plain) {
        return *protect::ProtectedStorage({key_file}).protect_bytes(plain);
    };
    // Usable as a P-256 private key. The case with 32 zero bytes is not, since zero is outside the
    // range of private keys, though it unseals without error.
    const Bytes valid(32, 0x11);
    // No device_key means that no such file is written: in those cases the ID is refused first.
    // The err field is the whole of standard error, including the causes, not a fragment.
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
        // Taken just before the start. For the cases without a key it records that there is none,
        // so the comparison at the end also shows that a refused ID does not lead to a new key
        // being made.
        const auto key_before = read_file_if_present(key_path, std::size_t{1} << 30);

        auto o = run({"--data-dir", data().string()}, env());
        EXPECT_EQ(o.code, 1) << c.name;
        // Compared in full, so any further output on standard error fails the case too.
        EXPECT_EQ(o.err, c.err) << c.name;
        EXPECT_EQ(o.out.find("이 기기의 신원"), std::string::npos) << c.name;
        // The damaged file must survive unchanged, because the message asks the user to look at
        // it. The next check says the same for the key.
        EXPECT_EQ(*read_file(id_path, std::size_t{1} << 30), c.kiosk_id) << c.name;
        EXPECT_EQ(read_file_if_present(key_path, std::size_t{1} << 30), key_before) << c.name;
    }
}

TEST_F(Launcher, WithoutTheAppItIsApprovedAtTheRealServerAndReportsThere) {
    constexpr std::string_view password = "program-test-password";
    fs::create_directories(dir_ / "server");
    // The server gets a folder of its own and tells the test its port, which then goes into the
    // address that the launcher is given.
    hv::testing::ServerProgram server(HV_SERVER_BIN, dir_ / "server", password);
    const std::string address = "ws://127.0.0.1:" + std::to_string(server.port());
    Program p(launcher_exe, {"--data-dir", data().string(), "--no-app", "--server", address}, env());

    // The banner's code is the one the operator sees on the waiting kiosk.
    const auto waiting_kiosk = hv::testing::read_waiting(p, data());
    // These are references into waiting_kiosk, which has to stay alive and unchanged for the rest
    // of the test.
    const std::string& shown = waiting_kiosk.shown;
    const std::string& code = waiting_kiosk.code;
    EXPECT_NE(shown.find("  승인을 기다리는 중입니다.\n"), std::string::npos) << shown;
    const std::string& kiosk = waiting_kiosk.kiosk;
    EXPECT_NE(shown.find("    키오스크 ID   " + kiosk + "\n"), std::string::npos) << shown;

    hv::testing::OperatorClient op(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    op.log_in(std::string(password));
    auto waiting = hv::testing::fleet_of(op);
    ASSERT_EQ(waiting.pending.size(), 1u);
    EXPECT_EQ(waiting.pending[0].kiosk_id.str(), kiosk);
    EXPECT_EQ(waiting.pending[0].fingerprint.str(), code);
    // The marker file must not be there while the kiosk waits; after the approval the test looks
    // for it again and expects it.
    EXPECT_FALSE(fs::exists(data() / "state" / "approved"));

    // Approves with the ID and code read from the launcher's own banner, as an operator comparing
    // the two would.
    ASSERT_TRUE(hv::testing::approve(op, waiting_kiosk));
    const std::string after = p.read_until("승인됐습니다.");
    EXPECT_NE(after.find("\n  승인됐습니다. 서버에 상태를 보내기 시작합니다.\n"), std::string::npos) << after;

    // The first report comes half a second after the welcome; the limit only guards a hang.
    std::optional<proto::DeviceView> device;
    // At most 2000 rounds with 10 ms between them, about 20 s plus the time of the requests. A
    // device can be in the list before its first report, so the loop waits for both.
    for (int i = 0; i < 2000 && !(device && device->report); ++i) {
        auto now = hv::testing::fleet_of(op);
        if (!now.devices.empty()) device = now.devices.front();
        if (!(device && device->report)) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(device && device->report);
    EXPECT_EQ(device->kiosk_id.str(), kiosk);
    EXPECT_TRUE(fs::exists(data() / "state" / "approved"));
    const auto& report = *device->report->value;
    EXPECT_EQ(report.launcher_version, "0.1.0");
    EXPECT_FALSE(report.host.hostname.empty());
    EXPECT_GT(report.metrics.mem_total_mb, 0u);
    ASSERT_TRUE(report.server.has_value());
    EXPECT_EQ(report.server->server, address);

    // Commands relayed by the server: the launcher's own log, and a restart it has no app for.
    auto fetched = op.request(proto::OperatorRequest(proto::OperatorRequestCommand{
        device->kiosk_id, proto::DeviceCommandFetchLog{1000, proto::LogSource::Launcher, std::nullopt, "신원"}}));
    // Null when the server answered with an error, so it is checked before the result inside is
    // read.
    auto* fetched_ok = hv::testing::ok(fetched);
    ASSERT_NE(fetched_ok, nullptr) << json::encode(fetched);
    const auto& output = std::get<proto::OperatorResponseCommandDone>(*fetched_ok).output;
    ASSERT_TRUE(output.has_value());
    // The log holds many lines by now; getting a single one back shows that the search word was
    // applied before the text was sent.
    EXPECT_EQ(lines_of(*output).size(), 1u) << *output;
    EXPECT_NE(output->find(" INFO hv_launcher: 이 기기의 신원 kiosk=" + kiosk + " code=" + code), std::string::npos)
        << *output;
    auto restart = op.request(
        proto::OperatorRequest(proto::OperatorRequestCommand{device->kiosk_id, proto::DeviceCommandRestartApp{}}));
    // With --no-app the launcher has nothing to restart, and its reason has to reach the operator
    // in the message rather than be lost at the server.
    auto refused = hv::testing::err(restart);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message, "기기가 명령을 해내지 못했습니다: 이 런처는 키오스크 앱을 관리하지 않게 설정돼 있다");

    p.signal(SIGTERM);
    auto o = p.wait();
    EXPECT_EQ(o.code, 0) << o.err;
    // Searched in the raw output, because startup_lines_of() would drop these lines of the link.
    EXPECT_NE(o.out.find("INFO hv_launcher::link: 운영자의 명령을 받았다 id="), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("command=restart_app outcome=failed"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("INFO hv_launcher::link: 서버에 접속했다 url=" + address + "/v1/device"), std::string::npos)
        << o.out;
}

TEST_F(Launcher, TheAppShowsTheWaitAndTheApprovalAndEndsWithAKilledLauncher) {
    constexpr std::string_view password = "program-test-password";
    fs::create_directories(dir_ / "server");
    hv::testing::ServerProgram server(HV_SERVER_BIN, dir_ / "server", password);
    const std::string address = "ws://127.0.0.1:" + std::to_string(server.port());
    const fs::path lines = dir_ / "app-lines.txt";
    const fs::path env_file = dir_ / "app-env.txt";
    Program p(launcher_exe, {"--data-dir", data().string(), "--app", HV_FAKE_KIOSK_BIN, "--server", address},
              env({{"HV_PIPE_DIR", (dir_ / "pipes").string()},
                   {"HV_FAKE_KIOSK", "print app-says-hi env " + env_file.string() + " lines " + lines.string()}}));
    const auto waiting_kiosk = hv::testing::read_waiting(p, data());
    const std::string& code = waiting_kiosk.code;
    const std::string& kiosk = waiting_kiosk.kiosk;

    // The limits only guard against a hang.
    auto wait_for_text = [](const fs::path& file, const std::string& text) {
        // Up to 4000 waits of 5 ms, about 20 s. On running out it returns the text as it stands,
        // so a caller has to check for what it wanted.
        for (int i = 0; i < 4000 && slurp(file).find(text) == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
        return slurp(file);
    };
    // Compared as exact text, so the order of the JSON fields counts too.
    const std::string waiting = R"({"kind":"show","screen":{"screen":"waiting_for_approval","kiosk_id":")" + kiosk +
                                R"(","code":")" + code + R"("}})";
    auto seen = wait_for_text(lines, waiting);
    // The app is shown what the launcher does when it says hello: connecting, or already the
    // wait when the server answered first.
    const std::string connecting = R"({"kind":"show","screen":{"screen":"connecting","kiosk_id":")" + kiosk + R"("}})";
    EXPECT_TRUE(lines_of(seen).at(0) == connecting || lines_of(seen).at(0) == waiting) << seen;
    EXPECT_NE(seen.find(waiting), std::string::npos) << seen;

    hv::testing::OperatorClient op(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    op.log_in(std::string(password));
    ASSERT_TRUE(hv::testing::approve(op, waiting_kiosk));
    const std::string ready = R"({"kind":"show","screen":{"screen":"ready","kiosk_id":")" + kiosk + R"("}})";
    seen = wait_for_text(lines, ready);
    // The last line, not just one among the others: after the approval the app must not be sent
    // back to a waiting screen.
    EXPECT_EQ(lines_of(seen).back(), ready) << seen;

    // A media command relayed to the application, under the connection's first id.
    auto played = op.request(proto::OperatorRequest(proto::OperatorRequestCommand{
        *proto::kiosk_id_new(kiosk), proto::DeviceCommandMedia{proto::MediaCommandPlayMusic{"calm", std::nullopt}}}));
    auto* played_ok = hv::testing::ok(played);
    ASSERT_NE(played_ok, nullptr);
    EXPECT_EQ(std::get<proto::OperatorResponseCommandDone>(*played_ok).output,
              R"(fake did {"do":"play_music","style":"calm"})");
    EXPECT_NE(slurp(lines).find(R"({"kind":"media","id":1,"media":{"do":"play_music","style":"calm"}})"),
              std::string::npos);

    const std::string app_env = slurp(env_file);
    // The newline on each side makes the search match a whole entry, not the beginning of a longer
    // value.
    EXPECT_NE(app_env.find("\nHV_LAUNCHER_PIPE=\\\\.\\pipe\\halvora-kiosk-" + kiosk + "\n"), std::string::npos)
        << app_env;
    EXPECT_NE(app_env.find("\nHV_APP_DATA_DIR=" + (data() / "app").string() + "\n"), std::string::npos) << app_env;
    const fs::path app_log = data() / "logs" / "app.log";
    const std::string log_text = wait_for_text(app_log, "err app-says-hi");
    const std::string launch = "  INFO launcher: 앱을 띄웠다 app=" + std::string(HV_FAKE_KIOSK_BIN) + " pid=";
    const auto at = log_text.find(launch);
    ASSERT_NE(at, std::string::npos) << log_text;
    EXPECT_NE(log_text.find("\napp-says-hi\n"), std::string::npos) << log_text;
    // stoi stops at the first character that is no digit, so the rest of the log after the process
    // ID does no harm.
    const pid_t app_pid = std::stoi(log_text.substr(at + launch.size()));

    // Killed without a word, the launcher takes the application with it.
    p.signal(SIGKILL);
    p.wait();
    bool gone = false;
    for (int i = 0; i < 4000 && !gone; ++i) {
        // A process that has ended but not yet been reaped by its new parent is still listed under
        // /proc, with state Z after the name in brackets. That counts as gone; without it the loop
        // could wait on a dead process.
        gone = !fs::exists("/proc/" + std::to_string(app_pid)) ||
               slurp("/proc/" + std::to_string(app_pid) + "/stat").find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone) << app_pid;
}

TEST_F(Launcher, ACrashLoopingAppShowsInTheFleetAndAnOperatorsRestartLaunchesItAgain) {
    constexpr std::string_view password = "program-test-password";
    fs::create_directories(dir_ / "server");
    hv::testing::ServerProgram server(HV_SERVER_BIN, dir_ / "server", password);
    const std::string address = "ws://127.0.0.1:" + std::to_string(server.port());
    // The app exits with 1 as soon as it is launched, and the report period of 100 ms lets the
    // fleet show each change soon after it happens.
    Program p(launcher_exe, {"--data-dir", data().string(), "--app", HV_FAKE_KIOSK_BIN, "--server", address},
              env({{"HV_PIPE_DIR", (dir_ / "pipes").string()},
                   {"HV_FAKE_KIOSK", "exit 1"},
                   {"HV_LAUNCHER_REPORT_PERIOD_MS", "100"}}));
    const auto waiting_kiosk = hv::testing::read_waiting(p, data());
    const std::string& kiosk = waiting_kiosk.kiosk;

    hv::testing::OperatorClient op(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    op.log_in(std::string(password));
    ASSERT_TRUE(hv::testing::approve(op, waiting_kiosk));
    // The app as the fleet last heard of it; the limits only guard against a hang.
    auto app_when = [&op](auto wanted) {
        // Keeps the latest report seen. If the limit of 3000 rounds runs out, that report is
        // returned although it does not match, or nothing if none came, so the checks after each
        // call are needed.
        std::optional<proto::AppReport> app;
        for (int i = 0; i < 3000; ++i) {
            const auto fleet = hv::testing::fleet_of(op);
            if (!fleet.devices.empty() && fleet.devices[0].report) app = fleet.devices[0].report->value->app;
            if (app && wanted(*app)) return app;
            std::this_thread::sleep_for(10ms);
        }
        return app;
    };
    // Five ends a second apart, then no more launches.
    auto looping = app_when([](const proto::AppReport& a) { return a.state == proto::AppState::CrashLooping; });
    ASSERT_TRUE(looping.has_value());
    // The whole report is compared: looping, no value in the middle field, and five restarts
    // counted.
    EXPECT_EQ(*looping, (proto::AppReport{proto::AppState::CrashLooping, std::nullopt, 5}));
    const fs::path app_log = data() / "logs" / "app.log";
    // Counts launches from app.log, independently of the number the launcher reports to the
    // server.
    auto launches = [&app_log] {
        const std::string text = slurp(app_log);
        std::size_t n = 0;
        // Each search begins one past the last hit, so the same line is not counted twice.
        for (auto at = text.find("INFO launcher: 앱을 띄웠다"); at != std::string::npos;
             at = text.find("INFO launcher: 앱을 띄웠다", at + 1))
            ++n;
        return n;
    };
    // Exactly five: once the state is CrashLooping, the launcher does not start the app again by
    // itself.
    EXPECT_EQ(launches(), 5u);

    auto restart = op.request(proto::OperatorRequest(
        proto::OperatorRequestCommand{*proto::kiosk_id_new(kiosk), proto::DeviceCommandRestartApp{}}));
    EXPECT_TRUE(hv::testing::ok(restart)) << json::encode(restart);
    // At least six, not exactly: the app fails again after the operator's restart, so more
    // launches may follow before the fleet is next read.
    auto again = app_when([](const proto::AppReport& a) { return a.restarts_24h >= 6; });
    ASSERT_TRUE(again.has_value());
    EXPECT_GE(again->restarts_24h, 6u);
    EXPECT_GE(launches(), 6u);
    // The launcher must still stop cleanly with an app that keeps failing.
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().code, 0);
}

}  // namespace
}  // namespace hv::launcher::testing
