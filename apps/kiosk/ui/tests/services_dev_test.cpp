// The real hv-kiosk against hv-services-dev, set up as its printed lines say: the device check
// granted by Enter on the stand-in's terminal, then the home with its weather, greeting, figures
// and news, the device tab switching a device and running a routine, a nearby search, and an
// assistant question that changes a device. What the stand-in did shows in its own output.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hv/testing/program.hpp"
#include "hv/testing/temp_dir.hpp"
#include "running_kiosk.hpp"

namespace hv::kiosk::window_testing {
namespace {

const std::filesystem::path shots = HV_SHOTS_DIR;

// The NAME=VALUE words of every "export " line in `out`.
hv::testing::Env exported(std::string_view out) {
    // Pairs keep the printed order, which the first test compares. After the prefix is cut, "A=1
    // B=x=y" gives (A, 1) and (B, x=y): words split at spaces, and each word at its first '='
    // only. Quotes are not interpreted, so a value must hold no space.
    hv::testing::Env env;
    // The first match may stand anywhere, so text that begins with "export " is found too; later
    // ones must follow a newline. From then on `at` is on that newline, which is why the end of
    // the line is sought from at + 1.
    for (std::size_t at = out.find("export "); at != std::string_view::npos; at = out.find("\nexport ", at + 1)) {
        std::string_view line = out.substr(at, out.find('\n', at + 1) - at);
        line.remove_prefix(line.find("export ") + 7);
        while (!line.empty()) {
            const std::string_view word = line.substr(0, line.find(' '));
            // The last word has no space after it, so the cut is capped at what is left. An empty
            // word between two spaces still removes one character, so the loop always advances.
            line.remove_prefix(std::min(word.size() + 1, line.size()));
            if (const auto eq = word.find('='); eq != std::string_view::npos)
                env.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
        }
    }
    return env;
}

struct ServicesDev : ::testing::Test {
    static inline hv::testing::Program* services = nullptr;
    static inline hv::testing::TempDir* dir = nullptr;
    static inline RunningKiosk* kiosk = nullptr;
    static inline std::string out;

    static void SetUpTestSuite() {
        services = new hv::testing::Program(HV_SERVICES_DEV_BIN, {"--port", "0", "--grant-after", "3600"});
        auto started = services->read_until("기기 인증은 첫 요청부터", 0, std::chrono::seconds(30));
        if (!started) FAIL() << "hv-services-dev 가 뜨지 않았다";
        // The addresses come from these printed lines, so nothing here needs to know a port
        // beforehand.
        out = std::move(*started);
        dir = new hv::testing::TempDir;
        hv::testing::Env env = exported(out);
        // Both the key-storing run and the kiosk get these folders; with different ones the kiosk
        // would not find the stored keys.
        env.emplace_back("HV_APP_DATA_DIR", (*dir / "app").string());
        env.emplace_back("XDG_DATA_HOME", (*dir / "xdg").string());
        if (auto saved = save_ai_keys(HV_KIOSK_BIN, env); !saved) FAIL() << saved.error().text();
        kiosk = new RunningKiosk(HV_KIOSK_PROBE_BIN, {"--windowed"}, shots / "hv-kiosk-services-dev.log", env);
    }
    static void TearDownTestSuite() {
        // The kiosk goes first, since it uses both the folder and the services.
        delete kiosk;
        delete dir;
        delete services;
        kiosk = nullptr;
        dir = nullptr;
        services = nullptr;
    }

    // Throws where there is no Status to return, which GoogleTest reports as a failure of the
    // running test. The connection is opened on the first call and reused after that.
    DevTools& page() {
        auto p = kiosk->page("main.html");
        if (!p) throw std::runtime_error(p.error().text());
        return **p;
    }
    // An error comes back as text, so a comparison that fails prints the reason.
    std::string text(const std::string& expression) {
        auto v = page().evaluate_text(expression);
        return v ? *v : "오류: " + v.error().text();
    }
    // The launcher's "ready" makes the kiosk ask for its device check; the stand-in holds it
    // pending, the screen shows the code it names, and Enter on its terminal grants it.
    Status granted() {
        // One flag for all tests: whichever runs first does the check, so a single test can also
        // run alone. It is set only at the end, so a failed attempt is tried again by the next
        // test.
        static bool done = false;
        if (done) return {};
        DevTools& main = page();
        HV_TRY(main.wait_until("window.hvKiosk !== undefined && window.hvHome !== undefined", start_limit));
        HV_TRY(main.evaluate(
            "hvKiosk.invoke('probe_set_screen', {screen: {screen: 'ready', kiosk_id: 'KSK-00000000'}}).then(() => 0)"));
        HV_TRY(said("로 인증을 청했다"));
        if (out.find("등록 코드 69196 로") == std::string::npos) return fail("등록 코드가 다르다:\n" + out);
        // The registering screen has to be seen before Enter is sent; once granted, the kiosk may
        // already have left it.
        HV_TRY(main.wait_until("document.getElementById('screen').dataset.screen === 'registering'",
                               std::chrono::seconds(30)));
        services->write_stdin("\n");
        if (!kiosk->wait_log("iot-api 기기 인증이 확인됐다")) return fail("인증되지 않았다:\n" + kiosk->log());
        done = true;
        return {};
    }
    // A press on `selector` once it is in view and the page has drawn two frames since: a list
    // that is still being laid out moves its buttons from under a press measured too early.
    Status press_settled(const std::string& selector) {
        // The promise resolves in the second nested frame callback, and press() measures the
        // element only after that.
        HV_TRY(page().evaluate("new Promise(done => { document.querySelector(" + js_string(selector) +
                               ").scrollIntoView({block: 'center'}); requestAnimationFrame(() => "
                               "requestAnimationFrame(() => done(true))); })"));
        return press(page(), selector);
    }
    // Back on the home, whatever tab an earlier test left open.
    void home() {
        // A test that stops at a failed ASSERT never reaches its own close press. The script's
        // click() needs no screen position, unlike press().
        page().evaluate(
            "for (const t of ['devices', 'nearby', 'assistant']) "
            "if (!document.getElementById(t).hidden) document.getElementById(t + '-close').click()");
    }
    // The stand-in's output once it holds `line` (within a minute), or a failure with the output.
    Status said(std::string_view line) {
        // Text that the output already holds satisfies the wait, so each test must wait for a line
        // that no earlier step caused.
        auto now = services->read_until(line, 0, std::chrono::seconds(60));
        if (!now) return fail("대역이 '" + std::string(line) + "' 를 말하지 않았다:\n" + out + "\n" + kiosk->log());
        out = std::move(*now);
        return {};
    }
};

TEST_F(ServicesDev, PrintsTheLinesToPasteForEveryServiceAndKey) {
    const hv::testing::Env env = exported(out);
    std::vector<std::string> names;
    for (const auto& [name, value] : env) {
        names.push_back(name);
        EXPECT_TRUE(value.starts_with("http://127.0.0.1:") || name.ends_with("_KEY")) << name << "=" << value;
    }
    // Compares the whole list, so an added, missing, repeated or reordered name fails.
    EXPECT_EQ(names, (std::vector<std::string>{"HV_IOT_API", "HV_AI_BASE", "HV_SPEECH_BASE", "HV_KAKAO_BASE",
                                               "HV_NEWS_BASE", "HV_MARKET_BASE", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                                               "KAKAO_REST_API_KEY", "KAKAO_JS_API_KEY"}));
}

TEST_F(ServicesDev, TheKioskIsGrantedOnEnterAndItsHomeShowsEveryFeed) {
    const Status granted_now = granted();
    ASSERT_TRUE(granted_now) << granted_now.error().text();
    home();
    DevTools& main = page();
    // The feeds arrive independently, so all four are awaited before any text is read.
    ASSERT_TRUE(
        main.wait_until("document.getElementById('home').dataset.weather === 'shown' && "
                        "document.getElementById('greeting').dataset.state === 'shown' && "
                        "document.getElementById('home').dataset.market === 'shown' && "
                        "Number(document.getElementById('home').dataset.news) > 0",
                        start_limit))
        << kiosk->log();
    EXPECT_EQ(text("document.getElementById('greeting-line1').textContent"), "맑고 선선한 하루예요");
    // Only the first two bytes are compared; whatever follows the number is ignored.
    EXPECT_EQ(text("document.getElementById('weather-temp').textContent").substr(0, 2), "21");
    EXPECT_EQ(text("String(document.querySelectorAll('#weather-forecast > *').length)"), "4");
    EXPECT_NE(text("document.getElementById('news').textContent").find("지하철 새 노선 다음 달 개통"),
              std::string::npos);
    EXPECT_NE(text("document.getElementById('market').textContent").find("2,654.32"), std::string::npos);
}

TEST_F(ServicesDev, TheDeviceTabSwitchesADeviceAndRunsARoutine) {
    const Status granted_now = granted();
    ASSERT_TRUE(granted_now) << granted_now.error().text();
    home();
    DevTools& main = page();
    ASSERT_TRUE(press(main, "#devices-open"));
    ASSERT_TRUE(
        main.wait_until("document.getElementById('devices').dataset.devices === 'shown' && "
                        "document.getElementById('devices').dataset.routines === 'shown'",
                        std::chrono::seconds(60)))
        << kiosk->log();
    EXPECT_EQ(text("[...document.querySelectorAll('#device-list .device-name')].map(e => e.textContent).join('|')"),
              "거실 조명|주방 조명|거실 에어컨|거실 블라인드|현관 도어락|안방 커튼|거실 온습도계");

    ASSERT_TRUE(press_settled("#device-list .device[data-id='L2'] .device-control"));
    {
        const Status heard = said("IoT: 주방 조명 을(를) 바꿨다: {\"switch\":\"ON\"}");
        ASSERT_TRUE(heard) << heard.error().text();
    }
    // The selector matches the first run button in the list, which has to belong to the routine
    // named below.
    ASSERT_TRUE(press_settled("#routine-list .routine-run"));
    {
        const Status heard = said("IoT: 루틴 '외출' 을(를) 실행했다");
        ASSERT_TRUE(heard) << heard.error().text();
    }
    ASSERT_TRUE(press(main, "#devices-close"));
}

TEST_F(ServicesDev, ANearbySearchListsPlaces) {
    const Status granted_now = granted();
    ASSERT_TRUE(granted_now) << granted_now.error().text();
    home();
    DevTools& main = page();
    ASSERT_TRUE(press(main, "#nearby-open"));
    // This press gives the field the focus; type_text() inserts into whatever element has it.
    ASSERT_TRUE(press(main, "#nearby-query"));
    ASSERT_TRUE(type_text(main, "카페"));
    ASSERT_TRUE(press(main, "#nearby-go"));
    ASSERT_TRUE(
        main.wait_until("document.getElementById('nearby').dataset.state === 'shown'", std::chrono::seconds(60)))
        << text("JSON.stringify(document.getElementById('nearby').dataset)") << " "
        << text("document.getElementById('nearby-results').innerHTML") << "\n"
        << kiosk->log();
    EXPECT_EQ(text("[...document.querySelectorAll('.place-name')].map(e => e.textContent).join('|')"),
              "카페 한빛점|카페 역삼역점|카페 선릉점");
    ASSERT_TRUE(press(main, "#nearby-close"));
}

TEST_F(ServicesDev, AnAssistantQuestionChangesTheDeviceItNames) {
    const Status granted_now = granted();
    ASSERT_TRUE(granted_now) << granted_now.error().text();
    home();
    DevTools& main = page();
    ASSERT_TRUE(press(main, "#assistant-open"));
    // An element that is not laid out has an all-zero box, and press() would then click at 0, 0.
    ASSERT_TRUE(main.wait_until("!document.getElementById('assistant').hidden", std::chrono::seconds(10)));
    ASSERT_TRUE(press(main, "#assistant-question"));
    ASSERT_TRUE(type_text(main, "주방 조명 꺼 줘"));
    ASSERT_TRUE(press(main, "#assistant-ask"));
    // No turn may exist yet just after the press, hence the null check. Leaving 'asking' can also
    // mean a failed turn, so the checks below decide whether it was answered.
    ASSERT_TRUE(
        main.wait_until("(() => { const t = document.querySelector('#assistant-turns .turn:last-child');"
                        " return t !== null && t.dataset.state !== 'asking'; })()",
                        std::chrono::seconds(60)))
        << kiosk->log();
    {
        // OFF tells this change apart from the ON that the device tab's test causes for the same
        // light.
        const Status heard = said("IoT: 주방 조명 을(를) 바꿨다: {\"switch\":\"OFF\"}");
        ASSERT_TRUE(heard) << heard.error().text();
    }
    EXPECT_EQ(text("document.querySelector('#assistant-turns .turn:last-child .turn-answer').textContent"),
              "말씀하신 대로 바꿨어요. 더 필요한 게 있으면 말씀해 주세요.");
}

}  // namespace
}  // namespace hv::kiosk::window_testing
