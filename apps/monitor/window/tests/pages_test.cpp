// The device and patch pages over a Monitor whose commands the test reads and whose events it
// hands in: what is drawn, where a click goes and which command it sends.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <QSignalSpy>
#include <QTextLayout>

#include "../../tests/core_support.hpp"
#include "page_harness.hpp"
#include "patch_model.hpp"

namespace {

namespace proto = hv::proto;
using namespace hv::monitor;
using namespace hv::monitor::testing;

// Item names are built from these ids, as in apply-KSK-AAAAAAAA, so a test reaches a given kiosk's
// row or button through them.
const std::string A = "KSK-AAAAAAAA";
const std::string B = "KSK-BBBBBBBB";
const std::string version_text = "2026.11.09-1";

// The music playing is style s2, which leaves s1 as the one to start, and the video is null, so
// there is nothing to stop on the second monitor. The tests rely on both.
const std::string media_status =
    R"({"music":{"style":"s2","style_name":"신나는","track":"c.mp3","number":1,"playing":true},"video":null,)"
    R"("styles":[{"id":"s1","name":"잔잔한","tracks":["a.mp3","b.mp3"]},{"id":"s2","name":"신나는","tracks":["c.mp3"]}],)"
    R"("videos":[{"id":"v1","name":"매장 소개"}]})";

// The numbers are fixed because drawn texts and reference pictures depend on them: 37.0 is shown
// as 37% in metric-0. Without an argument the kiosk has no patch report.
proto::LauncherReport report(std::optional<proto::PatchReport> patch = std::nullopt) {
    proto::LauncherReport r;
    r.launcher_version = "0.1.0";
    r.host = proto::HostInfo{"front-desk", "Windows 11 Pro 23H2"};
    r.metrics = proto::HostMetrics{37.0f, 3072, 8192, 120'000, 7300};
    r.app = proto::AppReport{proto::AppState::Running, version_text, 1};
    r.patch = std::move(patch);
    return r;
}

// Builds on device() and adds a report with a fixed stamp. Tests that name no channel put their
// kiosk in prod, which matters wherever a channel's target decides what can be applied.
proto::DeviceView reporting(const std::string& id, bool online, proto::LauncherReport r,
                            proto::Channel channel = proto::Channel::Prod) {
    proto::DeviceView d = device(id, online);
    d.report = proto::Stamped{std::make_shared<const proto::LauncherReport>(std::move(r)), 95'000};
    d.channel = channel;
    return d;
}

// A kiosk that has the version at hand while both slots are still the bundled application. Its
// apply button also needs the channel's target to be this version, which with_targets() supplies.
proto::PatchReport ready_patch() {
    const auto v = *proto::release_version_from_str(version_text);
    return proto::PatchReport{
        v,           v, std::nullopt, proto::AppSlot{proto::AppSlotBundled{}}, proto::AppSlot{proto::AppSlotBundled{}},
        std::nullopt};
}

// Both channels with the application target the kiosks fetched, as the server lists them.
proto::FleetSnapshot with_targets(proto::FleetSnapshot s) {
    // Replaces whatever channels the snapshot had. The snapshot is taken by value, so the caller's
    // own copy keeps its channels.
    const auto v = *proto::release_version_from_str(version_text);
    s.channels = {proto::ChannelView{proto::Channel::Dev, proto::ChannelTarget{v, std::nullopt}},
                  proto::ChannelView{proto::Channel::Prod, proto::ChannelTarget{v, std::nullopt}}};
    return s;
}

// Drives the pages without a server: the test reads what the window queued with sent() and hands
// the answers in with apply(). Nothing is answered by itself, so a state such as a command being
// out lasts until the test ends it.
class Pages : public CommandedPageTest {
protected:
    // A device page opened from the fleet list, with the media status read.
    void open(const std::string& id) {
        // For on-line kiosks only, since the page of an off-line one asks for no media status and
        // the count below would be 0. The status command is taken out and answered here, so a
        // later sent() holds just what the test itself caused.
        click("device-" + id);
        ASSERT_EQ(bridge().monitor().device_id, id);
        auto commands = sent();
        ASSERT_EQ(commands.size(), 1u);
        const auto& media = std::get<FeedCommand::Media>(commands[0].value);
        EXPECT_EQ(media.command, proto::MediaCommand(proto::MediaCommandStatus{}));
        // The answer repeats the serial and the command of the request it belongs to.
        bridge().apply(FeedEvent::MediaDone{media.serial, media.command, id,
                                            CommandResult(std::optional<std::string>(media_status))});
    }
};

// First of the page tests: the patch page has not been shown yet, and its cards were laid out
// hidden, for the blank card, before the snapshot named the channels.
TEST_F(Pages, TheChannelTitlesAndCaptionsSitSideBySideOnTheFirstFrame) {
    // The window outlives each test, so with another order of tests, such as a shuffled run, the
    // page would no longer be on its first frame and the checks below would show nothing.
    ASSERT_EQ(find("patch-page"), nullptr) << "another test showed the patch page first";
    bridge().apply(fleet(snapshot({reporting(A, true, report(ready_patch()), proto::Channel::Dev)})));
    QQuickItem* nav = find_text("패치·점검");
    ASSERT_NE(nav, nullptr);
    // One frame after the click, as a person sees it: no second layout pass.
    QTest::mouseClick(window(), Qt::LeftButton, {}, centre(nav));
    // A width equal to the implicit width means a text was neither squeezed nor cut, and the gap
    // of 8 keeps the caption off the title. The pixel counts then catch a text whose box is right
    // but which is drawn elsewhere or in another colour.
    auto check = [&](const QImage& image, const char* size) {
        for (const std::string channel : {"dev", "prod"}) {
            QQuickItem* title = find_in(window()->contentItem(), QString::fromStdString("channel-title-" + channel));
            QQuickItem* caption =
                find_in(window()->contentItem(), QString::fromStdString("channel-caption-" + channel));
            ASSERT_NE(title, nullptr) << channel;
            ASSERT_NE(caption, nullptr) << channel;
            const QRectF t = title->mapRectToScene(QRectF(0, 0, title->width(), title->height()));
            const QRectF c = caption->mapRectToScene(QRectF(0, 0, caption->width(), caption->height()));
            EXPECT_EQ(t.width(), title->implicitWidth()) << size << " " << channel;
            EXPECT_EQ(c.width(), caption->implicitWidth()) << size << " " << channel;
            EXPECT_GE(c.left(), t.right() + 8) << size << " " << channel;
            // Each text is drawn inside its own box.
            EXPECT_GT(pixels_like(image, title, Colour::TEXT), 20) << size << " " << channel;
            EXPECT_GT(pixels_like(image, caption, Colour::FAINT), 20) << size << " " << channel;
        }
    };
    // The argument is evaluated before the body runs, so the positions read inside belong to the
    // frame that was just grabbed.
    check(window()->grabWindow(), "1360x800");
    // The smallest window the monitor allows.
    const QSize before = window()->size();
    window()->resize(1240, 600);
    check(window()->grabWindow(), "1240x600");
    // The next test gets the same window, so its size is put back. An ASSERT inside the lambda
    // leaves only the lambda, so this is reached after a failed check too.
    window()->resize(before);
    settle();
}

TEST_F(Pages, ARebootWaitsForTheStripAndGoSendsItOnce) {
    bridge().apply(fleet(snapshot({reporting(A, true, report())})));
    open(A);
    click("reboot");
    // The first click only opens the strip. sent() returns what was queued since it was last read,
    // and open() has already taken the media status, so an empty result means that nothing went
    // out.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(text_of("confirm-question"),
              QString::fromStdString(A + " 의 PC 를 지금 재시작할까요? 화면이 꺼졌다가 다시 켜집니다."));
    EXPECT_EQ(find("confirm-go")->property("label").toString(), "재시작");
    click("confirm-go");
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], FeedCommand(FeedCommand::Device{proto::DeviceCommandReboot{}, A}));
    // The strip closes as the command goes, and the button stays disabled until a DeviceDone for
    // this command comes in, so a second reboot cannot be queued meanwhile.
    EXPECT_EQ(find("confirm-go"), nullptr);
    EXPECT_FALSE(active("reboot"));
    bridge().apply(
        FeedEvent::DeviceDone{proto::DeviceCommandReboot{}, A, CommandResult(std::optional<std::string>("ok"))});
    EXPECT_EQ(text_of("notice-text"), "재시작을 보냈습니다. ok");
    EXPECT_TRUE(active("reboot"));

    // Cancel sends nothing; restart-app asks its own question.
    click("restart-app");
    // The strip is shared by both header commands; its go button takes its label from the one that
    // was asked for.
    EXPECT_EQ(find("confirm-go")->property("label").toString(), "앱 재시작");
    // Opening a question also takes down the notice of the command before it.
    EXPECT_EQ(find("notice-text"), nullptr);
    click("confirm-cancel");
    EXPECT_EQ(find("confirm-go"), nullptr);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Pages, TheLogIsFetchedWhileTheHeaderWaitsAndShownLineByLine) {
    bridge().apply(fleet(snapshot({reporting(A, true, report())})));
    open(A);
    EXPECT_EQ(text_of("log-note"), "로그 보기를 누르면 이 기기의 런처 로그를 가져옵니다.");
    click("fetch-log");
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], FeedCommand(FeedCommand::Device{fetch_log_command(), A}));
    EXPECT_EQ(find("fetch-log")->property("label").toString(), "가져오는 중…");
    // The one fetch that is out holds back all three header buttons. The opacity is checked beside
    // the state, since a button could be disabled without looking so.
    for (const char* id : {"fetch-log", "restart-app", "reboot"}) {
        EXPECT_FALSE(active(id)) << id;
        EXPECT_EQ(find(id)->opacity(), 0.4) << id;
    }
    click("reboot");  // disabled: no strip
    EXPECT_EQ(find("confirm-go"), nullptr);

    bridge().apply(
        FeedEvent::DeviceDone{fetch_log_command(), A, CommandResult(std::optional<std::string>("a\r\nb\n"))});
    // The text a, b with mixed line endings becomes two items in reverse order; neither the
    // carriage return nor the final newline leaves a trace.
    EXPECT_EQ(text_of("log-line-0"), "b");  // the newest first
    EXPECT_EQ(text_of("log-line-1"), "a");
    EXPECT_EQ(find("log-line-2"), nullptr);
    EXPECT_EQ(find("log-lines")->property("count").toInt(), 2);
    EXPECT_EQ(find("log-line-0")->property("font").value<QFont>().family(), "Consolas");
    EXPECT_EQ(find("log-line-0")->property("font").value<QFont>().pixelSize(), 12);

    click("fetch-log");
    (void)sent();
    // An empty log is a successful result, so the lines give way to a note and not to an error.
    bridge().apply(FeedEvent::DeviceDone{fetch_log_command(), A, CommandResult(std::optional<std::string>(""))});
    EXPECT_EQ(text_of("log-note"), "로그가 비어 있습니다.");
}

TEST_F(Pages, TheMediaCardPlaysAStyleWithoutATrack) {
    // B is off line and serves the last part of the test, where opening its page must not ask for
    // anything.
    bridge().apply(fleet(snapshot({reporting(A, true, report()), reporting(B, false, report())})));
    open(A);
    // The style is shown by its name and the track by its number 1 from the status, not by the
    // file name c.mp3.
    EXPECT_EQ(text_of("now-음악"), "신나는 · 1번째 곡");
    ASSERT_NE(find("playing-s2"), nullptr);
    EXPECT_EQ(find("playing-s1"), nullptr);
    EXPECT_NE(find("list-두 번째 모니터"), nullptr);
    // The status has a null video, so this stop button has nothing to act on, while the one for
    // music does.
    EXPECT_FALSE(active("stop-두 번째 모니터"));
    EXPECT_TRUE(active("stop-음악"));
    click("play-style-s1");
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    const auto& media = std::get<FeedCommand::Media>(commands[0].value);
    EXPECT_EQ(media.command, proto::MediaCommand(proto::MediaCommandPlayMusic{"s1", std::nullopt}));
    // A media command that is out holds back the play button of the other column and the read
    // button as well, until its MediaDone arrives.
    EXPECT_FALSE(active("play-video-v1"));
    EXPECT_FALSE(active("media-read"));
    bridge().apply(
        FeedEvent::MediaDone{media.serial, media.command, A, CommandResult(std::optional<std::string>(media_status))});
    EXPECT_EQ(text_of("notice-text"), "음악을 틀었습니다.");

    // An off-line kiosk: nothing asked, the media hint says why.
    click("back-to-devices");
    click("device-" + B);
    // No media status is queued for an off-line kiosk; open() cannot be used here, because it
    // expects one.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(text_of("media-note"), "기기가 꺼져 있어 음악과 영상을 볼 수 없습니다.");
    EXPECT_EQ(find("device-chip")->property("label").toString(), "오프라인");
}

TEST_F(Pages, ALostLinkDimsTheDevicePageAndDisablesItsButtons) {
    bridge().apply(fleet(snapshot({reporting(A, true, report())})));
    open(A);
    // Only the connection status changes; the snapshot is kept. That is why the page can still
    // show 37% while it is dimmed and its buttons are disabled.
    bridge().apply(FeedEvent::Status{ConnectionStatus::disconnected("연결이 거부되었습니다")});
    for (const char* id : {"fetch-log", "restart-app", "reboot", "media-read", "play-style-s1"})
        EXPECT_FALSE(active(id)) << id;
    EXPECT_EQ(find("metrics")->parentItem()->opacity(), 0.5);
    EXPECT_EQ(text_of("metric-0"), "37%");  // the last snapshot stays
    // A kiosk that leaves the list turns the page into its short form.
    bridge().apply(fleet(snapshot({})));
    // The snapshot without kiosks comes while A's page is open. The page stays, but with no device
    // to draw it has neither metrics nor chip.
    EXPECT_EQ(text_of("device-absent"), "이 기기는 지금 목록에 없습니다. 왼쪽의 기기 메뉴로 돌아가 주세요.");
    EXPECT_EQ(find("metrics"), nullptr);
    EXPECT_EQ(find("device-chip"), nullptr);
    click("back-to-devices");
    EXPECT_NE(find("fleet-page"), nullptr);
}

TEST_F(Pages, DevicePageScreenshot) {
    proto::LauncherReport r = report();
    // A crash loop with 6 restarts brings out the warning box at the top and the red last row of
    // the information card, both of which are looked at below.
    r.app = proto::AppReport{proto::AppState::CrashLooping, version_text, 6};
    bridge().apply(fleet(snapshot({reporting(A, true, r)})));
    open(A);
    click("fetch-log");
    (void)sent();
    bridge().apply(FeedEvent::DeviceDone{
        fetch_log_command(), A,
        CommandResult(std::optional<std::string>("2026-11-09 09:00:01 런처 시작\r\n2026-11-09 09:00:02 앱 시작\r\n"
                                                 "2026-11-09 09:00:09 앱이 끝났습니다 (코드 1)\r\n"))});
    QTest::mouseMove(window(), QPoint(1350, 790));  // no hover in the pictures
    // The picture is compared as a whole and then probed at single points, so a failure also names
    // the part whose colour or text is off.
    const QImage image = shot("device");
    EXPECT_TRUE(matches_reference(image, "device"));
    EXPECT_EQ(text_of("metric-0"), "37%");
    EXPECT_EQ(text_of("info-4"), "반복 종료 · 2026.11.09-1 · 24시간 동안 다시 띄움 6회");
    EXPECT_GT(pixels_like(image, find("log-line-0"), Colour::MUTED), 20);
    EXPECT_GT(pixels_like(image, find("metric-2"), Colour::TEXT), 20);
    QQuickItem* warning = find("crash-loop");
    ASSERT_NE(warning, nullptr);
    // Taken 6 pixels in from the top right corner, clear of the warning's text, so that the colour
    // read is the fill. The probes of badge and chip use their left ends for the same reason.
    EXPECT_TRUE(near(at(image, warning->mapToScene(QPointF(warning->width() - 6, 6)).toPoint()), rgb(Colour::RED_BG)));
    QQuickItem* badge = find("playing-s2");
    ASSERT_NE(badge, nullptr);
    EXPECT_TRUE(near(at(image, badge->mapToScene(QPointF(4, badge->height() / 2)).toPoint()), rgb(Colour::GREEN_BG)));
    QQuickItem* chip = find("device-chip");
    EXPECT_TRUE(near(at(image, chip->mapToScene(QPointF(3, chip->height() / 2)).toPoint()), rgb(Colour::GREEN_BG)));
    QQuickItem* media = find("media");
    EXPECT_EQ(find("media-columns")->height(), 228);
    EXPECT_TRUE(near(at(image, media->mapToScene(QPointF(media->width() / 2, 20)).toPoint()), rgb(Colour::PANEL)));

    // The lower part, scrolled to: the information card's last row in red.
    QQuickItem* scroll = find("device-scroll");
    ASSERT_NE(scroll, nullptr);
    // The greatest contentY is the content's height less the view's height. A value above 0 also
    // shows that the page really is taller than its view.
    const double end = scroll->property("contentHeight").toDouble() - scroll->height();
    EXPECT_GT(end, 0);
    scroll->setProperty("contentY", end);
    const QImage lower = shot("device-lower");
    EXPECT_TRUE(matches_reference(lower, "device-lower"));
    EXPECT_GT(pixels_like(lower, find("info-4"), Colour::RED), 20);
    EXPECT_GT(pixels_like(lower, find("info-0"), Colour::TEXT), 20);
    // The window stays for the next test, so the page is scrolled back to its top.
    scroll->setProperty("contentY", 0);
}

TEST_F(Pages, TheTargetEditorTrimsRefusesAndClears) {
    auto s = snapshot({reporting(A, true, report(ready_patch()))});
    // Only prod is in the list. The card for dev is drawn all the same, without a target, and so
    // its editor offers nothing to clear.
    s.channels = {proto::ChannelView{
        proto::Channel::Prod, proto::ChannelTarget{*proto::release_version_from_str("2026.10.01-3"), std::nullopt}}};
    bridge().apply(fleet(s));
    click("패치·점검");
    ASSERT_NE(find("patch-page"), nullptr);
    EXPECT_EQ(text_of("target-dev"), "없음");
    EXPECT_EQ(text_of("target-prod"), "2026.10.01-3");
    click("edit-target-dev");
    QQuickItem* field = find("target-draft");
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_EQ(find("edit-target-dev"), nullptr);
    EXPECT_EQ(find("target-clear"), nullptr);  // dev has no target
    // An empty draft is not a way to remove a target; the set button waits for text.
    EXPECT_FALSE(active("target-set"));
    type("  " + QString::fromStdString(version_text) + "  ");
    // The field keeps the blanks as typed. They are trimmed on the way into the command, which
    // carries the bare version.
    EXPECT_EQ(text_of("target-draft-text"), QString::fromStdString("  " + version_text + "  "));
    key(Qt::Key_Return);
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0],
              FeedCommand(FeedCommand::Request{FeedRequest::SetTarget{proto::Channel::Dev, version_text}}));
    // The editor closes as soon as the request is queued; the notice waits for RequestDone.
    EXPECT_EQ(find("target-draft"), nullptr);
    bridge().apply(FeedEvent::RequestDone{FeedRequest::SetTarget{proto::Channel::Dev, version_text}, std::nullopt});
    EXPECT_EQ(text_of("notice-text"), QString::fromStdString("dev 채널의 목표 버전을 " + version_text +
                                                             " 으로 정했습니다. 기기가 받아 두는 중입니다."));

    click("edit-target-dev");
    type("-1");
    key(Qt::Key_Return);
    // The draft is refused before a request is made, and it stays in the field so that it can be
    // corrected.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(
        text_of("notice-text"),
        "릴리스 버전 형식이 아니다: \"-1\" (영문·숫자·`.`·`-`·`_`, 영문이나 숫자로 시작, 40자까지. 예: 2026.11.09-1)");
    ASSERT_NE(find("target-draft"), nullptr);
    EXPECT_EQ(text_of("target-draft-text"), "-1");

    // The other card takes the single editor, empty; clear goes at once.
    click("edit-target-prod");
    // Opening this editor closes the one in the dev card together with its refused draft, which
    // brings the edit button of dev back.
    EXPECT_EQ(find("edit-target-prod"), nullptr);
    ASSERT_NE(find("edit-target-dev"), nullptr);
    EXPECT_TRUE(find("target-draft")->hasActiveFocus());
    // Clearing sends SetTarget with nullopt in place of a version. The button is there because
    // prod has a target.
    click("target-clear");
    commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0],
              FeedCommand(FeedCommand::Request{FeedRequest::SetTarget{proto::Channel::Prod, std::nullopt}}));
    EXPECT_EQ(find("target-draft"), nullptr);
}

TEST_F(Pages, AnApplyPassesTheStripAndKeepsTheOtherRowsDisabledWhileOut) {
    // Both kiosks have the version at hand and a matching target, so both could apply. When B's
    // buttons are disabled later, the reason can only be the command out for A.
    bridge().apply(fleet(with_targets(
        snapshot({reporting(A, true, report(ready_patch())), reporting(B, true, report(ready_patch()))}))));
    click("패치·점검");
    EXPECT_EQ(find("state-" + A)->property("label").toString(), "준비됨");
    click("apply-" + A);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(text_of("confirm-question"),
              QString::fromStdString(A + " 의 앱을 " + version_text +
                                     " 으로 바꿔 띄울까요? 손님 화면이 잠깐 꺼집니다. 제대로 뜨지 않으면 기기가 스스로 "
                                     "되돌립니다."));
    click("patch-cancel");
    EXPECT_EQ(find("patch-go"), nullptr);
    EXPECT_TRUE(sent().empty());
    click("apply-" + A);
    click("patch-go");
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], FeedCommand(FeedCommand::Device{
                               proto::DeviceCommandApplyRelease{*proto::release_version_from_str(version_text)}, A}));
    // One apply that is out blocks apply and rollback on both rows, while moves stay enabled
    // because they are server requests of another kind. The label tells which row is the one
    // sending.
    auto check_disabled = [&] {
        EXPECT_EQ(find("apply-" + A)->property("label").toString(), "보내는 중…");
        for (const auto& id : {A, B}) {
            EXPECT_FALSE(active("apply-" + id)) << id;
            EXPECT_FALSE(active("rollback-" + id)) << id;
            EXPECT_TRUE(active("channel-" + id)) << id;
        }
    };
    check_disabled();
    const QImage strip_gone = shot("patch-sending");
    (void)strip_gone;
    // Leaving the page and coming back must give the same picture, so the sending state cannot
    // live in the page's items.
    click("기기");
    click("패치·점검");
    check_disabled();
    click("apply-" + B);
    // The click on B's disabled button opens no question either.
    EXPECT_EQ(find("patch-go"), nullptr);
    // The result is a success without text from the kiosk, so the notice is the bare sentence.
    bridge().apply(
        FeedEvent::DeviceDone{proto::DeviceCommandApplyRelease{*proto::release_version_from_str(version_text)}, A,
                              CommandResult(std::optional<std::string>())});
    EXPECT_EQ(text_of("notice-text"), QString::fromStdString(A + ": 적용을 보냈습니다."));
    EXPECT_TRUE(active("apply-" + B));
}

TEST_F(Pages, AChannelMoveGoesAtOnceAndTheLabelFollowsTheSnapshot) {
    // The kiosk is in prod, so its button offers dev; the label names the channel to go to, not
    // the present one.
    bridge().apply(fleet(snapshot({reporting(A, true, report(ready_patch()), proto::Channel::Prod)})));
    click("패치·점검");
    EXPECT_EQ(find("channel-" + A)->property("label").toString(), "dev 로 옮기기");
    click("channel-" + A);
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], FeedCommand(FeedCommand::Request{FeedRequest::SetChannel{A, proto::Channel::Dev}}));
    // The button is held back while its own request is out, so the same move cannot be queued
    // twice.
    EXPECT_FALSE(active("channel-" + A));
    bridge().apply(FeedEvent::RequestDone{FeedRequest::SetChannel{A, proto::Channel::Dev}, std::nullopt});
    EXPECT_EQ(text_of("notice-text"), QString::fromStdString(A + " 를 dev 채널로 옮겼습니다."));
    // The request is done, yet the label still offers dev: it is worked out from the channel in
    // the snapshot, which still says prod. Only the snapshot applied next, with the kiosk in dev,
    // turns it to prod.
    EXPECT_EQ(find("channel-" + A)->property("label").toString(), "dev 로 옮기기");
    bridge().apply(fleet(snapshot({reporting(A, true, report(ready_patch()), proto::Channel::Dev)})));
    EXPECT_EQ(find("channel-" + A)->property("label").toString(), "prod 로 옮기기");
}

TEST_F(Pages, PatchPageScreenshot) {
    // A download that broke off: the version is named, none is at hand, and the reason is given as
    // text. The row shows that text as its problem.
    proto::PatchReport failed{*proto::release_version_from_str(version_text),
                              std::nullopt,
                              std::string("내려받기가 끊겼습니다 (연결 초기화)"),
                              proto::AppSlot{proto::AppSlotBundled{}},
                              std::nullopt,
                              std::nullopt};
    // Three kinds of row in one picture: ready in dev, failed in prod, and an off-line kiosk for
    // which no report was given.
    auto s = snapshot({reporting(A, true, report(ready_patch()), proto::Channel::Dev),
                       reporting(B, true, report(failed), proto::Channel::Prod), device("KSK-CCCCCCCC", false)});
    s.channels = {proto::ChannelView{
        proto::Channel::Dev, proto::ChannelTarget{*proto::release_version_from_str(version_text), std::nullopt}}};
    bridge().apply(fleet(s));
    click("패치·점검");
    // The question is opened, not answered, so that the strip is part of the picture.
    click("apply-" + A);
    QTest::mouseMove(window(), QPoint(1350, 790));
    const QImage image = shot("patch");
    EXPECT_TRUE(matches_reference(image, "patch"));
    // A is the one ready kiosk of dev and B the one of prod that needs attention, so each count
    // reads 1.
    EXPECT_EQ(find("count-dev-2")->property("label").toString(), "준비됨 1");
    EXPECT_EQ(find("count-prod-4")->property("label").toString(), "손볼 것 1");
    EXPECT_EQ(text_of("problem-" + B), "내려받기가 끊겼습니다 (연결 초기화)");
    QQuickItem* strip = find("confirm-strip");
    ASSERT_NE(strip, nullptr);
    // The point lies 3 pixels below the strip's top edge, above the question's text, so the colour
    // read is the strip's fill.
    EXPECT_TRUE(near(at(image, strip->mapToScene(QPointF(strip->width() / 2, 3)).toPoint()), rgb(Colour::RED_BG)));
    EXPECT_GT(pixels_like(image, find("confirm-question"), Colour::RED), 40);
    QQuickItem* chip = find("state-" + A);
    EXPECT_TRUE(near(at(image, chip->mapToScene(QPointF(3, chip->height() / 2)).toPoint()), rgb(Colour::BLUE_BG)));
    QQuickItem* failed_chip = find("state-" + B);
    EXPECT_TRUE(
        near(at(image, failed_chip->mapToScene(QPointF(3, failed_chip->height() / 2)).toPoint()), rgb(Colour::RED_BG)));
    EXPECT_GT(pixels_like(image, find("target-dev"), Colour::TEXT), 30);
    EXPECT_GT(pixels_like(image, find("patch-go"), Colour::DANGER), 200);
}

TEST_F(Pages, ALongVersionEndsWithAnEllipsisAndShowsWholeOnHover) {
    // 40 characters, the longest a version may be: wider than its column.
    const std::string long_text = "2026.11.09-release-candidate-build-00042";
    // The checks for cut text need the full length; this stops a changed literal from making them
    // weaker unnoticed.
    ASSERT_EQ(long_text.size(), 40u);
    const auto v = *proto::release_version_from_str(long_text);
    proto::PatchReport patch{
        v,           v, std::nullopt, proto::AppSlot{proto::AppSlotRelease{v}}, proto::AppSlot{proto::AppSlotBundled{}},
        std::nullopt};
    auto s = snapshot({reporting(A, true, report(patch), proto::Channel::Dev)});
    s.channels = {proto::ChannelView{proto::Channel::Dev, proto::ChannelTarget{v, std::nullopt}}};
    bridge().apply(fleet(s));
    click("패치·점검");
    auto* running = find("patch-" + A + "-version-0");
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->property("text").toString(), QString::fromStdString(long_text));
    // The text property keeps the whole version even when it is cut; truncated tells that an
    // ellipsis is drawn in its place.
    EXPECT_TRUE(running->property("truncated").toBool());
    EXPECT_LE(running->width(), 108);
    // The channel's target keeps inside its card, clear of the card's button.
    auto* target = find("target-dev");
    auto* card = find("card-dev");
    ASSERT_NE(target, nullptr);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(target->property("truncated").toBool());
    // The label and the card have their own coordinates, so both are mapped to the scene before
    // their edges are compared.
    const QRectF tr = target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
    const QRectF cr = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
    // The target must end at least 18 short of the card's right edge.
    EXPECT_LE(tr.right(), cr.right() - 18);
    // The title and the caption of the channel card sit side by side, not over each other.
    auto* title = find("channel-title-dev");
    auto* caption = find("channel-caption-dev");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(caption, nullptr);
    const QRectF t = title->mapRectToScene(QRectF(0, 0, title->width(), title->height()));
    const QRectF c = caption->mapRectToScene(QRectF(0, 0, caption->width(), caption->height()));
    EXPECT_GT(t.width(), 0);
    EXPECT_GE(c.left(), t.right());

    // Resting the pointer on it shows the whole text in a tip under it.
    const QPointF centre = running->mapToScene(QPointF(running->width() / 2, running->height() / 2));
    QTest::mouseMove(window(), centre.toPoint());
    QQuickItem* tip = find("patch-" + A + "-version-0-tip");
    ASSERT_NE(tip, nullptr);
    // The tip may open after a delay, so it is looked at up to 100 times with 20 ms between, about
    // 2 seconds in all.
    for (int i = 0; i < 100 && !tip->isVisible(); ++i) QTest::qWait(20);
    ASSERT_TRUE(tip->isVisible());
    // Taken where the pointer rests: shot() would move it away and close the tip.
    const QImage image = settle();
    image.save(QString::fromStdString(std::string(HV_SHOTS_DIR) + "/patch-long-version.png"));
    EXPECT_TRUE(matches_reference(image, "patch-long-version"));
    const QRectF r = running->mapRectToScene(QRectF(0, 0, running->width(), running->height()));
    const QRectF box = tip->mapRectToScene(QRectF(0, 0, tip->width(), tip->height()));
    // The tip has to start below the label and be wider than it, or it would cover what it
    // explains or cut the text again.
    EXPECT_GE(box.top(), r.bottom());
    EXPECT_GT(box.width(), r.width());
    // The tip is dark with light text; the clipped label keeps its text inside its column.
    EXPECT_TRUE(near(at(image, QPoint(static_cast<int>(box.left()) + 2, static_cast<int>(box.center().y()))),
                     rgb(Colour::TEXT)));
    EXPECT_GT(pixels_like(image, tip, Colour::PANEL), 40);
    EXPECT_GT(pixels_like(image, running, Colour::TEXT), 20);
    // The pointer is taken off the label and the tip is given the same time to close, so the
    // shared window goes to the next test without it.
    QTest::mouseMove(window(), QPoint(5, 5));
    for (int i = 0; i < 100 && tip->isVisible(); ++i) QTest::qWait(20);
    EXPECT_FALSE(tip->isVisible());
}

TEST_F(Pages, ASnapshotKeepsTheLogsPlaceAndThePatchRows) {
    bridge().apply(fleet(snapshot({reporting(A, true, report(ready_patch())), reporting(B, true, report())})));
    open(A);
    click("fetch-log");
    (void)sent();
    std::string text;
    // With 200 lines the list is far longer than its view, so a position of 600 can be reached and
    // kept.
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
    bridge().apply(FeedEvent::DeviceDone{fetch_log_command(), A, CommandResult(std::optional<std::string>(text))});
    QQuickItem* log = find("log-lines");
    ASSERT_NE(log, nullptr);
    log->setProperty("contentY", 600);
    settle();
    // The snapshot has the same kiosks and says nothing of the log. Had the redraw laid the lines
    // out anew, the position would not still be 600.
    bridge().apply(fleet(snapshot({reporting(A, true, report(ready_patch())), reporting(B, true, report())})));
    EXPECT_EQ(find("log-lines")->property("contentY").toDouble(), 600);

    click("패치·점검");
    QQuickItem* row = find("patch-" + A);
    ASSERT_NE(row, nullptr);
    bridge().apply(fleet(snapshot({reporting(A, false, report(ready_patch())), reporting(B, true, report())})));
    // Compares the items themselves: the same pointer means that the row was not destroyed and
    // built again. The state label beside it shows that the row did take the new data.
    EXPECT_EQ(find("patch-" + A), row);
    EXPECT_EQ(find("state-" + A)->property("label").toString(), "-");
}

TEST_F(Pages, AtTheSmallestWindowTheDevicePageKeepsItsButtonsAndScrollsToTheRest) {
    bridge().apply(fleet(snapshot({reporting(A, true, report())})));
    open(A);
    window()->resize(1240, 600);
    settle();
    QQuickItem* reboot = find("reboot");
    ASSERT_NE(reboot, nullptr);
    const QRectF box = reboot->mapRectToScene(QRectF(0, 0, reboot->width(), reboot->height()));
    // The header's last button has to end within the width of 1240.
    EXPECT_LE(box.right(), 1240);
    QQuickItem* scroll = find("device-scroll");
    const double end = scroll->property("contentHeight").toDouble() - scroll->height();
    EXPECT_GT(end, 0);
    scroll->setProperty("contentY", end);
    QQuickItem* last = find("info-4");
    ASSERT_NE(last, nullptr);
    // At the end of the scroll range the bottom of the last information row must lie within the
    // height of 600, or part of the card could not be reached.
    EXPECT_LE(last->mapToScene(QPointF(0, last->height())).y(), 600);
    scroll->setProperty("contentY", 0);
    // Back to the usual size, as the window is shared and other tests probe pictures at fixed
    // points.
    window()->resize(1360, 800);
    settle();
}

// ---- strips in view, the apply button, the log's order and wrapping ----

QRectF scene_rect(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

std::string numbered_log(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "2026-11-09 09:00:" + std::to_string(i) + " 줄 " + std::to_string(i) + "\n";
    return text;
}

// The header's restart buttons stay in view while the page below them scrolls; the strip they
// arm stands at the top of the scrolled part and must come into view with its question.
TEST_F(Pages, AStripArmedWhileTheDevicePageIsScrolledDownOpensInView) {
    bridge().apply(fleet(snapshot({reporting(A, true, report())})));
    open(A);
    click("fetch-log");
    (void)sent();
    bridge().apply(
        FeedEvent::DeviceDone{fetch_log_command(), A, CommandResult(std::optional<std::string>(numbered_log(200)))});
    QQuickItem* scroll = find("device-scroll");
    ASSERT_NE(scroll, nullptr);
    // The range is worked out at each call, because an open strip adds to the content's height and
    // the second round starts with one open.
    auto scroll_to_end = [&] {
        const double end = scroll->property("contentHeight").toDouble() - scroll->height();
        EXPECT_GT(end, 0);
        scroll->setProperty("contentY", end);
        settle();
    };
    // Armed, then replaced by the other command while scrolled down again.
    for (const std::string button : {"restart-app", "reboot"}) {
        scroll_to_end();
        // In the second round the first question is still open and is replaced without being
        // cancelled, so the page must bring the strip into view again and not only when it first
        // appears.
        click(button);
        QQuickItem* strip = find("confirm-strip");
        ASSERT_NE(strip, nullptr) << button;
        const QImage image = shot("device-confirm-" + button);
        const QRectF box = scene_rect(strip);
        const QRectF viewport = scene_rect(scroll);
        // The whole strip must lie in the scrolled view; overlapping it is not enough. The item
        // exists in either case, so finding it would not show that a person can see it.
        EXPECT_TRUE(viewport.contains(box))
            << button << ": the strip at y " << box.top() << " to " << box.bottom() << ", the page's view from "
            << viewport.top() << " to " << viewport.bottom();
        EXPECT_TRUE(near(at(image, strip->mapToScene(QPointF(strip->width() / 2, 3)).toPoint()), rgb(Colour::RED_BG)))
            << button;
        EXPECT_GT(pixels_like(image, find("confirm-question"), Colour::RED), 40) << button;
        QQuickItem* go = find("confirm-go");
        ASSERT_NE(go, nullptr);
        EXPECT_TRUE(viewport.contains(scene_rect(go))) << button;
    }
    // The strip now belongs to the second command, and cancelling it leaves nothing sent from
    // either round.
    EXPECT_EQ(find("confirm-go")->property("label").toString(), "재시작");
    click("confirm-cancel");
    EXPECT_TRUE(sent().empty());
}

// The patch list scrolls by itself under the page's top: a strip asked for from its last row
// opens under the top bar, in view at the smallest window, and the row stays in sight.
TEST_F(Pages, AStripAskedFromTheLastRowOfALongPatchListOpensInView) {
    std::vector<proto::DeviceView> devices;
    // Forty rows are more than the small window can show. The number is padded to eight digits, so
    // the last id is KSK-00000040.
    for (int i = 1; i <= 40; ++i)
        devices.push_back(reporting(fmt::format("KSK-{:08}", i), true, report(ready_patch()), proto::Channel::Prod));
    const std::string last = fmt::format("KSK-{:08}", 40);
    bridge().apply(fleet(with_targets(snapshot(std::move(devices)))));
    window()->resize(1240, 600);
    click("패치·점검");
    QQuickItem* list = find("patch-rows");
    ASSERT_NE(list, nullptr);
    // Twice: the first pass lays out the rows it reaches, the second places them.
    for (int pass = 0; pass < 2; ++pass) {
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
        settle();
    }
    QQuickItem* apply = find("apply-" + last);
    ASSERT_NE(apply, nullptr);
    // A precondition for the rest: the button must be in full view before the click, or the later
    // check that it stayed in sight would mean nothing.
    ASSERT_TRUE(scene_rect(list).contains(scene_rect(apply)))
        << scene_rect(list).top() << " " << scene_rect(list).bottom() << " " << scene_rect(list).left() << " "
        << scene_rect(list).right() << " / " << scene_rect(apply).top() << " " << scene_rect(apply).bottom() << " "
        << scene_rect(apply).left() << " " << scene_rect(apply).right();
    click("apply-" + last);
    QQuickItem* strip = find("confirm-strip");
    ASSERT_NE(strip, nullptr);
    const QImage image = shot("patch-confirm-last-row");
    const QRectF box = scene_rect(strip);
    // Checked against the window and then against the page, since an item can lie inside its page
    // and still be off the screen.
    EXPECT_TRUE(QRectF(0, 0, window()->width(), window()->height()).contains(box))
        << "the strip at y " << box.top() << " to " << box.bottom();
    EXPECT_TRUE(scene_rect(find("patch-page")).contains(box));
    // The strip took its room from the list; the row it asks about is still in sight.
    EXPECT_TRUE(scene_rect(list).contains(scene_rect(find("apply-" + last))))
        << "the row's button at y " << scene_rect(find("apply-" + last)).top() << ", the list ends at "
        << scene_rect(list).bottom();
    EXPECT_EQ(text_of("confirm-question"),
              QString::fromStdString(last + " 의 앱을 " + version_text +
                                     " 으로 바꿔 띄울까요? 손님 화면이 잠깐 꺼집니다. 제대로 뜨지 않으면 기기가 스스로 "
                                     "되돌립니다."));
    EXPECT_GT(pixels_like(image, find("confirm-question"), Colour::RED), 40);
    EXPECT_GT(pixels_like(image, find("patch-go"), Colour::DANGER), 200);
    click("patch-cancel");
    // The size is put back for the tests that follow in the same window.
    window()->resize(1360, 800);
    settle();
}

// "적용" can act only where the kiosk would switch to something: its channel's target, fetched,
// not running yet. Elsewhere it is disabled and drawn as the disabled "되돌리기" beside it, not
// as a dimmed blue button that seems to wait for its turn.
TEST_F(Pages, ApplyIsEnabledOnlyWhereSomethingIsToApplyAndLooksLikeRollbackWhereNot) {
    const auto v = *proto::release_version_from_str(version_text);
    proto::PatchReport applied = ready_patch();
    // The current slot now holds the very version that is the target, which leaves nothing to
    // apply.
    applied.current = proto::AppSlot{proto::AppSlotRelease{v}};
    proto::PatchReport failed{v,
                              std::nullopt,
                              std::string("내려받기가 끊겼습니다"),
                              proto::AppSlot{proto::AppSlotBundled{}},
                              proto::AppSlot{proto::AppSlotBundled{}},
                              std::nullopt};
    const std::string C = "KSK-CCCCCCCC", D = "KSK-DDDDDDDD", E = "KSK-EEEEEEEE";
    // One kiosk for each case: A can apply, B runs the target already, C has not got the download,
    // D is in a channel without a target, and E is off line. Only A's button may be enabled.
    auto s = snapshot({reporting(A, true, report(ready_patch()), proto::Channel::Dev),
                       reporting(B, true, report(applied), proto::Channel::Dev),
                       reporting(C, true, report(failed), proto::Channel::Dev),
                       // Still names the target its channel had before it was removed.
                       reporting(D, true, report(ready_patch()), proto::Channel::Prod),
                       reporting(E, false, report(ready_patch()), proto::Channel::Dev)});
    s.channels = {proto::ChannelView{proto::Channel::Dev, proto::ChannelTarget{v, std::nullopt}},
                  proto::ChannelView{proto::Channel::Prod, proto::ChannelTarget{}}};
    bridge().apply(fleet(s));
    click("패치·점검");
    const QImage image = shot("patch-apply");
    // A point inside the button, left of its label: its fill over the card.
    auto fill = [&](const std::string& id) {
        // A missing button gives colour 0 and so a failed comparison, where reading through the
        // null item would crash the test.
        QQuickItem* b = find(id);
        return b ? at(image, b->mapToScene(QPointF(5, b->height() / 2)).toPoint()) : QRgb(0);
    };
    EXPECT_TRUE(active("apply-" + A));
    EXPECT_TRUE(near(fill("apply-" + A), rgb(Colour::ACCENT)));
    EXPECT_GT(pixels_like(image, find("apply-" + A), Colour::WHITE), 20);
    for (const std::string& id : {B, C, D, E}) {
        EXPECT_FALSE(active("apply-" + id)) << id;
        EXPECT_EQ(find("apply-" + id)->opacity(), 0.4) << id;
        // Compared with the rollback button of the same row, and then with the panel colour, so
        // the two cannot pass by being wrong in the same way.
        EXPECT_TRUE(near(fill("apply-" + id), fill("rollback-" + id))) << id;
        EXPECT_TRUE(near(fill("apply-" + id), rgb(Colour::PANEL))) << id;
        // Opacity alone would leave a pale blue fill, so no pixel of the accent colour may be
        // found in the button.
        EXPECT_EQ(pixels_like(image, find("apply-" + id), Colour::ACCENT), 0) << id;
    }
    click("apply-" + D);  // disabled: no strip
    EXPECT_EQ(find("confirm-strip"), nullptr);

    // Asked for A, which then runs the target before the operator confirms: go has nothing left.
    click("apply-" + A);
    EXPECT_TRUE(active("patch-go"));
    // A comes first in the list that was built above. Only its report is exchanged; the channels
    // and the other kiosks stay as they were while the question is open.
    s.devices[0] = reporting(A, true, report(applied), proto::Channel::Dev);
    bridge().apply(fleet(s));
    const QImage after = shot("patch-confirm-applied-meanwhile");
    ASSERT_NE(find("patch-go"), nullptr);
    // The go button is worked out anew from the latest snapshot, not from the moment the question
    // was asked. A now runs the target, so confirming sends nothing.
    EXPECT_FALSE(active("patch-go"));
    EXPECT_FALSE(active("apply-" + A));
    click("patch-go");
    EXPECT_TRUE(sent().empty());
    EXPECT_NE(find("confirm-strip"), nullptr);  // the question stays until it is cancelled
    (void)after;
    // Takes the open question away, so the next test does not find it in the shared window.
    click("patch-cancel");
}

// Long enough to take more than one row in the log card, with blanks between its words where a row
// may end. Both log tests below depend on its wrapping or its exact text.
const std::string long_korean_line =
    "2026-11-09 09:00:59 앱이 짧은 시간에 여러 번 죽어서 런처가 다시 띄우기를 멈췄습니다. 로그를 확인한 뒤 앱 "
    "재시작으로 다시 시도해 주세요. 이 기기입니다.";

class LogPages : public Pages {
protected:
    // Asks for the log and answers in the same step. The answer is addressed to A, so A's page has
    // to be open before this is called.
    void fetch(const std::string& text) {
        click("fetch-log");
        (void)sent();
        bridge().apply(FeedEvent::DeviceDone{fetch_log_command(), A, CommandResult(std::optional<std::string>(text))});
    }
    // The index of the topmost line drawn in the log card's view.
    int first_visible() {
        // Goes through the lines by index and keeps the one whose top is highest among those that
        // overlap the view. A line cut by the view's edge counts as visible, and the result is -1
        // when none overlaps.
        QQuickItem* log = find("log-lines");
        const QRectF view = scene_rect(log);
        int first = -1;
        double top = 1e9;
        for (int i = 0; i < log->property("count").toInt(); ++i) {
            QQuickItem* line = find_in(log, QString::fromStdString("log-line-" + std::to_string(i)));
            // A list view builds items only near what it shows, so most indexes of a long log may
            // have none.
            if (!line) continue;
            const QRectF r = scene_rect(line);
            if (r.bottom() > view.top() && r.top() < view.bottom() && r.top() < top) {
                top = r.top();
                first = i;
            }
        }
        return first;
    }
};

// A fetched log shows its newest line first, at the top of the card, each time one arrives.
TEST_F(LogPages, TheLogOpensOnItsNewestLine) {
    bridge().apply(fleet(snapshot({reporting(A, true, report())})));
    open(A);
    // The 199 numbered lines and the long one make 200. The long line comes last in the text and
    // is therefore item 0.
    fetch(numbered_log(199) + long_korean_line + "\n");
    QQuickItem* log = find("log-lines");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->property("count").toInt(), 200);
    QQuickItem* newest = find("log-line-0");
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->property("text").toString(), QString::fromStdString(long_korean_line));
    EXPECT_EQ(first_visible(), 0);
    // Under the list's top padding, and on the screen without scrolling the page.
    EXPECT_GE(scene_rect(newest).top(), scene_rect(log).top() + log->property("topMargin").toDouble() - 0.5);
    // The page has a scroll of its own around the log card, so the line must also end above the
    // bottom of that outer view.
    EXPECT_LT(scene_rect(newest).bottom(), scene_rect(find("device-scroll")).bottom());
    const QImage image = shot("device-log");
    EXPECT_GT(pixels_like(image, newest, Colour::MUTED), 40);
    // Numbering starts at 0, so the last of the 199 lines carries 198, and it follows the long
    // line in the reversed list.
    EXPECT_EQ(text_of("log-line-1"), "2026-11-09 09:00:198 줄 198");

    // Scrolled down, then fetched again with as many lines: the new log opens on its newest
    // line too.
    log->setProperty("contentY", 600);
    settle();
    EXPECT_NE(first_visible(), 0);
    fetch(numbered_log(199) + "2026-11-09 09:01:00 마지막 줄\n");
    EXPECT_EQ(log->property("count").toInt(), 200);
    EXPECT_EQ(text_of("log-line-0"), "2026-11-09 09:01:00 마지막 줄");
    EXPECT_EQ(first_visible(), 0);
}

// A log line wider than the card breaks at its spaces, not inside a Korean word.
TEST_F(LogPages, ALongKoreanLineWrapsBetweenWords) {
    bridge().apply(fleet(snapshot({reporting(A, true, report())})));
    open(A);
    fetch(long_korean_line + "\n");
    QQuickItem* line = find("log-line-0");
    ASSERT_NE(line, nullptr);
    const QImage image = shot("device-log-wrapped");
    // The line's own layout, with its font, width and wrapping: each row but the last ends at a
    // space.
    const QString text = line->property("text").toString();
    // The drawn item does not tell where its rows end, so the same text is laid out again here
    // with the item's own font, wrap mode and width.
    QTextLayout layout(text, line->property("font").value<QFont>());
    QTextOption option;
    option.setWrapMode(static_cast<QTextOption::WrapMode>(line->property("wrapMode").toInt()));
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<int> ends;
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        // A row takes up its share of the text when it gets its width, so its start and length are
        // read only after this.
        row.setLineWidth(line->width());
        ends.push_back(row.textStart() + row.textLength());
    }
    layout.endLayout();
    // Equal row counts tie the layout made here to the one on the screen; without that the ends
    // found below would say nothing about the drawn line.
    EXPECT_EQ(static_cast<int>(ends.size()), line->property("lineCount").toInt());
    ASSERT_GE(ends.size(), 2u) << "the line should wrap in the card";
    // The last row ends with the text and not at a break, so it is left out. Writing i + 1 on the
    // left avoids a subtraction from an unsigned size.
    for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
        const int end = ends[i];
        // end is one past the row, so the character before it is the row's last. Qt counts the
        // blank at the break as part of the row it closes.
        EXPECT_TRUE(end > 0 && text[end - 1].isSpace())
            << "row " << i << " ends inside a word: \"" << text.left(end).toStdString() << "\"";
    }
    // Both rows are drawn, inside the card.
    const QRectF box = scene_rect(line);
    // Two rows of the 12 pixel font need at least 24 pixels of height.
    EXPECT_GE(box.height(), 2 * 12);
    EXPECT_LE(box.right(), scene_rect(find("log-card")).right());
    EXPECT_GT(pixels_like(image, line, Colour::MUTED), 80);
}

TEST_F(Pages, LogoutSendsItsCommand) {
    bridge().apply(fleet(snapshot({})));
    click("logout");
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    // Log-out goes at the first click, with no question before it.
    EXPECT_EQ(commands[0], FeedCommand(FeedCommand::Logout{}));
}

// ---- the patch list's model ----

// What the list hears: nothing while the rows stay; the whole range changed, in place, for the
// same kiosks in a new snapshot or under a command sent; a reset when the kiosks differ.
TEST(PatchModelTest, ACommandOutOrANewSnapshotOfTheSameKiosksChangesEveryRowInPlace) {
    Harness h;
    PatchModel model;
    // The two signals are counted over the whole test and never reset, so each expected number
    // includes the steps before it.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    auto redraw = [&] { model.update(patch_view(h.m).rows); };
    auto row = [&](int at) { return model.data(model.index(at), PatchModel::Item).toMap(); };
    // A name that is not in the row gives an empty map, and enabled then reads as false. The check
    // that apply is enabled at the start is what shows that the name is right.
    auto button = [&](int at, const char* name) { return row(at).value(name).toMap(); };

    h.m.apply_feed_event(
        fleet(with_targets(snapshot({reporting(A, true, report(ready_patch())), reporting(B, true, report())}))));
    h.m.select_page(Page::Patch);
    redraw();
    // Going from no rows to two is a change of kiosks, so the first fill is a reset and no
    // dataChanged.
    EXPECT_EQ(reset.count(), 1);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(row(1).value("kiosk").toString(), qtext(B));
    EXPECT_EQ(row(0).value("stateLabel").toString(), QStringLiteral("준비됨"));
    EXPECT_TRUE(button(0, "apply").value("enabled").toBool());

    // A typed target redraws the same rows.
    h.m.edit_target(proto::Channel::Dev);
    redraw();
    // The edited target belongs to the channel's card, so the rows come out equal and the model
    // stays silent.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(reset.count(), 1);

    // An apply out: every row's apply is disabled, the sending one says so.
    h.m.send_patch_command(A, proto::DeviceCommandApplyRelease{*proto::release_version_from_str(version_text)});
    redraw();
    // One signal covers the range from row 0 to row 1, where signalling each row by itself would
    // count 2.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 0);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 1);
    EXPECT_EQ(button(0, "apply").value("label").toString(), QStringLiteral("보내는 중…"));
    EXPECT_FALSE(button(0, "apply").value("enabled").toBool());
    EXPECT_TRUE(button(1, "move").value("enabled").toBool());

    h.m.apply_feed_event(
        fleet(with_targets(snapshot({reporting(A, false, report(ready_patch())), reporting(B, true, report())}))));
    redraw();
    // A has gone off line, but the kiosks and their order are the same, so this adds a second
    // dataChanged and no reset.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(row(0).value("stateLabel").toString(), QStringLiteral("-"));

    h.m.apply_feed_event(
        fleet(with_targets(snapshot({reporting(B, true, report()), reporting(A, false, report(ready_patch()))}))));
    redraw();
    // The same two kiosks in swapped order count as different rows. The model is reset, and the
    // number of dataChanged signals stays at 2.
    EXPECT_EQ(reset.count(), 2);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(row(0).value("kiosk").toString(), qtext(B));
}

}  // namespace

// The main function of these tests declares this name in the global namespace and calls it before
// its application object ends; the work is done by the function of the same name in
// window_testing.
void drop_shared_window() { hv::monitor::window_testing::drop_shared_window(); }
