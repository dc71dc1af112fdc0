// The real hv-kiosk under the real hv-launcher and hv-server: the touch screen follows the
// launcher from connecting, through the approval wait with its code, to ready.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <QImage>
#include <boost/asio/ip/address.hpp>

#include "hv/proto/command.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/pixels.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/temp_dir.hpp"
#include "media_files.hpp"
#include "running_kiosk.hpp"

namespace hv::kiosk::window_testing {
namespace {

namespace fs = std::filesystem;
using hv::testing::Env;

// Runs hv-launcher with the kiosk as its application and judges the result from outside: page
// state through the DevTools port, pixels in screenshots, and answers to operator commands. The
// fixture starts the launcher with no server listening, and a server started later on the port
// agreed beforehand takes the kiosk through approval to ready. The first test walks that path step
// by step, while the media tests take it in one call to approved(). They then send commands
// through the operator client or the hvk tool and compare the answer, the event the page got and
// the state of its players.
constexpr std::string_view password = "kiosk-window-password";
const fs::path shots = HV_SHOTS_DIR;

// googletest builds a new fixture for each test, so the kiosk ID, the approval and the music state
// begin anew in a fresh temporary folder. A test either calls approved() or starts its own server
// on server_port_, not both, because the two would want the same port.
class UnderLauncher : public ::testing::Test {
protected:
    // Both ports are chosen as bare numbers before a process listens on them. server_port_ goes
    // into the launcher's command line here and to the server later, which is how the launcher
    // finds a server that starts after it.
    UnderLauncher() : server_port_(hv::testing::free_port()), devtools_port_(hv::testing::free_port()) {
        fs::create_directories(dir_ / "server");
        // The media folder beside the application's data folder, as the launcher syncs it.
        media_made_ = write_media_folder(dir_ / "data" / "media");
        // The launcher names the pipe itself; the rest of the window environment is the tests'.
        Env env;
        // The DevTools port travels to the kiosk in this environment, and main_page() and
        // sub_page() connect to the same number. Passing on the tests' own HV_LAUNCHER_PIPE would
        // compete with the name the launcher gives its child.
        for (auto& e : kiosk_env(devtools_port_))
            if (e.first != "HV_LAUNCHER_PIPE") env.push_back(e);
        // The folders all lie under dir_, so nothing is shared with another run. NO_COLOR asks for
        // output without colour codes, because the tests look for whole phrases in it and compare
        // some of it exactly.
        env.insert(env.end(), {{"HV_KIOSK_WINDOWED", "1"},
                               {"XDG_DATA_HOME", (dir_ / "xdg").string()},
                               {"HV_KIOSK_ROOT", (dir_ / "root").string()},
                               {"HV_PIPE_DIR", (dir_ / "pipes").string()},
                               {"NO_COLOR", "1"}});
        // Emplaced in the body, not the initialiser list, because the media folder and the
        // environment must be complete before the launcher starts the kiosk.
        launcher_.emplace(HV_LAUNCHER_BIN,
                          std::vector<std::string>{"--data-dir", (dir_ / "data").string(), "--app", HV_KIOSK_BIN,
                                                   "--server", "ws://127.0.0.1:" + std::to_string(server_port_)},
                          env);
    }
    // The DevTools connections are closed first, while the kiosk still runs. SIGTERM then lets the
    // launcher end by itself, and wait() comes before the group kill so that it has that chance.
    ~UnderLauncher() override {
        main_.reset();
        sub_.reset();
        if (launcher_) {
            launcher_->signal(SIGTERM);
            launcher_->wait();
            // A child the web view forked and left behind goes with the launcher's group.
            ::kill(-launcher_->pid(), SIGKILL);
        }
    }

    // Reads the file anew at each call, so a failure message holds what the kiosk had logged by
    // that moment.
    std::string app_log() const { return read_file(dir_ / "data" / "logs" / "app.log"); }

    // The server up, the launcher's kiosk approved there by the operator `op_` and the home
    // shown: the kiosk's ID.
    std::string approved() {
        // The application's greeting shows that the kiosk is up, and the kiosk ID is read from the
        // launcher's state folder only after it.
        launcher_->read_until("앱이 인사했다");
        const std::string kiosk = read_file(dir_ / "data" / "state" / "kiosk-id");
        server_.emplace(HV_SERVER_BIN, dir_ / "server", password, Env{}, server_port_);
        // The waiting record comes from the launcher's output and its data folder, and approve()
        // needs it to name the request. It can appear only once the launcher has reached the
        // server started just above.
        const auto waiting = hv::testing::read_waiting(*launcher_, dir_ / "data");
        op_.emplace(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
        op_->log_in(std::string(password));
        // EXPECT and not ASSERT, since ASSERT needs a function that returns void. A failure here
        // therefore does not stop the caller, which is why the tests check HasFailure() straight
        // after approved().
        EXPECT_TRUE(hv::testing::approve(*op_, waiting));
        EXPECT_TRUE(main_page().wait_until("document.body.dataset.shown === 'ready'", start_limit)) << app_log();
        return kiosk;
    }

    // Connects at the first call and keeps the connection, so later calls talk to the same page.
    // It returns a reference and so has no value for failure: it throws, and googletest reports
    // the exception as a failed test with the application's log in it.
    DevTools& main_page() {
        if (!main_) {
            auto opened = DevTools::open(devtools_port_, "main.html", start_limit);
            if (!opened) throw std::runtime_error(opened.error().text() + "\n" + app_log());
            main_.emplace(std::move(*opened));
        }
        return *main_;
    }

    // Waits for the screen `name`, saves the page as `png` and checks the title is drawn in its box.
    void expect_shown(const std::string& name, const std::string& png) {
        // The ASSERTs below leave only this helper, and the calling test goes on with its next
        // line.
        DevTools& page = main_page();
        ASSERT_TRUE(page.wait_until("document.body.dataset.shown === '" + name + "'", start_limit)) << name << "\n"
                                                                                                    << app_log();
        // The box is turned into four whole numbers in one string, such as "40 120 600 80", which
        // sscanf splits again. They are page pixels used as picture pixels, so the check relies on
        // the screenshot having the page's own scale.
        auto box = page.evaluate_text(
            "(() => { const r = document.getElementById('screen-title').getBoundingClientRect(); return "
            "[r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()");
        ASSERT_TRUE(box) << box.error().text();
        int x = 0, y = 0, w = 0, h = 0;
        std::sscanf(box->c_str(), "%d %d %d %d", &x, &y, &w, &h);
        // The colour is asked from the page and not written here, so a change of the style sheet
        // does not break the test. What is checked is that the title's own colour appears where
        // the title lies.
        auto colour = page.evaluate_text("getComputedStyle(document.getElementById('screen-title')).color");
        ASSERT_TRUE(colour);
        int r = 0, g = 0, b = 0;
        std::sscanf(colour->c_str(), "rgb(%d, %d, %d)", &r, &g, &b);
        auto png_bytes = page.screenshot();
        ASSERT_TRUE(png_bytes) << png_bytes.error().text();
        QImage image;
        ASSERT_TRUE(image.loadFromData(*png_bytes, "PNG"));
        fs::create_directories(shots);
        EXPECT_TRUE(image.save(QString::fromStdString((shots / png).string())));
        // Text covers only part of its box: a box of 600 by 80 has 48000 pixels, and more than
        // 1000 in the title's colour pass. A title that is in the document but hidden or covered
        // fails here, though its text could still be read.
        EXPECT_GT(hv::testing::pixels_like(image, QRect(x, y, w, h), qRgb(r, g, b)), 1000) << name;
    }

    // The element `id` drawn in its colour: at least `pixels` of them in its box, in a shot saved
    // as `png` when one is named. Its box.
    QRect expect_drawn(const std::string& id, int pixels, const std::string& png = "") {
        // Returns a box, so it can use only EXPECT and runs on after a failure. Each later use of
        // a result is guarded by && so that a failed evaluation or screenshot is not dereferenced.
        DevTools& page = main_page();
        const std::string el = "document.getElementById('" + id + "')";
        auto box = page.evaluate_text("(() => { const r = " + el +
                                      ".getBoundingClientRect(); return "
                                      "[r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()");
        int x = 0, y = 0, w = 0, h = 0;
        EXPECT_TRUE(box && std::sscanf(box->c_str(), "%d %d %d %d", &x, &y, &w, &h) == 4);
        auto colour = page.evaluate_text("getComputedStyle(" + el + ").color");
        int r = 0, g = 0, b = 0;
        // All three numbers must be read. A colour with transparency is reported as "rgba(...)",
        // which does not match this pattern, so it fails here instead of being compared as black.
        EXPECT_TRUE(colour && std::sscanf(colour->c_str(), "rgb(%d, %d, %d)", &r, &g, &b) == 3);
        auto png_bytes = page.screenshot();
        EXPECT_TRUE(png_bytes);
        QImage image;
        EXPECT_TRUE(png_bytes && image.loadFromData(*png_bytes, "PNG"));
        if (!png.empty()) {
            fs::create_directories(shots);
            EXPECT_TRUE(image.save(QString::fromStdString((shots / png).string())));
        }
        // The comparison is strict: with `pixels` at 60, 61 matching pixels pass and 60 do not.
        EXPECT_GT(hv::testing::pixels_like(image, QRect(x, y, w, h), qRgb(r, g, b)), pixels) << id;
        return QRect(x, y, w, h);
    }

    // A failed evaluation becomes text that begins with "오류: ", so the caller's EXPECT_EQ fails
    // and prints the reason. The id goes between single quotes as it is and must not contain one.
    std::string text_of(const std::string& id) {
        auto t = main_page().evaluate_text("document.getElementById('" + id + "').textContent");
        return t ? *t : "오류: " + t.error().text();
    }

    // Works as main_page() does, with its own connection, for the page on the second monitor. It
    // is opened at first use, so a test that never looks at that monitor does not wait for it.
    DevTools& sub_page() {
        if (!sub_) {
            auto opened = DevTools::open(devtools_port_, "sub.html", start_limit);
            if (!opened) throw std::runtime_error(opened.error().text() + "\n" + app_log());
            sub_.emplace(std::move(*opened));
        }
        return *sub_;
    }

    // Declared first and so destroyed last: the folder outlives the programs below that keep their
    // files in it.
    hv::testing::TempDir dir_;
    // The error text from write_media_folder(), empty when the folder was made. The constructor
    // only stores it, and the media tests assert on it before they play anything.
    std::string media_made_;
    std::optional<DevTools> sub_;
    unsigned short server_port_;
    unsigned short devtools_port_;
    std::optional<hv::testing::Program> launcher_;
    std::optional<DevTools> main_;
    // Filled by approved() only, and empty in the test that starts its own server. The client is
    // declared after the server, so it is destroyed before the server it is connected to.
    std::optional<hv::testing::ServerProgram> server_;
    std::optional<hv::testing::OperatorClient> op_;
};

// The order of the steps is the test: the connecting screen can be seen only while no server
// listens, and the code only between the server's start and the approval.
TEST_F(UnderLauncher, TheScreenGoesFromConnectingThroughTheApprovalCodeToReady) {
    // No server yet: the launcher keeps trying, and the screen says so.
    std::string out = launcher_->read_until("앱이 인사했다");
    EXPECT_NE(out.find("INFO hv_launcher::supervisor: 앱이 인사했다 version=0.1.0"), std::string::npos) << out;
    expect_shown("connecting", "launcher-connecting.png");
    // Kept for the whole test, because the same ID must stay on the screen in all three states.
    // The file's content is compared as it is, without trimming.
    const std::string kiosk = read_file(dir_ / "data" / "state" / "kiosk-id");
    EXPECT_EQ(text_of("screen-kiosk"), "키오스크 ID " + kiosk);

    // Takes the port the launcher has been trying since the constructor. It is a local object, so
    // it stops at the end of the test body, before the fixture stops the launcher.
    hv::testing::ServerProgram server(HV_SERVER_BIN, dir_ / "server", password, {}, server_port_);
    const auto waiting = hv::testing::read_waiting(*launcher_, dir_ / "data");
    const std::string& code = waiting.code;
    expect_shown("waiting_for_approval", "launcher-waiting.png");
    // The code and the ID as the operators' tools show them beside the approval.
    EXPECT_EQ(text_of("screen-title"), "운영자 승인을 기다리고 있습니다");
    EXPECT_EQ(text_of("screen-code-label"), "확인 코드");
    EXPECT_EQ(text_of("screen-code"), code);
    EXPECT_EQ(text_of("screen-kiosk"), "키오스크 ID " + kiosk);
    // The text check above would also pass for a code that is not visible, so the pixels are
    // counted as well.
    expect_drawn("screen-code", 800);

    hv::testing::OperatorClient op(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    op.log_in(std::string(password));
    ASSERT_TRUE(hv::testing::approve(op, waiting));
    // Ready, the home is the residents': no state line, the kiosk's ID small in a corner.
    DevTools& page = main_page();
    // Approval reaches the page through the server, the launcher and the kiosk, so the state is
    // waited for. The texts below are read at once, since they belong to the state already shown.
    ASSERT_TRUE(page.wait_until("document.body.dataset.shown === 'ready'", start_limit)) << app_log();
    EXPECT_EQ(text_of("screen-title"), "");
    EXPECT_EQ(text_of("screen-detail"), "");
    EXPECT_EQ(text_of("screen-kiosk"), "키오스크 ID " + kiosk);
    // innerText holds the text as rendered. A failed evaluation gives "", which differs from
    // "false", so it cannot pass for a page without the words.
    EXPECT_EQ(page.evaluate_text("String(document.body.innerText.includes('준비되었습니다'))").value_or(""), "false");
    const QRect corner = expect_drawn("screen-kiosk", 60, "launcher-ready.png");
    // Together the limits describe small text at the bottom left: at most 30 pixels high, starting
    // less than 60 from the left edge and more than 900 from the top. The page must therefore be
    // higher than 900 pixels.
    EXPECT_LE(corner.height(), 30);
    EXPECT_LT(corner.left(), 60);
    EXPECT_GT(corner.top(), 900);
}

// An operator's media command to the kiosk: the status text it answered, or "오류: " and the
// server's message.
std::string media_command(hv::testing::OperatorClient& op, const std::string& kiosk, proto::MediaCommand command) {
    // Each outcome becomes a string, so one EXPECT_EQ covers them all: the server's error, an
    // answer of another kind, and a command that was done, whose missing output reads "(없음)".
    auto result = op.request(proto::OperatorRequest(proto::OperatorRequestCommand{
        *proto::kiosk_id_new(kiosk), proto::DeviceCommand(proto::DeviceCommandMedia{std::move(command)})}));
    if (auto e = hv::testing::err(result)) return "오류: " + e->message;
    const auto* response = hv::testing::ok(result);
    const auto* done = response ? std::get_if<proto::OperatorResponseCommandDone>(response) : nullptr;
    if (!done) return "오류: 다른 답";
    return done->output.value_or("(없음)");
}

// The end of a status object, with its closing brace but no opening one; media_status() puts the
// front before it. It must agree with the catalogs of write_media_folder(), of which a status
// carries IDs, names and each style's tracks, but no files, descriptions or moods.
constexpr std::string_view media_lists =
    R"("styles":[{"id":"calm","name":"잔잔한","tracks":["t1","t2","t3"]},{"id":"up","name":"신나는","tracks":["t4"]}],)"
    R"("videos":[{"id":"v1","name":"바다"},{"id":"v2","name":"숲"}]})";

// Both arguments are JSON text, not plain strings: "null" for nothing playing gives
// {"music":null,"video":null,"styles":... . The result is compared character by character, so key
// order and the lack of spaces count too.
std::string media_status(std::string_view music, std::string_view video) {
    return "{\"music\":" + std::string(music) + ",\"video\":" + std::string(video) + "," + std::string(media_lists);
}

// One kiosk goes through the whole course, and each part starts from the state the one before it
// left: music from the second track, a video beside it, the passage to a similar track, a refused
// style, and last the size limit of a status.
TEST_F(UnderLauncher, OperatorsMediaCommandsPlayOnThePagesAndAnswerWithTheStatus) {
    ASSERT_EQ(media_made_, "");
    const std::string kiosk = approved();
    ASSERT_FALSE(HasFailure());
    hv::testing::OperatorClient& op = *op_;
    DevTools& main = main_page();
    EXPECT_NE(app_log().find("미디어 폴더를 읽었다"), std::string::npos);

    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandStatus{}), media_status("null", "null"));
    // The same through the operator's tool.
    const Env hvk_env{{"HV_SERVER", "ws://127.0.0.1:" + std::to_string(server_port_)},
                      {"HV_OPERATOR_DIR", (dir_ / "operator").string()},
                      {"NO_COLOR", "1"}};
    // The password goes in on standard input. The later hvk runs get the same HV_OPERATOR_DIR and
    // no password, so they depend on this login.
    const auto login = hv::testing::run(HV_HVK_BIN, {"login", "--stdin"}, hvk_env, std::string(password) + "\n");
    ASSERT_EQ(login.code, 0) << login.err;
    const auto shown = hv::testing::run(HV_HVK_BIN, {"media", kiosk}, hvk_env);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, kiosk +
                             "\n  음악  끔\n  영상  끔 (시계 화면)\n\n음악 스타일\nID    이름    곡\ncalm  잔잔한  "
                             "3곡\nup    신나는  1곡\n\n영상\nID  이름\nv1  바다\nv2  숲\n\n틀기: hvk music <기기> "
                             "<스타일 ID> [--track <곡 ID>]    hvk video <기기> <영상 ID>    끄기: --stop\n");

    // Music from a named track: the list in catalog order from it, and the player plays on.
    ASSERT_TRUE(main.evaluate("hvKiosk.on('media', (a) => { window.lastMedia = JSON.stringify(a); }), true"));
    const auto music = hv::testing::run(HV_HVK_BIN, {"music", kiosk, "calm", "--track", "t2"}, hvk_env);
    EXPECT_EQ(music.code, 0) << music.err;
    EXPECT_EQ(music.out,
              kiosk + " 에서 음악을 틀었습니다.\n  음악  잔잔한 · 2번째 곡  (calm, 곡 t2)\n  영상  끔 (시계 화면)\n");
    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandStatus{}),
              media_status(R"({"style":"calm","style_name":"잔잔한","track":"t2","number":2,"playing":true})", "null"));
    // The page gets the whole style and a starting track, not a list cut at t2. The number is 1
    // although the status was asked twice before, so asking does not use up a number.
    EXPECT_EQ(main.evaluate_text("window.lastMedia").value_or("없음"),
              R"({"kind":"play_music","style":"calm","name":"잔잔한","tracks":["t1","t2","t3"],"start":"t2","seq":1})");
    // A position beyond one second shows that sound data is really being played; a player that is
    // merely not paused could still be waiting for it.
    ASSERT_TRUE(
        main.wait_until("(() => { const a = document.getElementById('music'); return "
                        "a.src.endsWith('/media/track/t2') && !a.paused && a.currentTime > 1; })()",
                        std::chrono::seconds(30)))
        << app_log();

    // A video on the second monitor, and the clock again when it stops.
    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandPlayVideo{"v1"}),
              media_status(R"({"style":"calm","style_name":"잔잔한","track":"t2","number":2,"playing":true})",
                           R"({"id":"v1","name":"바다"})"));
    DevTools& sub = sub_page();
    // The clip lasts 4 seconds, so without the loop it would end while the checks below still run.
    // Muted, it leaves the sound to the music, which goes on playing.
    ASSERT_TRUE(
        sub.wait_until("(() => { const v = document.getElementById('sub-video'); return "
                       "document.body.dataset.video === 'v1' && !v.hidden && !v.paused && v.currentTime > 0.5 "
                       "&& v.muted && v.loop; })()",
                       std::chrono::seconds(30)))
        << app_log();
    EXPECT_EQ(sub.evaluate_text("document.getElementById('clock-face').hidden ? 'hidden' : 'shown'").value_or(""),
              "hidden");
    auto png = sub.screenshot();
    ASSERT_TRUE(png) << png.error().text();
    QImage image;
    ASSERT_TRUE(image.loadFromData(*png, "PNG"));
    fs::create_directories(shots);
    EXPECT_TRUE(image.save(QString::fromStdString((shots / "launcher-sub-video.png").string())));
    // The flat red video fills the screen.
    EXPECT_GT(hv::testing::pixels_like(image, QRect(0, 0, image.width(), image.height()), qRgb(255, 0, 0), 60),
              image.width() * image.height() / 2);

    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandStopVideo{}),
              media_status(R"({"style":"calm","style_name":"잔잔한","track":"t2","number":2,"playing":true})", "null"));
    ASSERT_TRUE(
        sub.wait_until("document.body.dataset.video === '' && document.getElementById('sub-video').hidden && "
                       "!document.getElementById('clock-face').hidden",
                       std::chrono::seconds(30)));

    // After the list, the tracks that sound like the last one, whatever their style.
    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandPlayMusic{"calm", "t3"}),
              media_status(R"({"style":"calm","style_name":"잔잔한","track":"t3","number":3,"playing":true})", "null"));
    // The duration is NaN until the file's header is read, and NaN > 19 is false, so this also
    // waits until the player can seek. The tracks are 20 seconds long.
    ASSERT_TRUE(
        main.wait_until("(() => { const a = document.getElementById('music'); return "
                        "a.src.endsWith('/media/track/t3') && !a.paused && a.duration > 19; })()",
                        std::chrono::seconds(30)));
    // Leaves half a second of t3, the last track of its style, so its end comes soon without
    // playing all of it.
    ASSERT_TRUE(main.evaluate("document.getElementById('music').currentTime = 19.5, true"));
    ASSERT_TRUE(
        main.wait_until("(() => { const a = document.getElementById('music'); return "
                        "a.src.endsWith('/media/track/t4') && !a.paused && a.currentTime > 0.2; })()",
                        std::chrono::seconds(30)));
    // Number 4 is the place in the running list, after t1, t2 and t3. Within its own style t4
    // would be number 1, so the count goes on while the style and its name change.
    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandStatus{}),
              media_status(R"({"style":"up","style_name":"신나는","track":"t4","number":4,"playing":true})", "null"));

    // The refusal comes from the kiosk and reaches the operator as a failed command, with the
    // kiosk's own reason after the general words.
    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandPlayMusic{"jazz", std::nullopt}),
              "오류: 기기가 명령을 해내지 못했습니다: 이 키오스크에 없는 음악 스타일입니다: \"jazz\"");
    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandStopMusic{}), media_status("null", "null"));
    ASSERT_TRUE(main.wait_until("document.getElementById('music').paused", std::chrono::seconds(30)));

    // What the page reports goes into the status as it is: a long enough id makes the status
    // big. Some 900 KiB arrives whole; over the launcher's 1 MiB line it is answered failed.
    const std::string big(450 * 1024, 'x');
    // The reported ID is in no catalog, so the status repeats it as the name and the text counts
    // twice: 2 x 450 KiB is 900 KiB, still below 1024. The JSON around it lifts the size just over
    // the bound checked below.
    ASSERT_TRUE(main.evaluate("hvKiosk.invoke('media_now', {music: null, video: 'x'.repeat(450 * 1024)})"));
    const std::string whole = media_command(op, kiosk, proto::MediaCommandStatus{});
    EXPECT_GT(whole.size(), 900u * 1024);
    EXPECT_EQ(whole, media_status("null", "{\"id\":\"" + big + "\",\"name\":\"" + big + "\"}"));
    // Twice 530 KiB is 1060 KiB, over the limit of 1024, so the status itself cannot be sent and a
    // short error takes its place.
    ASSERT_TRUE(main.evaluate("hvKiosk.invoke('media_now', {music: null, video: 'x'.repeat(530 * 1024)})"));
    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandStatus{}),
              "오류: 기기가 명령을 해내지 못했습니다: 음악과 영상 목록이 너무 커서 상태를 보낼 수 없습니다");
    // Clears the oversized report; until then a status would still have to carry it.
    ASSERT_TRUE(main.evaluate("hvKiosk.invoke('media_now', {music: null, video: null})"));
    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandStatus{}), media_status("null", "null"));
    // The same application and page as before: the link was never dropped.
    EXPECT_EQ(main.evaluate_text("typeof window.lastMedia").value_or(""), "string");
}

// Plays out a race in a fixed order: a report made while the music played arrives after the stop.
// The kiosk must tell by the report's number that it is out of date, or the next status would show
// the music as playing.
TEST_F(UnderLauncher, MusicStoppedThenVideoStoppedNeverShowsTheMusicPlayingAgain) {
    ASSERT_EQ(media_made_, "");
    const std::string kiosk = approved();
    ASSERT_FALSE(HasFailure());
    hv::testing::OperatorClient& op = *op_;
    DevTools& main = main_page();
    const Env hvk_env{{"HV_SERVER", "ws://127.0.0.1:" + std::to_string(server_port_)},
                      {"HV_OPERATOR_DIR", (dir_ / "operator").string()},
                      {"NO_COLOR", "1"}};
    const auto login = hv::testing::run(HV_HVK_BIN, {"login", "--stdin"}, hvk_env, std::string(password) + "\n");
    ASSERT_EQ(login.code, 0) << login.err;
    // Gives the tool's output, or its exit code and error text, so a failed run shows up as a
    // readable difference in EXPECT_EQ.
    const auto hvk = [&](std::vector<std::string> args) {
        const auto r = hv::testing::run(HV_HVK_BIN, std::move(args), hvk_env);
        return r.code == 0 ? r.out : "오류(" + std::to_string(r.code) + "): " + r.err;
    };
    // Keeps the number of the last media command the page received, which the late report below
    // has to carry.
    ASSERT_TRUE(main.evaluate("hvKiosk.on('media', (a) => { window.lastSeq = a.seq; }), true"));

    EXPECT_EQ(hvk({"music", kiosk, "calm", "--track", "t1"}),
              kiosk + " 에서 음악을 틀었습니다.\n  음악  잔잔한 · 1번째 곡  (calm, 곡 t1)\n  영상  끔 (시계 화면)\n");
    ASSERT_TRUE(
        main.wait_until("(() => { const a = document.getElementById('music'); return "
                        "a.src.endsWith('/media/track/t1') && !a.paused; })()",
                        std::chrono::seconds(30)))
        << app_log();
    EXPECT_EQ(hvk({"video", kiosk, "v1"}), kiosk +
                                               " 에서 두 번째 모니터에 영상을 틀었습니다.\n  음악  잔잔한 · 1번째 곡  "
                                               "(calm, 곡 t1)\n  영상  바다  (v1)\n");
    // What the player would report while it plays, under the number of the last command it took.
    const std::string before_stop = main.evaluate("window.lastSeq").value_or("?");
    EXPECT_EQ(hvk({"music", kiosk, "--stop"}), kiosk + " 에서 음악을 껐습니다.\n  음악  끔\n  영상  바다  (v1)\n");
    // Without this wait the report could arrive before the player took the stop, and the test
    // would no longer cover a late one.
    ASSERT_TRUE(main.wait_until("document.getElementById('music').paused", std::chrono::seconds(30)));
    // Made before the player took the stop, that report reaches the application only now.
    ASSERT_TRUE(
        main.evaluate("hvKiosk.invoke('media_now', {music: {style: 'calm', track: 't1', number: 1, "
                      "playing: true}, video: 'v1', seq: " +
                      before_stop + "})"));
    // The video's stop is the first answer after the late report. Had the report been accepted,
    // the music line here would name t1 again instead of "끔".
    EXPECT_EQ(hvk({"video", kiosk, "--stop"}),
              kiosk + " 에서 두 번째 모니터의 영상을 껐습니다.\n  음악  끔\n  영상  끔 (시계 화면)\n");
    EXPECT_EQ(media_command(op, kiosk, proto::MediaCommandStatus{}), media_status("null", "null"));
}

}  // namespace
}  // namespace hv::kiosk::window_testing
