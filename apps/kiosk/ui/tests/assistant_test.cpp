// The assistant tab of the real hv-kiosk against stand-ins for the language model, the speech
// service and the IoT service: a typed question changes one device, a spoken one goes through
// the microphone and the transcription, a routine runs only after a press on the screen's
// dialog, the model's markup stays text, leaving the tab forgets the conversation, and no
// secret reaches the log. Also what a page may be granted beyond showing itself.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QImage>
#include <QRect>
#include <QUrl>
#include <QWebEnginePage>

#include "assistant_kiosk.hpp"
#include "hv/testing/pixels.hpp"
#include "permissions.hpp"
#include "screen_checks.hpp"

namespace hv::kiosk::window_testing {
namespace {

// The build sets this folder when the test is compiled; the kiosk's log and the screenshots go
// into it.
const std::filesystem::path shots = HV_SHOTS_DIR;

// One kiosk serves the whole suite, so the page's state, the log and the recorded requests carry
// over from test to test. Tests that count requests clear them first, tests that count log lines
// compare with a count taken before, and a test that needs the tab open or closed brings it there
// itself.
struct Assistant : ::testing::Test {
    static inline AssistantKiosk* kiosk = nullptr;

    static void SetUpTestSuite() { kiosk = new AssistantKiosk(shots / "hv-kiosk-assistant.log"); }
    static void TearDownTestSuite() {
        delete kiosk;
        kiosk = nullptr;
    }

    // A fatal failure here makes the test framework skip the test's body, so nothing runs against
    // a kiosk that has not been granted its place.
    void SetUp() override { ASSERT_TRUE(kiosk->granted()) << kiosk->kiosk->log(); }

    DevTools& page() { return kiosk->main(); }
    // A failed evaluation comes back as a text beginning with "오류: ", so the caller's comparison
    // fails and prints the reason. The expression has to yield a text, which is why callers wrap
    // booleans and counts in String(...).
    std::string text(const std::string& expression) {
        auto v = page().evaluate_text(expression);
        return v ? *v : "오류: " + v.error().text();
    }
    // Joins every match in the newest turn with "|": two matches read "a|b" and none gives an
    // empty text, so comparing with a single label also checks that there is just one. Pass one
    // selector without a comma, as only its first part would be held to the newest turn.
    std::string last(const std::string& selector) {
        return text("(() => { const all = document.querySelectorAll('#assistant-turns .turn:last-child " + selector +
                    "'); return [...all].map(e => e.textContent).join('|'); })()");
    }
};

TEST_F(Assistant, ATypedQuestionChangesOneDeviceAndTheAnswerIsShownAndSpoken) {
    // The model calls the light d1, while the mutation expected below carries L1, so the test also
    // covers the translation between the two names.
    kiosk->stub.script(messages_path,
                       {tool_call("control_devices", R"({"changes":[{"device":"d1","set":{"switch":"ON"}}]})"),
                        said("거실 조명을 켰어요.")});
    // Clearing here makes index 0 in question_of, and the request counts below, refer to this
    // test's traffic alone.
    kiosk->stub.clear_requests();
    ASSERT_TRUE(kiosk->ask("거실 불 켜 줘"));
    ASSERT_TRUE(kiosk->answered()) << kiosk->kiosk->log();

    // The question went with the page's clock, the granted place and the page's devices.
    const std::string question = kiosk->question_of(0);
    // rfind with position 0 can match only at the very start, so the result is 0 when the text
    // begins with the mark and npos otherwise.
    EXPECT_EQ(question.rfind("[지금] ", 0), 0u) << question;
    EXPECT_NE(question.find("\n[장소] 101동\n" + device_list_text + "\n\n거실 불 켜 줘"), std::string::npos)
        << question;
    // One device changed, one mutation sent; nothing asked on the screen for one device.
    EXPECT_EQ(kiosk->graphql_variables("mutation cmdDeviceControl"),
              std::vector<std::string>{R"({"deviceId":"L1","args":{"switch":"ON"}})"});
    // A failed evaluation turns into an empty text, which is not "true", so an error cannot pass
    // for a hidden dialog.
    EXPECT_TRUE(page().evaluate("document.getElementById('assistant-confirm').hidden").value_or("") == "true");

    EXPECT_EQ(last(".turn-question"), "거실 불 켜 줘");
    EXPECT_EQ(last(".turn-answer"), "거실 조명을 켰어요.");
    // The page shows the change in the resident's words: the light's name in place of d1, and 켜기
    // in place of ON.
    EXPECT_EQ(last(".turn-action-name"), "거실 조명");
    EXPECT_EQ(last(".turn-action-set"), "켜기");
    EXPECT_EQ(last(".turn-action-result"), "바꿨어요");

    // The answer is read aloud: the speech service is asked for exactly its text, and the page plays it.
    ASSERT_TRUE(page().wait_until("document.getElementById('assistant').dataset.speaking !== undefined",
                                  std::chrono::seconds(30)));
    // The wait above ends on whatever value the mark takes, so the outcome still has to be
    // compared.
    EXPECT_EQ(text("document.getElementById('assistant').dataset.speaking"), "played");
    const auto spoken = kiosk->requests_to(speech_path);
    // Fatal on purpose: the next line indexes the first request, which must exist.
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_NE(spoken[0].body.find(R"("input":"거실 조명을 켰어요.")"), std::string::npos) << spoken[0].body;
}

TEST_F(Assistant, ASpokenQuestionIsRecordedTranscribedAndAsked) {
    // Only the model's reply is scripted and nothing is typed, so the question expected below can
    // come from nowhere but the transcription.
    kiosk->stub.script(messages_path, said("네, 말씀하신 대로 할게요."));
    kiosk->stub.clear_requests();
    DevTools& main = page();
    // An earlier test may have left the tab open, so the opening button is pressed only when the
    // tab is hidden.
    if (main.evaluate("document.getElementById('assistant').hidden").value_or("") == "true") {
        ASSERT_TRUE(press(main, "#assistant-open"));
    }
    ASSERT_TRUE(press(main, "#assistant-mic"));
    // Our own page gets the microphone.
    ASSERT_TRUE(main.wait_until("document.getElementById('assistant-mic').dataset.state === 'recording'",
                                std::chrono::seconds(30)))
        << text("document.getElementById('assistant-status').textContent") << "\n"
        << kiosk->kiosk->log();
    // The logged origin ends in a slash. It is still granted, because origin_at treats the path
    // "/" like no path at all.
    EXPECT_TRUE(kiosk->kiosk->wait_log("화면에 권한을 주었다 origin=app://halvora-kiosk/ feature=MediaAudioCapture",
                                       std::chrono::seconds(5)))
        << kiosk->kiosk->log();
    // Something was said before the second press.
    ASSERT_TRUE(main.wait_until("Number(document.getElementById('assistant-mic').dataset.bytes) > 0",
                                std::chrono::seconds(30)));
    // The same button ends the recording. Pressed before any bytes had arrived, it could leave
    // nothing to transcribe.
    ASSERT_TRUE(press(main, "#assistant-mic"));
    // All three conditions are needed. While the speech is being transcribed there may be no turn
    // yet, or only an older finished one, and a look at the newest turn's state alone would end
    // the wait too early.
    ASSERT_TRUE(
        main.wait_until("document.querySelectorAll('#assistant-turns .turn').length > 0 && "
                        "document.querySelector('#assistant-turns .turn:last-child').dataset.state !== "
                        "'asking' && document.getElementById('assistant').dataset.state !== 'transcribing'",
                        std::chrono::seconds(60)))
        << kiosk->kiosk->log();

    // The recording went to the transcription service as a WebM file; its text became the question.
    const auto heard = kiosk->requests_to(transcription_path);
    ASSERT_EQ(heard.size(), 1u) << text("document.getElementById('assistant-status').textContent");
    EXPECT_NE(heard[0].body.find(R"(filename="speech.webm")"), std::string::npos);
    EXPECT_NE(heard[0].body.find("Content-Type: audio/webm"), std::string::npos);
    EXPECT_NE(heard[0].body.find("\x1a\x45\xdf\xa3"), std::string::npos);  // the WebM header
    EXPECT_EQ(last(".turn-question"), "거실 불 켜 줘");
    EXPECT_EQ(last(".turn-answer"), "네, 말씀하신 대로 할게요.");
    const std::string question = kiosk->question_of(0);
    // The transcribed words stand at the end after a blank line, in the same place as a typed
    // question.
    EXPECT_TRUE(question.ends_with("\n\n거실 불 켜 줘")) << question;
}

TEST_F(Assistant, ARoutineRunShowsTheDialogWithItsNameAndOnlyAPressRunsIt) {
    kiosk->stub.script(messages_path,
                       {tool_call("run_routine", R"({"routine_id":"R1"})"), said("외출 모드를 실행하고 있어요.")});
    kiosk->stub.clear_requests();
    // The model's final answer cannot come before the dialog is answered, so the test waits for
    // the dialog first and calls answered() only after the press.
    ASSERT_TRUE(kiosk->ask("외출 모드 실행해 줘"));
    DevTools& main = page();
    ASSERT_TRUE(main.wait_until("!document.getElementById('assistant-confirm').hidden", std::chrono::seconds(60)))
        << kiosk->kiosk->log();
    EXPECT_EQ(text("document.getElementById('assistant-confirm-title').textContent"), "외출 모드");
    EXPECT_EQ(text("document.getElementById('assistant-confirm-lead').textContent"), "이 루틴을 실행할까요?");
    EXPECT_EQ(text("[...document.querySelectorAll('#assistant-confirm-list li')].map(e => e.textContent).join('|')"),
              "거실 조명: 끄기");
    EXPECT_EQ(text("document.getElementById('assistant-confirm-yes').textContent"), "실행");

    // Drawn where the page laid it out, in the ink colour.
    const std::string box = text(
        "(() => { const r = document.getElementById('assistant-confirm-title').getBoundingClientRect(); "
        "return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()");
    // The page reports left, top, width and height as four rounded numbers. They are used below as
    // pixels of the screenshot, which holds only while one CSS pixel is one image pixel. An error
    // text yields fewer than four numbers and stops the test here.
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(box.c_str(), "%d %d %d %d", &x, &y, &w, &h), 4) << box;
    const std::string colour = text("getComputedStyle(document.getElementById('assistant-confirm-title')).color");
    int r = 0, g = 0, b = 0;
    // A computed colour such as "rgb(32, 40, 48)" gives three numbers. One with transparency
    // starts with "rgba(" and matches none of them, so it fails here instead of giving a wrong
    // colour.
    ASSERT_EQ(std::sscanf(colour.c_str(), "rgb(%d, %d, %d)", &r, &g, &b), 3) << colour;
    auto png = main.screenshot();
    ASSERT_TRUE(png) << png.error().text();
    QImage image;
    ASSERT_TRUE(image.loadFromData(*png, "PNG"));
    // Saving an image does not create missing folders.
    std::filesystem::create_directories(shots);
    ASSERT_TRUE(image.save(QString::fromStdString((shots / "main-assistant-confirm.png").string())));
    const QRect title(x, y, w, h);
    // A title laid out partly off the screen has to fail here, before its pixels are counted.
    ASSERT_TRUE(image.rect().contains(title)) << box;
    // The checks on the page's text would pass even if something covered the dialog. Enough pixels
    // near the text's own colour inside its box show that it was painted.
    EXPECT_GT(hv::testing::pixels_like(image, title, qRgb(r, g, b)), 400) << box;
    // Its two answers, each large enough for a finger.
    expect_touch_sized(main, image, "#assistant-confirm", 2);

    // A click made by a script is no press: the dialog stays and nothing runs.
    ASSERT_TRUE(main.evaluate("document.getElementById('assistant-confirm-yes').click()"));
    EXPECT_EQ(text("String(document.getElementById('assistant-confirm').hidden)"), "false");
    EXPECT_TRUE(kiosk->graphql_variables("mutation runManualRoutine").empty());

    // The same button again, this time through press(), which the page accepts as a person's
    // touch. Only now may the mutation go out.
    ASSERT_TRUE(press(main, "#assistant-confirm-yes"));
    ASSERT_TRUE(kiosk->answered()) << kiosk->kiosk->log();
    EXPECT_EQ(text("String(document.getElementById('assistant-confirm').hidden)"), "true");
    EXPECT_EQ(kiosk->graphql_variables("mutation runManualRoutine"), std::vector<std::string>{R"({"routineId":"R1"})"});
    EXPECT_EQ(last(".turn-answer"), "외출 모드를 실행하고 있어요.");
    // The expected text pins the wording and field order of the log line: the routine's name, the
    // single device it changes and that the assistant asked for it.
    EXPECT_TRUE(kiosk->kiosk->wait_log("루틴을 실행하라고 보냈다 routine=\"외출 모드\" devices=1 by=AI",
                                       std::chrono::seconds(5)))
        << kiosk->kiosk->log();
    // The model was told of the run that the person allowed.
    const auto messages = kiosk->messages_of(1);
    ASSERT_FALSE(messages.empty());
    // The tool's result is JSON carried as a string inside the request's JSON, so its quotation
    // marks arrive with backslashes.
    EXPECT_NE(messages.back().find(R"(\"accepted\":true)"), std::string::npos) << messages.back();
}

TEST_F(Assistant, FourChangesAskFirstAndACancelChangesNothing) {
    kiosk->stub.script(messages_path,
                       {tool_call("control_devices", R"({"changes":[{"device":"d5","set":{"switch":"ON"}},)"
                                                     R"({"device":"d1","set":{"switch":"ON"}},)"
                                                     R"({"device":"d3","set":{"switch":"on"}},)"
                                                     R"({"device":"d4","set":{"switch":"ON"}}]})"),
                        said("바꾸지 않았어요.")});
    kiosk->stub.clear_requests();
    ASSERT_TRUE(kiosk->ask("불 다 켜 줘"));
    DevTools& main = page();
    ASSERT_TRUE(main.wait_until("!document.getElementById('assistant-confirm').hidden", std::chrono::seconds(60)))
        << kiosk->kiosk->log();
    EXPECT_EQ(text("document.getElementById('assistant-confirm-lead').textContent"), "기기 4대를 한꺼번에 바꿀까요?");
    // The call starts with d5, but the list starts with 거실 조명, which is d1, so the dialog does not
    // follow the order of the model's call. The lower-case "on" given for d3 also reads 켜기 like
    // the others.
    EXPECT_EQ(text("[...document.querySelectorAll('#assistant-confirm-list li')].map(e => e.textContent).join('|')"),
              "거실 조명: 켜기|주방 조명: 켜기|침실 조명: 켜기|욕실 조명: 켜기");
    EXPECT_EQ(text("document.getElementById('assistant-confirm-yes').textContent"), "바꾸기");
    ASSERT_TRUE(press(main, "#assistant-confirm-no"));
    ASSERT_TRUE(kiosk->answered()) << kiosk->kiosk->log();
    EXPECT_EQ(text("document.getElementById('assistant-confirm').dataset.answered"), "no");
    // One cancel covers the whole call: none of the four lights may be switched.
    EXPECT_TRUE(kiosk->graphql_variables("mutation cmdDeviceControl").empty());
    const auto messages = kiosk->messages_of(1);
    ASSERT_FALSE(messages.empty());
    // The model is told in words that a person cancelled, so that its closing answer does not
    // claim a change.
    EXPECT_NE(messages.back().find("화면의 확인 창에서 사람이 취소했다. 아무것도 바꾸지 않았다."), std::string::npos)
        << messages.back();
    EXPECT_EQ(last(".turn-answer"), "바꾸지 않았어요.");
}

TEST_F(Assistant, MusicTheAssistantChoosesPlaysOnThePage) {
    kiosk->stub.script(messages_path,
                       {tool_call("play_music", R"({"style":"calm"})"), said("잔잔한 음악을 틀었어요.")});
    ASSERT_TRUE(kiosk->ask("잔잔한 음악 틀어 줘"));
    ASSERT_TRUE(kiosk->answered()) << kiosk->kiosk->log();
    EXPECT_EQ(last(".turn-media"), "음악: 잔잔한");
    // The page's player takes the action as it takes an operator's: one of the style's tracks.
    ASSERT_TRUE(
        page().wait_until("(document.getElementById('music').getAttribute('src') ?? '')"
                          ".startsWith('app://halvora-kiosk/media/track/t')",
                          std::chrono::seconds(20)));
    // The part after /media/track/ is a catalog id. The model named a style and not a track, so
    // any of the three calm ones is right.
    const std::string src = text("document.getElementById('music').getAttribute('src')");
    EXPECT_TRUE(src.ends_with("/t1") || src.ends_with("/t2") || src.ends_with("/t3")) << src;
}

TEST_F(Assistant, MarkupInTheModelsAnswerShowsAsText) {
    // Read as HTML, this would create an image whose failed load runs the script and sets
    // window.__pwned. The three checks below cover each stage: the text is unchanged, no element
    // was made and no script ran.
    const std::string hostile = R"(<img src=x onerror="window.__pwned = 1"><b>굵게</b> 말했어요)";
    kiosk->stub.script(messages_path, said(hostile));
    ASSERT_TRUE(kiosk->ask("아무 말이나 해 줘"));
    ASSERT_TRUE(kiosk->answered()) << kiosk->kiosk->log();
    // The comparison reads textContent, which would lack the tags had they been parsed, so
    // equality means they are shown literally.
    EXPECT_EQ(last(".turn-answer"), hostile);
    EXPECT_EQ(text("String(document.querySelectorAll('#assistant img, #assistant b').length)"), "0");
    EXPECT_EQ(text("String(window.__pwned)"), "undefined");
}

TEST_F(Assistant, LeavingTheTabForgetsTheConversation) {
    kiosk->stub.script(messages_path, said("네."));
    kiosk->stub.clear_requests();
    ASSERT_TRUE(kiosk->ask("첫 번째 질문"));
    ASSERT_TRUE(kiosk->answered());
    // This request must carry at least three messages: the first question, its answer and the
    // second question.
    ASSERT_TRUE(kiosk->ask("두 번째 질문"));
    ASSERT_TRUE(kiosk->answered());
    // Within one visit the second question goes with the first.
    EXPECT_GE(kiosk->messages_of(1).size(), 3u);

    ASSERT_TRUE(press(page(), "#assistant-close"));
    EXPECT_EQ(text("String(document.getElementById('assistant').hidden)"), "true");
    EXPECT_EQ(text("String(document.querySelectorAll('#assistant-turns .turn').length)"), "0");
    ASSERT_TRUE(kiosk->ask("세 번째 질문"));
    ASSERT_TRUE(kiosk->answered());
    const auto messages = kiosk->messages_of(2);
    // A single message in the third request means that neither earlier question nor its answer was
    // carried over.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("세 번째 질문"), std::string::npos);
    // The page has forgotten as well: of three questions asked, only the newest has a turn.
    EXPECT_EQ(text("String(document.querySelectorAll('#assistant-turns .turn').length)"), "1");
}

// The log line by which the two leaving tests know that the program has given a question up. It
// must match the program's wording exactly.
const std::string ended = "대화가 끝나 질문을 그만두었다";

// Forty calls for one light each, three in the first round: the resident leaves while the
// model takes its time over the next thirty-seven.
TEST_F(Assistant, LeavingAfterThreeCallsSendsNoMoreAndNoDialogOpensOverTheHome) {
    // The arguments are where the calls begin and how many there are: 0 and 3 in the first round,
    // then 3 and 37, together forty.
    hv::testing::HttpStub::Answer rest = one_device_calls(3, 37);
    // The delay holds the second reply back long enough for the tab to be closed after the request
    // has gone out and before its calls arrive.
    rest.delay = std::chrono::seconds(5);
    kiosk->stub.script(messages_path, {one_device_calls(0, 3), rest, said("다 켰어요.")});
    kiosk->stub.clear_requests();
    const std::size_t ended_before = kiosk->logged(ended);
    // The watch notices a dialog that opens and closes again; a look at the hidden attribute at
    // the end would miss it.
    ASSERT_TRUE(kiosk->watch_dialog());
    ASSERT_TRUE(kiosk->ask("불 하나씩 다 켜 줘"));
    // The second request follows the results of the first round, so once it has arrived the first
    // three changes are done and can be counted.
    ASSERT_TRUE(kiosk->requested(messages_path, 2, std::chrono::seconds(60))) << kiosk->kiosk->log();
    ASSERT_EQ(kiosk->graphql_variables("mutation cmdDeviceControl").size(), 3u);

    ASSERT_TRUE(press(page(), "#assistant-close"));
    EXPECT_TRUE(kiosk->logged_again(ended, ended_before, std::chrono::seconds(30))) << kiosk->kiosk->log();
    // Checked only after the log has said that the question ended, since an earlier count could
    // miss a change still on its way.
    EXPECT_EQ(kiosk->graphql_variables("mutation cmdDeviceControl").size(), 3u);
    // The third scripted reply is never asked for: giving up stops the rounds with the model too.
    EXPECT_EQ(kiosk->requests_to(messages_path).size(), 2u);
    EXPECT_EQ(kiosk->dialog_shown(), "0");
    EXPECT_EQ(text("String(document.getElementById('assistant-confirm').hidden)"), "true");
    EXPECT_EQ(text("String(document.getElementById('assistant').hidden)"), "true");
}

// The fourth call of forty waits for the screen; the tab is left as its close button and the
// idle time leave it (the dialog covers the button).
TEST_F(Assistant, LeavingWhileADialogIsOpenClosesItAsANoAndSendsNoMore) {
    // All forty calls come in one reply, each for one light. Three pass without asking and the
    // fourth opens the dialog, so the limit counts the changes of the whole question and not those
    // of a single call.
    kiosk->stub.script(messages_path, {one_device_calls(0, 40), said("다 켰어요.")});
    kiosk->stub.clear_requests();
    const std::size_t ended_before = kiosk->logged(ended);
    // This line is logged for a yes and a no alike; the ok field checked below tells which it was.
    const std::string no = "기기를 바꾸는 확인에 답을 받았다";
    const std::size_t answers_before = kiosk->logged(no);
    ASSERT_TRUE(kiosk->watch_dialog());
    ASSERT_TRUE(kiosk->ask("불 하나씩 다 켜 줘"));
    DevTools& main = page();
    ASSERT_TRUE(main.wait_until("!document.getElementById('assistant-confirm').hidden", std::chrono::seconds(60)))
        << kiosk->kiosk->log();
    ASSERT_EQ(kiosk->graphql_variables("mutation cmdDeviceControl").size(), 3u);

    ASSERT_TRUE(main.evaluate("hvAssistant.leave()"));
    EXPECT_EQ(text("String(document.getElementById('assistant-confirm').hidden)"), "true");
    EXPECT_TRUE(kiosk->logged_again(ended, ended_before, std::chrono::seconds(30))) << kiosk->kiosk->log();
    // Exactly one more answer: leaving settles the open dialog, and the thirty-six calls behind it
    // raise none of their own.
    EXPECT_EQ(kiosk->logged(no), answers_before + 1);
    // The waiting call changes one light and is no routine, which gives devices=1 and
    // routine=false.
    EXPECT_NE(kiosk->kiosk->log().find("ok=false routine=false devices=1"), std::string::npos);
    EXPECT_EQ(kiosk->graphql_variables("mutation cmdDeviceControl").size(), 3u);
    // After leaving, the refusal is not sent back to the model, so the first request stays the
    // only one.
    EXPECT_EQ(kiosk->requests_to(messages_path).size(), 1u);
    EXPECT_EQ(kiosk->dialog_shown(), "1");
    EXPECT_EQ(text("String(document.getElementById('assistant-confirm').hidden)"), "true");
}

// A question whose dialog comes while the tab is not shown, as one asked by a script of the
// page: nobody is there to see it, so it is a "no" at once.
TEST_F(Assistant, ADialogForAHiddenTabIsANoAtOnceAndNeverShown) {
    DevTools& main = page();
    // This test needs the opposite start from the others: the tab must be closed, or the dialog
    // would have somebody to see it.
    if (text("String(document.getElementById('assistant').hidden)") == "false") {
        ASSERT_TRUE(press(main, "#assistant-close"));
    }
    kiosk->stub.script(messages_path,
                       {tool_call("control_devices", R"({"changes":[{"device":"d1","set":{"switch":"ON"}},)"
                                                     R"({"device":"d2","set":{"switch":"ON"}},)"
                                                     R"({"device":"d3","set":{"switch":"ON"}},)"
                                                     R"({"device":"d4","set":{"switch":"ON"}}]})"),
                        said("바꾸지 않았어요.")});
    kiosk->stub.clear_requests();
    ASSERT_TRUE(kiosk->watch_dialog());
    // Calls the command directly and returns 0 at once, so the evaluation does not wait for the
    // answer. The answer lands in window.hvStrayAnswer, which is deleted first so that an old
    // value cannot end the wait below. A failure is stored in the same place, so it shows up in
    // the comparison and not as a timeout.
    ASSERT_TRUE(main.evaluate(
        "(() => { const light = (id) => ({ id, name: id, category: '조명', state: '', readings: '',"
        "   controls: [{ key: 'switch', label: '전원', ui: 'toggle', values: ['ON', 'OFF'] }] });"
        " delete window.hvStrayAnswer;"
        " hvKiosk.invoke('ai_ask', { text: '불 다 켜 줘', now: '지금', devices: ['L1', 'L2', 'L3', 'L4'].map(light) })"
        "   .then((a) => { window.hvStrayAnswer = a.text; }, (e) => { window.hvStrayAnswer = `오류: ${e.message}`; });"
        " return 0; })()"));
    ASSERT_TRUE(main.wait_until("window.hvStrayAnswer !== undefined", std::chrono::seconds(60))) << kiosk->kiosk->log();
    EXPECT_EQ(text("window.hvStrayAnswer"), "바꾸지 않았어요.");
    EXPECT_EQ(kiosk->dialog_shown(), "0");
    EXPECT_TRUE(kiosk->graphql_variables("mutation cmdDeviceControl").empty());
    const auto messages = kiosk->messages_of(1);
    ASSERT_FALSE(messages.empty());
    // These are the same words as after a press on cancel: the model is not told that the dialog
    // was never seen.
    EXPECT_NE(messages.back().find("화면의 확인 창에서 사람이 취소했다. 아무것도 바꾸지 않았다."), std::string::npos)
        << messages.back();
}

TEST_F(Assistant, NoKeyCookieOrTokenReachesTheLog) {
    kiosk->stub.script(messages_path, said("네."));
    ASSERT_TRUE(kiosk->ask("마지막 질문"));
    ASSERT_TRUE(kiosk->answered());
    // Each secret was in use ...
    bool key_sent = false, cookie_sent = false, bearer_sent = false;
    for (const auto& r : kiosk->stub.requests()) {
        key_sent |= r.header("x-api-key") == anthropic_key;
        bearer_sent |= r.header("Authorization") == "Bearer " + openai_key;
        // The cookie is searched for inside the header, which may hold others beside it.
        cookie_sent |= r.path == graphql_path && r.header("Cookie").find(iot_cookie) != std::string::npos;
    }
    EXPECT_TRUE(key_sent);
    EXPECT_TRUE(bearer_sent);
    EXPECT_TRUE(cookie_sent);
    // ... and none is in the program's whole output, at every level.
    const std::string log = kiosk->kiosk->log();
    // With DEBUG lines switched off, a secret written at that level would go unnoticed, so the
    // search below needs them present.
    EXPECT_NE(log.find(" DEBUG "), std::string::npos) << "the log is not at its fullest";
    // The last entry is a name with its equals sign and no value, so it is found whatever follows
    // it.
    for (const std::string& secret : {anthropic_key, openai_key, iot_cookie, std::string("hvsid=")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // Nor in the page's own storage.
    EXPECT_EQ(text("document.cookie"), "");
}

// A conversation not begun says how to ask; the tab's name, its way back, the microphone, the
// field and the ask button are each large enough for a finger.
TEST_F(Assistant, AConversationNotBegunSaysHowToAsk) {
    DevTools& main = page();
    // Closing a tab left open forgets its turns, so the opening below begins an empty
    // conversation.
    if (text("String(document.getElementById('assistant').hidden)") == "false") {
        ASSERT_TRUE(press(main, "#assistant-close"));
    }
    ASSERT_TRUE(press(main, "#assistant-open"));
    ASSERT_TRUE(
        main.wait_until("document.getElementById('assistant').dataset.service === 'ready'", std::chrono::seconds(10)));
    EXPECT_EQ(text("document.getElementById('assistant-title').textContent"), "AI 어시스턴트");
    // The computed style tells what is really displayed, whichever attribute or style rule decided
    // it.
    EXPECT_EQ(text("getComputedStyle(document.getElementById('assistant-intro')).display"), "flex");
    EXPECT_EQ(text("getComputedStyle(document.getElementById('assistant-unset')).display"), "none");
    const QImage image = save_shot(main, shots, "main-assistant-intro.png");
    ASSERT_FALSE(image.isNull());
    for (const char* id : {"assistant-title", "assistant-intro-title"}) {
        const std::string el = std::string("document.getElementById('") + id + "')";
        // The box and the colour both come from the element itself, so the check follows a change
        // of layout or theme.
        EXPECT_GT(hv::testing::pixels_like(image, box_of(main, el), colour_of(main, el)), 300) << id;
    }
    expect_touch_sized(main, image, "#assistant", 4);
}

TEST_F(Assistant, WhileAQuestionIsAnsweredAndWhenItFailsTheTabSaysSo) {
    auto slow = said("거실 조명을 켰어요.");
    // Only the second reply is slow. The light is changed first, and the tab then stays in its
    // asking state for about three seconds, time enough for the checks and the screenshot.
    slow.delay = std::chrono::milliseconds(3000);
    kiosk->stub.script(messages_path,
                       {tool_call("control_devices", R"({"changes":[{"device":"d1","set":{"switch":"ON"}}]})"), slow});
    ASSERT_TRUE(kiosk->ask("거실 불 켜 줘"));
    DevTools& main = page();
    ASSERT_TRUE(
        main.wait_until("document.getElementById('assistant').dataset.state === 'asking'", std::chrono::seconds(10)));
    EXPECT_EQ(last(".turn-answer"), "생각하고 있어요…");
    const QImage asking = save_shot(main, shots, "main-assistant-asking.png");
    ASSERT_FALSE(asking.isNull());
    // This is an expression and not a fixed element: each use finds the newest turn at that
    // moment, so further down it means the turn that failed.
    const std::string answer = "document.querySelector('#assistant-turns .turn:last-child .turn-answer')";
    EXPECT_GT(hv::testing::pixels_like(asking, box_of(main, answer), colour_of(main, answer)), 200);

    ASSERT_TRUE(kiosk->answered()) << kiosk->kiosk->log();
    EXPECT_EQ(last(".turn-action-result"), "바꿨어요");
    const QImage answered = save_shot(main, shots, "main-assistant-answered.png");
    ASSERT_FALSE(answered.isNull());
    EXPECT_GT(hv::testing::pixels_like(answered, box_of(main, answer), colour_of(main, answer)), 400);
    // What was changed is marked done, in green.
    const QRgb done = mark_colour(answered,
                                  box_of(main,
                                         "document.querySelector('#assistant-turns .turn:last-child "
                                         ".turn-action-result')"),
                                  qRgb(0xe3, 0xf1, 0xe8));
    // The test is for a clear lean towards green, not an exact shade: red 40 with green 120
    // passes, while an even grey fails.
    EXPECT_TRUE(qGreen(done) > qRed(done) + 30) << colour_name(done);

    hv::testing::HttpStub::Answer broken =
        json_answer(R"({"type":"error","error":{"type":"api_error","message":"x"}})");
    // The body already has the form of a service error; the status makes the HTTP answer itself a
    // failure.
    broken.status = 500;
    broken.reason = "Internal Server Error";
    kiosk->stub.script(messages_path, broken);
    ASSERT_TRUE(kiosk->ask("다시 켜 줘"));
    ASSERT_TRUE(kiosk->answered()) << kiosk->kiosk->log();
    EXPECT_EQ(text("document.querySelector('#assistant-turns .turn:last-child').dataset.state"), "failed");
    // Only the opening words are fixed. The reason after them may vary.
    EXPECT_EQ(last(".turn-answer").rfind("답하지 못했어요. ", 0), 0u) << last(".turn-answer");
    const QImage failed = save_shot(main, shots, "main-assistant-failed.png");
    ASSERT_FALSE(failed.isNull());
    const QRgb red = mark_colour(failed, box_of(main, answer), qRgb(0xf8, 0xe5, 0xe2));
    // Red has to lead by more than 60: red 170 with green 50 passes, red 120 with green 80 does
    // not.
    EXPECT_TRUE(qRed(red) > qGreen(red) + 60) << colour_name(red);
    // Done and refused are told apart by colour.
    EXPECT_GT(channel_distance(done, red), 80) << colour_name(done) << " / " << colour_name(red);
}

// What a page may be granted: the microphone for our own pages, nothing for anybody else.
TEST(Permissions, OnlyOurOwnPagesGetTheMicrophone) {
    using F = QWebEnginePage::Feature;
    // Each row goes straight to grants_feature, so this test needs neither the kiosk nor a page.
    struct Case {
        const char* origin;
        F feature;
        bool granted;
    };
    // The first three rows are granted: no path, a bare slash, and capitals, which QUrl lowers in
    // scheme and host. Next come other features at the right origin. The rest ask for the
    // microphone from an origin that is not ours: another host, a port, a user, a longer name on
    // either side, a path, another scheme, or an empty address, which is not valid.
    const Case cases[] = {
        {"app://halvora-kiosk", F::MediaAudioCapture, true},
        {"app://halvora-kiosk/", F::MediaAudioCapture, true},
        {"APP://HALVORA-KIOSK", F::MediaAudioCapture, true},
        {"app://halvora-kiosk", F::MediaVideoCapture, false},
        {"app://halvora-kiosk", F::MediaAudioVideoCapture, false},
        {"app://halvora-kiosk", F::DesktopAudioVideoCapture, false},
        {"app://halvora-kiosk", F::DesktopVideoCapture, false},
        {"app://halvora-kiosk", F::Geolocation, false},
        {"app://halvora-kiosk", F::Notifications, false},
        {"app://halvora-kiosk", F::MouseLock, false},
        {"app://halvora-kiosk-map", F::MediaAudioCapture, false},
        {"app://halvora-kiosk:8080", F::MediaAudioCapture, false},
        {"app://user@halvora-kiosk", F::MediaAudioCapture, false},
        {"app://halvora-kiosk.evil.test", F::MediaAudioCapture, false},
        {"app://evil.halvora-kiosk", F::MediaAudioCapture, false},
        {"app://halvora-kiosk/main.html", F::MediaAudioCapture, false},
        {"https://halvora-kiosk", F::MediaAudioCapture, false},
        {"http://127.0.0.1", F::MediaAudioCapture, false},
        {"file:///", F::MediaAudioCapture, false},
        {"", F::MediaAudioCapture, false},
    };
    // A failed row does not stop the loop, so its origin and feature number are printed to tell it
    // from the others.
    for (const Case& c : cases)
        EXPECT_EQ(hv::kiosk::ui::grants_feature(QUrl(QString::fromUtf8(c.origin)), c.feature), c.granted)
            << c.origin << " " << static_cast<int>(c.feature);
}

}  // namespace
}  // namespace hv::kiosk::window_testing
