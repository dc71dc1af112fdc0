// hv-kiosk's command line and its start-up refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hv/atomic_file.hpp"
#include "hv/protect.hpp"
#include "hv/testing/temp_dir.hpp"
#include "running_kiosk.hpp"

namespace hv::kiosk::window_testing {
namespace {

// No X server to reach: a program that tried to open its windows would fail otherwise.
const hv::testing::Env no_display{
    {"DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}, {"ASAN_OPTIONS", "new_delete_type_mismatch=0:detect_leaks=0"}};

// A wrong option, a stray argument and an unreadable variable are refused alike with code 2, and
// none of them gets as far as needing a display.
TEST(Program, AnUnknownOptionEndsWithTwoAndNoWindow) {
    auto out = hv::testing::run(HV_KIOSK_BIN, {"--bogus"}, no_display);
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("--bogus"), std::string::npos) << out.err;
    auto extra = hv::testing::run(HV_KIOSK_BIN, {"stray"}, no_display);
    EXPECT_EQ(extra.code, 2);
    // The shared environment is const, so the bad variable goes into a copy and the other tests
    // never see it.
    hv::testing::Env bad_variable = no_display;
    bad_variable.emplace_back("HV_KIOSK_WINDOWED", "maybe");
    auto unreadable = hv::testing::run(HV_KIOSK_BIN, {}, bad_variable);
    EXPECT_EQ(unreadable.code, 2);
    EXPECT_EQ(unreadable.out, "");
}

TEST(Program, HelpNamesTheWindowedOptionAndItsVariable) {
    auto help = hv::testing::run(HV_KIOSK_BIN, {"--help"}, no_display);
    EXPECT_EQ(help.code, 0);
    // The Korean text is the description of --windowed, matched word for word, so rewording the
    // help means changing it here too.
    for (const char* part : {"--windowed", "HV_KIOSK_WINDOWED", "전체 화면 대신 보통 창으로 띄운다", "save-ai-keys"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    auto version = hv::testing::run(HV_KIOSK_BIN, {"--version"}, no_display);
    EXPECT_EQ(version.code, 0);
    // The whole output is compared, so a new version number has to be entered here as well.
    EXPECT_EQ(version.out, "0.1.0\n");
}

// save-ai-keys over folders of the test's own: the data folder and the account's protection.
struct SaveKeys {
    // Must stay the first member: the paths below are built from it in declaration order.
    hv::testing::TempDir dir;
    std::filesystem::path data = dir / "data" / "app";
    std::filesystem::path keys = data / "ai-keys";
    std::filesystem::path xdg = dir / "xdg";

    // Builds the environment in layers: no display, the four keys empty, the two folders, then the
    // caller's variables, which win over everything before them. `home` is a parameter of its own
    // because the protection key lives under it, so passing another folder plays another account.
    hv::testing::Env env(std::initializer_list<std::pair<std::string, std::string>> vars,
                         const std::filesystem::path& home) const {
        hv::testing::Env e = no_display;
        // An empty variable counts as no key, so a test sets only the keys it is about and the
        // others hold none.
        for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "KAKAO_REST_API_KEY", "KAKAO_JS_API_KEY"})
            e.emplace_back(name, "");
        e.emplace_back("HV_APP_DATA_DIR", data.string());
        e.emplace_back("XDG_DATA_HOME", home.string());
        for (const auto& [k, v] : vars) {
            // The earlier entry is removed before the new one is added, leaving one entry per
            // name. With {"OPENAI_API_KEY", "   "} the empty entry goes and the three spaces take
            // its place, so nothing depends on which of two duplicates would win.
            std::erase_if(e, [&](const auto& x) { return x.first == k; });
            e.emplace_back(k, v);
        }
        return e;
    }
    hv::testing::Program::Outcome save(std::initializer_list<std::pair<std::string, std::string>> vars) const {
        return hv::testing::run(HV_KIOSK_BIN, {"save-ai-keys"}, env(vars, xdg));
    }
    // The file as this account's protection opens it.
    std::string stored() const {
        // A failure comes back as text rather than ending the test, so the caller's comparison
        // fails and prints the reason.
        auto bytes = hv::read_file(keys, hv::state_file_limit);
        if (!bytes) return "오류: " + bytes.error().text();
        // This has to be the path the program itself uses below XDG_DATA_HOME; with a different
        // key file the saved bytes could not be opened.
        hv::protect::ProtectedStorage mine({xdg / "halvora" / "kiosk" / "protect.key"});
        auto plain = mine.unprotect_bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
        if (!plain) return "오류: " + plain.error().text();
        return std::string(plain->begin(), plain->end());
    }
};

// Knows only the key values these tests check for, "sk-x" and "js-key". A test that saves another
// value has to add it here, or its check passes without looking for anything. The one-letter key
// "o" used below cannot be searched for, since ordinary text contains it.
bool shows_a_key(const std::string& text) {
    return text.find("sk-x") != std::string::npos || text.find("js-key") != std::string::npos;
}

TEST(Program, SaveAiKeysWithoutAnyKeyEndsWithTwo) {
    SaveKeys k;
    // Three spaces are not empty, but nothing remains after trimming, so this counts as no key at
    // all.
    auto out = k.save({{"OPENAI_API_KEY", "   "}});
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err,
              "보관할 AI 서비스 키가 없다. 환경 변수 ANTHROPIC_API_KEY, OPENAI_API_KEY, KAKAO_REST_API_KEY, "
              "KAKAO_JS_API_KEY 가운데 하나 이상에 키를 넣고 다시 실행한다\n");
    // The refusal comes before anything is written.
    EXPECT_FALSE(std::filesystem::exists(k.keys));
}

TEST(Program, SaveAiKeysStoresTrimmedKeysAndKeepsTheOthersLater) {
    SaveKeys k;
    auto first = k.save({{"ANTHROPIC_API_KEY", "  sk-x\n"}});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "AI 서비스 키를 보관했다: anthropic\n파일: " + k.keys.string() + "\n");
    EXPECT_EQ(first.err, "");
    // All four names are written in a fixed order, with null for a key not given; the leading
    // spaces and the newline around sk-x are gone.
    EXPECT_EQ(k.stored(), R"({"anthropic":"sk-x","openai":null,"kakao_rest":null,"kakao_js":null})");

    // ANTHROPIC_API_KEY is empty in this run, yet its stored key survives: an empty variable
    // leaves the saved value alone instead of clearing it. The message names just the key given
    // this time.
    auto second = k.save({{"KAKAO_JS_API_KEY", "js-key"}});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, "AI 서비스 키를 보관했다: kakao_js\n파일: " + k.keys.string() + "\n");
    EXPECT_EQ(k.stored(), R"({"anthropic":"sk-x","openai":null,"kakao_rest":null,"kakao_js":"js-key"})");
    for (const auto& o : {first.out, first.err, second.out, second.err}) EXPECT_FALSE(shows_a_key(o)) << o;
    EXPECT_FALSE(shows_a_key(hv::read_file(k.keys, hv::state_file_limit).value_or("")));
}

TEST(Program, SaveAiKeysUnderAnotherAccountWarnsOnceAndKeepsNothingOfTheOldFile) {
    SaveKeys k;
    // Seals the file under the first home. The next run shares the data folder but has a different
    // home, so it finds the file and cannot open it.
    ASSERT_EQ(k.save({{"ANTHROPIC_API_KEY", "sk-x"}}).code, 0);
    const auto other = k.dir / "other-xdg";
    auto out = hv::testing::run(HV_KIOSK_BIN, {"save-ai-keys"}, k.env({{"OPENAI_API_KEY", "o"}}, other));
    EXPECT_EQ(out.code, 0) << out.err;
    std::vector<std::string> lines;
    // Splits the output at newlines without a trailing empty entry: "a\nb\n" gives "a" and "b". A
    // last line with no newline is taken whole and empties `rest`, which ends the loop.
    for (std::string_view rest = out.err; !rest.empty();) {
        const auto nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    // Must stop the test on a mismatch, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << out.err;
    EXPECT_NE(
        lines[0].find(" WARN hv_kiosk::ai::keys: AI 서비스 키를 읽지 못했다 error=\"Windows 보호 저장이 실패했다: "),
        std::string::npos)
        << lines[0];
    EXPECT_FALSE(shows_a_key(out.err));
    // Sealed for the other account now, with the old key gone.
    hv::protect::ProtectedStorage theirs({other / "halvora" / "kiosk" / "protect.key"});
    auto bytes = hv::read_file(k.keys, hv::state_file_limit);
    ASSERT_TRUE(bytes);
    auto plain = theirs.unprotect_bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    ASSERT_TRUE(plain) << plain.error().text();
    // The old anthropic key could not be read, so it is null here rather than carried over as in
    // the test above.
    EXPECT_EQ(std::string(plain->begin(), plain->end()),
              R"({"anthropic":null,"openai":"o","kakao_rest":null,"kakao_js":null})");
}

TEST(Program, SaveAiKeysUnderAFileEndsWithOne) {
    SaveKeys k;
    // A plain file stands where a parent folder is needed. Creating a folder below it fails even
    // for root, which a folder without write permission would not ensure.
    std::filesystem::create_directories(k.dir / "data");
    { std::ofstream(k.dir / "data" / "file") << "x"; }
    const auto data = k.dir / "data" / "file" / "app";
    auto out = hv::testing::run(HV_KIOSK_BIN, {"save-ai-keys"},
                                k.env({{"ANTHROPIC_API_KEY", "sk-x"}, {"HV_APP_DATA_DIR", data.string()}}, k.xdg));
    // Code 1 marks work that failed, while 2 marks a call that gave nothing usable.
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.out, "");
    // Just the start is compared, since the reason after the colon comes from the system.
    EXPECT_TRUE(out.err.starts_with("오류: " + data.string() + " 폴더를 만들지 못했다: ")) << out.err;
    EXPECT_FALSE(shows_a_key(out.err));
}

TEST(Program, TheKeysReadAtStartAreWhatAiStatusAndTheMapKeyTell) {
    SaveKeys k;
    // The keys have to be saved before the kiosk starts, as it reads them at start, and both runs
    // need the same two folders.
    ASSERT_EQ(k.save({{"ANTHROPIC_API_KEY", "sk-x"}}).code, 0);
    RunningKiosk kiosk(HV_KIOSK_BIN, {"--windowed"}, std::filesystem::path(HV_SHOTS_DIR) / "hv-kiosk-keys.log",
                       {{"HV_APP_DATA_DIR", k.data.string()}, {"XDG_DATA_HOME", k.xdg.string()}});
    auto main = kiosk.page("main.html");
    ASSERT_TRUE(main) << main.error().text();
    ASSERT_TRUE((*main)->wait_until("window.hvKiosk !== undefined", start_limit)) << kiosk.log();
    // Turns either outcome of the page's promise into text: a result as JSON, so null reads
    // "null", and a rejection as "error " with its message. A failed command thus shows up in the
    // comparison.
    const auto call = [&](const char* name) {
        auto v = (*main)->evaluate_text(std::string("hvKiosk.invoke('") + name +
                                        "').then(v => JSON.stringify(v), e => 'error ' + e.message)");
        return v ? *v : "오류: " + v.error().text();
    };
    // The two kakao keys are absent as well but are not listed as missing; the lack of openai is
    // enough for ready to be false.
    EXPECT_EQ(call("ai_status"), R"({"missing":["openai"],"ready":false})");
    EXPECT_EQ(call("kakao_map_key"), "null");
    const std::string log = kiosk.log();
    EXPECT_NE(log.find(" INFO hv_kiosk: AI 서비스 키를 읽었다 keys=anthropic"), std::string::npos) << log;
    EXPECT_EQ(log.find("AI 서비스 키를 읽지 못했다"), std::string::npos) << log;
    EXPECT_FALSE(shows_a_key(log));
}

bool listens(unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TEST(Program, ADebuggingPortOffLoopbackIsClearedWithAWarning) {
    const unsigned short port = hv::testing::free_port();
    RunningKiosk k(HV_KIOSK_BIN, {"--windowed"}, std::filesystem::path(HV_SHOTS_DIR) / "hv-kiosk-open-devtools.log",
                   {{"QTWEBENGINE_REMOTE_DEBUGGING", fmt::format("0.0.0.0:{}", port)}});
    auto log = k.wait_log("창을 열었다");
    ASSERT_TRUE(log) << k.log();
    EXPECT_NE(log->find(fmt::format(" WARN hv_kiosk: 원격 디버깅은 루프백 주소에서만 연다. 끈다 "
                                    "variable=QTWEBENGINE_REMOTE_DEBUGGING value=0.0.0.0:{}",
                                    port)),
              std::string::npos)
        << *log;
    // The windows are open and their pages loading: a listener would be up by now.
    ASSERT_TRUE(k.wait_log("창을 열었다"));
    // An absence cannot be waited for, so a fixed pause gives a listener time to appear before the
    // checks.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(listens(port));
    EXPECT_EQ(log->find("DevTools listening"), std::string::npos);
    // The log is fetched again, so a line written during the pause counts too.
    EXPECT_EQ(k.log().find("DevTools listening"), std::string::npos);
}

const std::string sandbox_refusal =
    " ERROR hv_kiosk: root 로 띄우면 웹 화면이 샌드박스 안에서 뜨지 못한다. QTWEBENGINE_DISABLE_SANDBOX=1 을 주고 "
    "띄우거나 다른 계정으로 띄워야 한다";

// The web view cannot start as root in its sandbox: the program says so at once, before any
// window, rather than leaving a blank screen or a line of the web view's own.
TEST(Program, AsRootWithoutTheSandboxSwitchItEndsAtOnceNamingTheVariable) {
    // Under any other account the refusal never happens, so the test is skipped rather than
    // passed.
    if (::geteuid() != 0) GTEST_SKIP() << "only root is refused";
    auto out = hv::testing::run(HV_KIOSK_BIN, {"--windowed"}, no_display);
    EXPECT_EQ(out.code, 1) << out.out << out.err;
    // The refusal is looked for on standard output, unlike the save-ai-keys warning, which arrives
    // on standard error. The added newline pins the end of the message.
    EXPECT_NE(out.out.find(sandbox_refusal + "\n"), std::string::npos) << out.out << out.err;
}

// hv-kiosk under hv-launcher as root, as the README starts it, without the sandbox switch: the
// launcher gives up after five quick ends and its log names the variable, quoting the app.
TEST(Program, UnderTheLauncherAsRootTheLaunchersLogQuotesTheRefusal) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root is refused";
    hv::testing::TempDir dir;
    hv::testing::Env env;
    // Leaving the sandbox switch in would let the kiosk start, and the refusal under test would
    // never come.
    for (auto& e : kiosk_env(hv::testing::free_port()))
        if (e.first != "HV_LAUNCHER_PIPE" && e.first != "QTWEBENGINE_DISABLE_SANDBOX") env.push_back(e);
    // NO_COLOR keeps colour codes out of the log, which would otherwise break up the literal texts
    // searched for below.
    env.insert(env.end(), {{"XDG_DATA_HOME", (dir / "xdg").string()},
                           {"HV_KIOSK_ROOT", (dir / "root").string()},
                           {"HV_PIPE_DIR", (dir / "pipes").string()},
                           {"NO_COLOR", "1"}});
    hv::testing::Program launcher(HV_LAUNCHER_BIN,
                                  {"--data-dir", (dir / "data").string(), "--app", HV_KIOSK_BIN, "--server",
                                   "ws://127.0.0.1:" + std::to_string(hv::testing::free_port())},
                                  env);
    const std::string shown = launcher.read_until("ERROR hv_launcher::supervisor: 앱이 5분 안에 5번 끝났다.");
    // Takes the last supervisor error, so earlier ones cannot satisfy the checks on the quoted
    // line.
    const std::string line = shown.substr(shown.rfind("ERROR hv_launcher::supervisor: "));
    EXPECT_NE(line.find(" app_log=" + (dir / "data" / "logs" / "app.log").string() + " last_line="), std::string::npos)
        << line;
    EXPECT_NE(line.find("QTWEBENGINE_DISABLE_SANDBOX=1"), std::string::npos) << line;
    // Giving up on the app does not end the launcher: it still runs here and must answer SIGTERM
    // with a normal exit.
    launcher.signal(SIGTERM);
    EXPECT_EQ(launcher.wait().code, 0);
}

}  // namespace
}  // namespace hv::kiosk::window_testing
