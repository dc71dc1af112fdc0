// What the device and patch pages show for a state: the log's lines, the metrics and the
// information card, the media card's columns, the channel cards and the patch rows' buttons.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core_support.hpp"
#include "hv/monitor/views.hpp"

namespace {

namespace proto = hv::proto;
using namespace hv::monitor;
using namespace hv::monitor::testing;

const std::string A = "KSK-AAAAAAAA";
const std::string B = "KSK-BBBBBBBB";

// Dereferences the parse result unchecked, so callers must pass text that is a valid version.
proto::ReleaseVersion version(const std::string& text) { return *proto::release_version_from_str(text); }

// A healthy report without app or patch details, which tests add as they need them. Its numbers
// reappear as text: 12.6 is shown as 13%, and 3700 seconds as 1 hour 1 minute, with the 40 seconds
// dropped.
proto::LauncherReport report() {
    proto::LauncherReport r;
    r.launcher_version = "0.1.0";
    r.host = proto::HostInfo{"front-desk", "Windows 11 Pro 23H2"};
    r.metrics = proto::HostMetrics{12.6f, 2048, 8192, 100'000, 3700};
    return r;
}

// The stamp of 95'000 is what the crash loop test reads as a last report 5 seconds ago, so
// changing it changes that text.
proto::DeviceView reporting(const std::string& id, bool online, proto::LauncherReport r) {
    proto::DeviceView d = device(id, online);
    d.report = proto::Stamped{std::make_shared<const proto::LauncherReport>(std::move(r)), 95'000};
    return d;
}

// A kiosk that fetched `target` and keeps it ready, running the bundled app.
proto::LauncherReport staged(const std::string& target, bool previous = false) {
    // Target and staged version agree while the bundled app still runs, which is the state the
    // patch page calls ready. The optional previous slot is what makes a rollback possible.
    proto::LauncherReport r = report();
    proto::PatchReport p;
    p.target = version(target);
    p.staged = version(target);
    p.current = proto::AppSlot{proto::AppSlotBundled{}};
    if (previous) p.previous = proto::AppSlot{proto::AppSlotBundled{}};
    r.patch = p;
    return r;
}

// A carriage return is dropped only in front of a line feed; alone it stays in the line. A final
// line feed ends the last line and opens no new one, so "\n" is one empty line while the empty
// text has none.
TEST(LogLines, AreCutAtLineFeedsWithoutAnEmptyLastLine) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\r\nb\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}}, {"", {}}, {"\n", {""}},
        {"one", {"one"}},         {"a\rb\r\n", {"a\rb"}},
    };
    for (const auto& c : cases) EXPECT_EQ(log_lines(c.text), c.lines) << c.text;
}

TEST(DeviceView, AnAbsentDeviceShowsTheShortFormWithEveryCommandDisabled) {
    Harness h;
    // Opened before any snapshot has come, so the page knows the id but finds no device for it.
    h.m.open_device(A);
    auto v = device_view(h.m);
    EXPECT_FALSE(v.listed);
    EXPECT_EQ(v.absent_note, "이 기기는 지금 목록에 없습니다. 왼쪽의 기기 메뉴로 돌아가 주세요.");
    EXPECT_FALSE(v.chip);
    // One check over three flags: a single enabled button is enough to fail it.
    EXPECT_FALSE(v.fetch_log.enabled || v.restart_app.enabled || v.reboot.enabled);
    // The page is not opened again. The view is built anew from the model, so the device appears
    // as soon as a snapshot lists it.
    h.m.apply_feed_event(fleet(snapshot({reporting(A, true, report())})));
    v = device_view(h.m);
    EXPECT_TRUE(v.listed);
    EXPECT_EQ(v.chip, "온라인");
    EXPECT_EQ(v.chip_fg, Colour::GREEN);
    EXPECT_TRUE(v.fetch_log.enabled && v.restart_app.enabled && v.reboot.enabled);
}

TEST(DeviceView, AnOfflineDeviceKeepsItsReportedNamesAndShowsDashesForTheRest) {
    Harness h;
    proto::LauncherReport r = report();
    // The last report says the app is crash looping. The warning must still stay away, since an
    // old report says nothing about a kiosk that is off line now.
    r.app = proto::AppReport{proto::AppState::CrashLooping, "2026.11.09-1", 7};
    h.m.apply_feed_event(fleet(snapshot({reporting(A, false, r)})));
    h.m.open_device(A);
    auto v = device_view(h.m);
    EXPECT_EQ(v.chip, "오프라인");
    EXPECT_EQ(v.chip_fg, Colour::MUTED);
    EXPECT_EQ(v.chip_bg, Colour::GREY_BG);
    EXPECT_FALSE(v.fetch_log.enabled || v.restart_app.enabled || v.reboot.enabled);
    EXPECT_FALSE(v.crash_loop);
    EXPECT_EQ(v.log_note, "기기가 꺼져 있어 로그를 가져올 수 없습니다.");
    EXPECT_EQ(v.media_note, "기기가 꺼져 있어 음악과 영상을 볼 수 없습니다.");
    ASSERT_EQ(v.metrics.size(), 4u);
    // Measured values from the last report would be out of date, so each cell shows a dash. The
    // host's name, its system and the launcher's version do not change by being switched off and
    // stay visible below; the app row, which describes a running state, gets the dash as well.
    for (const auto& cell : v.metrics) EXPECT_EQ(cell.value, "-") << cell.label;
    ASSERT_EQ(v.info.size(), 5u);
    EXPECT_EQ(v.info[0].value, "front-desk");
    EXPECT_EQ(v.info[1].value, "Windows 11 Pro 23H2");
    EXPECT_EQ(v.info[2].value, "0.1.0");
    EXPECT_EQ(v.info[4].value, "-");
}

TEST(DeviceView, ACrashLoopWarnsAndColoursTheAppRowRed) {
    Harness h;
    proto::LauncherReport r = report();
    r.app = proto::AppReport{proto::AppState::CrashLooping, "2026.11.09-1", 7};
    r.iot_api = "http://10.0.0.9:8080";
    h.m.apply_feed_event(fleet(snapshot({reporting(A, true, r)})));
    h.m.open_device(A);
    auto v = device_view(h.m);
    EXPECT_TRUE(v.crash_loop);
    EXPECT_EQ(v.info[4].label, "키오스크 앱");
    // State, version and the restarts of the last 24 hours, joined with dots. The row above shows
    // how a missing part looks: a dash stands before the address.
    EXPECT_EQ(v.info[4].value, "반복 종료 · 2026.11.09-1 · 24시간 동안 다시 띄움 7회");
    EXPECT_EQ(v.info[4].colour, Colour::RED);
    EXPECT_EQ(v.info[3].value, "- · http://10.0.0.9:8080");
    EXPECT_EQ(v.metrics[0].label, "CPU");
    // 12.6 is rounded to the nearest whole number, and the bar uses the same 13, so text and bar
    // cannot disagree.
    EXPECT_EQ(v.metrics[0].value, "13%");
    EXPECT_EQ(v.metrics[0].bar, 13);
    EXPECT_EQ(v.metrics[3].label, "켜진 시간");
    EXPECT_EQ(v.metrics[3].value, "1시간 1분");
    EXPECT_FALSE(v.metrics[3].mono);
    EXPECT_EQ(v.metrics[3].note, "마지막 보고 5초 전");

    // Without a version the state and the count only.
    r.app = proto::AppReport{proto::AppState::Starting, std::nullopt, 0};
    h.m.apply_feed_event(fleet(snapshot({reporting(A, true, r)})));
    v = device_view(h.m);
    EXPECT_FALSE(v.crash_loop);
    EXPECT_EQ(v.info[4].value, "시작 중 · 24시간 동안 다시 띄움 0회");
    EXPECT_EQ(v.info[4].colour, Colour::AMBER);
}

TEST(DeviceView, AFetchOutRelabelsTheLogButtonAndDisablesEveryCommand) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({reporting(A, true, report())})));
    h.m.open_device(A);
    // Asking only opens the question. The text names the kiosk, and the command is kept in the
    // view for the go button to send.
    h.m.ask_device_command(proto::DeviceCommandReboot{});
    auto v = device_view(h.m);
    EXPECT_EQ(v.confirm, A + " 의 PC 를 지금 재시작할까요? 화면이 꺼졌다가 다시 켜집니다.");
    EXPECT_EQ(v.confirm_command, proto::DeviceCommand(proto::DeviceCommandReboot{}));
    (void)h.sent();
    h.m.send_device_command(fetch_log_command());
    // Taking what was sent also empties the list. It was emptied once before the fetch, so the
    // single entry here is the fetch and not something from opening the page.
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], FeedCommand(FeedCommand::Device{fetch_log_command(), A}));
    // A question may still be opened while the fetch is out. Its go button has its label but is
    // disabled.
    h.m.ask_device_command(proto::DeviceCommandRestartApp{});
    v = device_view(h.m);
    EXPECT_EQ(v.fetch_log.label, "가져오는 중…");
    EXPECT_FALSE(v.fetch_log.enabled || v.restart_app.enabled || v.reboot.enabled || v.confirm_go.enabled);
    EXPECT_FALSE(v.confirm_command);  // go has nothing to send while a command is out
    EXPECT_EQ(v.confirm_go.label, "앱 재시작");

    // The answer ends the fetch, so the note goes and the lines appear. The text is cut as in the
    // log_lines test and then turned round.
    h.m.apply_feed_event(
        FeedEvent::DeviceDone{fetch_log_command(), A, CommandResult(std::optional<std::string>("a\r\nb\n"))});
    v = device_view(h.m);
    EXPECT_EQ(v.log_lines, (std::vector<std::string>{"b", "a"}));  // the newest first
    EXPECT_EQ(v.logs_received, 1u);
    EXPECT_FALSE(v.log_note);
    EXPECT_EQ(v.log_caption, "마지막 200줄");
    h.m.send_device_command(fetch_log_command());
    // An empty log is an answer as well: it counts as received, making two, and the page says that
    // the log is empty instead of showing no lines without a word.
    h.m.apply_feed_event(FeedEvent::DeviceDone{fetch_log_command(), A, CommandResult(std::optional<std::string>(""))});
    EXPECT_EQ(device_view(h.m).log_note, "로그가 비어 있습니다.");
    EXPECT_EQ(device_view(h.m).logs_received, 2u);
}

TEST(DeviceView, TheMediaCardReadsThenShowsTwoColumnsWithTheirStopButtons) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({reporting(A, true, report())})));
    h.m.open_device(A);
    // Opening the page has already asked for the media status, so the card says that it is reading
    // although the test sent nothing.
    auto v = device_view(h.m);
    EXPECT_EQ(v.media_note, "이 기기가 지금 트는 음악과 영상을 읽는 중입니다.");
    EXPECT_EQ(v.media_read.label, "읽는 중…");
    EXPECT_FALSE(v.media_read.enabled);
    // One style whose second track is paused, no video on, and an empty list of videos. This gives
    // one column with something to stop and one with nothing.
    const std::string status =
        R"({"music":{"style":"s1","style_name":"잔잔한","track":"a.mp3","number":2,"playing":false},)"
        R"("video":null,"styles":[{"id":"s1","name":"잔잔한","tracks":["a.mp3","b.mp3"]}],"videos":[]})";
    // Carries the model's own media_seq, the number of the read that opening the page sent out.
    h.m.apply_feed_event(FeedEvent::MediaDone{h.m.media_seq, proto::MediaCommandStatus{}, A,
                                              CommandResult(std::optional<std::string>(status))});
    v = device_view(h.m);
    EXPECT_FALSE(v.media_note);
    EXPECT_EQ(v.media_read.label, "다시 읽기");
    ASSERT_EQ(v.media.size(), 2u);
    const MediaColumn& music = v.media[0];
    // The label joins the style's name, the track number and the paused mark. It is green and can
    // be stopped, because a paused style is still the chosen one.
    EXPECT_EQ(music.label, "잔잔한 · 2번째 곡 (멈춤)");
    EXPECT_EQ(music.label_colour, Colour::GREEN);
    EXPECT_EQ(music.stop.id, "stop-음악");
    EXPECT_TRUE(music.stop.enabled);
    EXPECT_EQ(music.stop_command, proto::MediaCommand(proto::MediaCommandStopMusic{}));
    ASSERT_EQ(music.rows.size(), 1u);
    EXPECT_TRUE(music.rows[0].item.playing);  // paused still counts as playing
    EXPECT_EQ(music.rows[0].element_id, "play-style-s1");
    const MediaColumn& video = v.media[1];
    EXPECT_EQ(video.list_id, "list-두 번째 모니터");
    // With no video on, the label says the clock screen is showing, in a faint colour, and there
    // is nothing to stop. The empty list gets a text of its own.
    EXPECT_EQ(video.label, "끔 (시계 화면)");
    EXPECT_EQ(video.label_colour, Colour::FAINT);
    EXPECT_FALSE(video.stop.enabled);
    EXPECT_EQ(video.empty_text, "미디어 폴더에 영상이 없습니다.");

    // A play out disables every media button; the read keeps its label.
    h.m.send_media(music.rows[0].command);
    v = device_view(h.m);
    EXPECT_EQ(v.media_read.label, "다시 읽기");
    EXPECT_FALSE(v.media_read.enabled || v.media[0].stop.enabled || v.media[0].rows[0].enabled);
}

TEST(ChannelCards, CountTheirOwnChannelsRowsByState) {
    Harness h;
    // dev: applied, ready, fetching, rolled back, off line, no target; prod: one ready.
    auto with_patch = [](const std::string& id, bool online, std::optional<proto::PatchReport> p,
                         proto::Channel channel) {
        // Gives a kiosk just the patch state and the channel that a case needs; the rest of the
        // report is the healthy one.
        proto::LauncherReport r = report();
        r.patch = std::move(p);
        proto::DeviceView d = reporting(id, online, r);
        d.channel = channel;
        return d;
    };
    const auto v1 = version("1.0");
    // The states differ in few fields: applied runs the release it should, ready has it staged but
    // runs the bundled app, fetching has a target and nothing staged, and rolled is ready with a
    // rollback on record.
    proto::PatchReport applied{v1,           v1,          std::nullopt, proto::AppSlot{proto::AppSlotRelease{v1}},
                               std::nullopt, std::nullopt};
    proto::PatchReport ready{v1, v1, std::nullopt, proto::AppSlot{proto::AppSlotBundled{}}, std::nullopt, std::nullopt};
    proto::PatchReport fetching{v1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    proto::PatchReport rolled{v1,           v1,
                              std::nullopt, proto::AppSlot{proto::AppSlotBundled{}},
                              std::nullopt, proto::ApplyReport{v1, proto::ApplyPhase::RolledBack, "안 떴음"}};
    proto::PatchReport none{};
    const auto dev = proto::Channel::Dev;
    auto s = snapshot({with_patch("KSK-00000001", true, applied, dev), with_patch("KSK-00000002", true, ready, dev),
                       with_patch("KSK-00000003", true, fetching, dev), with_patch("KSK-00000004", true, rolled, dev),
                       with_patch("KSK-00000005", false, ready, dev), with_patch("KSK-00000006", true, none, dev),
                       with_patch("KSK-00000007", true, ready, proto::Channel::Prod)});
    // Only prod gets an entry. The dev kiosks still name 1.0 in their own reports, which lets the
    // rows show that the channel's target decides and not the kiosk's.
    s.channels = {proto::ChannelView{proto::Channel::Prod, proto::ChannelTarget{v1, std::nullopt}}};
    h.m.apply_feed_event(fleet(s));
    h.m.select_page(Page::Patch);
    auto v = patch_view(h.m);
    ASSERT_EQ(v.channels.size(), 2u);
    auto texts = [](const ChannelCard& c) {
        std::vector<std::string> out;
        for (const auto& b : c.counters) out.push_back(b.text);
        return out;
    };
    // The parts add up to 5 of 6: the kiosk without a target is in the total only. The one off
    // line holds a ready release but counts as off line and not as ready.
    EXPECT_EQ(texts(v.channels[0]),
              (std::vector<std::string>{"기기 6", "적용됨 1", "준비됨 1", "진행 중 1", "손볼 것 1", "오프라인 1"}));
    EXPECT_EQ(texts(v.channels[1]),
              (std::vector<std::string>{"기기 1", "적용됨 0", "준비됨 1", "진행 중 0", "손볼 것 0", "오프라인 0"}));
    EXPECT_EQ(v.channels[0].target, std::nullopt);
    EXPECT_EQ(v.channels[1].target, "1.0");
    EXPECT_EQ(sidebar_view(h.m).entries[2].badge, 1u);  // the rolled-back one
    EXPECT_EQ(v.channels[0].edit.id, "edit-target-dev");
    // One row for each kiosk of both channels, in the snapshot's order, so index 3 is the
    // rolled-back one, 4 the one off line and 6 the one in prod.
    ASSERT_EQ(v.rows.size(), 7u);
    EXPECT_EQ(v.rows[3].state_label, "되돌림");
    EXPECT_EQ(v.rows[3].row.detail, "안 떴음");
    // Its channel has no target any more: nothing to apply, though the kiosk still names one.
    EXPECT_FALSE(v.rows[3].apply.enabled);
    EXPECT_FALSE(v.rows[3].applies);
    EXPECT_TRUE(v.rows[6].apply.enabled);  // prod's target, fetched
    EXPECT_EQ(v.rows[4].state_label, "-");
    EXPECT_EQ(v.rows[4].text, Colour::MUTED);
    EXPECT_FALSE(v.rows[4].apply.enabled);
    // A kiosk off line cannot apply anything, but moving it to another channel is a request to the
    // server and stays possible.
    EXPECT_TRUE(v.rows[4].move.enabled);

    // The editor: no clear without a target; blanks leave set disabled.
    h.m.edit_target(proto::Channel::Dev);
    v = patch_view(h.m);
    EXPECT_TRUE(v.channels[0].editing);
    EXPECT_FALSE(v.channels[0].clear);
    EXPECT_EQ(v.channels[0].hint, "hv-release pack 으로 올린 버전. 예: 2026.11.09-1");
    // Text of blanks counts as empty, so it cannot be set as a target.
    h.m.patch_page.target_text = "   ";
    EXPECT_FALSE(patch_view(h.m).channels[0].set.enabled);
    // Only one card is edited at a time: opening prod's editor closes dev's. Prod has a target, so
    // its card offers to clear it.
    h.m.edit_target(proto::Channel::Prod);
    v = patch_view(h.m);
    EXPECT_FALSE(v.channels[0].editing);
    ASSERT_TRUE(v.channels[1].clear);
    EXPECT_TRUE(v.channels[1].clear->enabled);
    // Any request that is out locks the buttons that would send another, on both cards; this one
    // has nothing to do with a target. Cancel sends nothing and stays usable.
    h.m.send_request(FeedRequest::SetChannel{A, dev});
    v = patch_view(h.m);
    EXPECT_FALSE(v.channels[0].edit.enabled || v.channels[1].set.enabled || v.channels[1].clear->enabled);
    EXPECT_TRUE(v.channels[1].cancel.enabled);
}

TEST(PatchView, AnApplyOutDisablesEveryRowsApplyAndRollbackButNotTheMoves) {
    Harness h;
    // Both kiosks are ready and have a slot to go back to, so each button that is disabled later
    // is so because of the command and not because of the kiosk's state.
    auto s =
        snapshot({reporting(A, true, staged("2026.11.09-1", true)), reporting(B, true, staged("2026.11.09-1", true))});
    s.channels = {
        proto::ChannelView{proto::Channel::Prod, proto::ChannelTarget{version("2026.11.09-1"), std::nullopt}}};
    h.m.apply_feed_event(fleet(s));
    h.m.select_page(Page::Patch);
    auto v = patch_view(h.m);
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.rows[0].state_label, "준비됨");
    // An ASSERT, because the command is dereferenced right after and exists only while the button
    // is enabled.
    ASSERT_TRUE(v.rows[0].apply.enabled && v.rows[0].rollback.enabled);
    h.m.ask_patch_command(A, *v.rows[0].apply_command);
    v = patch_view(h.m);
    EXPECT_EQ(v.confirm, A + " 의 앱을 2026.11.09-1 으로 바꿔 띄울까요? 손님 화면이 잠깐 꺼집니다. 제대로 뜨지 "
                             "않으면 기기가 스스로 되돌립니다.");
    ASSERT_TRUE(v.go_command);
    h.m.send_patch_command(v.go_command->kiosk_id, v.go_command->command);
    // Leaves the page and comes back, to show that the command still out is not forgotten with the
    // page's own state. The label below would otherwise read as before.
    h.m.select_page(Page::Devices);
    h.m.select_page(Page::Patch);
    v = patch_view(h.m);
    EXPECT_EQ(v.rows[0].apply.label, "보내는 중…");
    // The apply went to one kiosk, yet both rows are locked for apply and rollback. Moves go to
    // the server and not to the kiosk, so they stay open.
    for (std::size_t i = 0; i < v.rows.size(); ++i) {
        const PatchRowItem row = v.rows[i];
        EXPECT_FALSE(row.apply.enabled || row.rollback.enabled) << row.row.kiosk_id;
        EXPECT_TRUE(row.move.enabled) << row.row.kiosk_id;
    }
    // A question about the other kiosk can be opened meanwhile, but its go is disabled and holds
    // no command until the first one is answered.
    h.m.ask_patch_command(B, proto::DeviceCommandRollbackRelease{});
    v = patch_view(h.m);
    EXPECT_EQ(v.confirm, B + " 를 적용하기 전 버전으로 되돌릴까요? 손님 화면이 잠깐 꺼집니다.");
    EXPECT_FALSE(v.patch_go.enabled);
    EXPECT_FALSE(v.go_command);
}

// "적용" is offered where the kiosk would switch to something: the target of its channel as the
// snapshot has it now, fetched and not running yet, or rolled back from.
TEST(PatchView, ApplyIsOfferedOnlyWhereTheKioskHasItsChannelsTargetFetchedAndNotRunning) {
    const std::string v1 = "2026.11.09-1";
    const std::string v2 = "2026.11.10-1";
    // Starts from a kiosk that is ready, with a slot before, and changes one thing, so a case that
    // is not offered shows the reason by itself.
    auto with = [&](auto change) {
        proto::LauncherReport r = staged(v1, true);
        change(*r.patch);
        return r;
    };
    auto same = [](proto::PatchReport&) {};
    struct Case {
        const char* what;
        proto::LauncherReport report;
        std::optional<std::optional<std::string>> channel;  // none: no entry; inner none: no app target
        bool online;
        bool applies;
    };
    // Each entry gives the report, the channel's target, whether the kiosk is on line and whether
    // apply is offered. An empty inner optional makes a prod entry with no target, while
    // std::nullopt leaves out the list of channels. After a rollback the release is offered again
    // only as long as its files are still staged.
    const Case cases[] = {
        {"fetched the channel's target", with(same), std::optional<std::string>(v1), true, true},
        {"the channel's target was removed", with(same), std::optional<std::string>(), true, false},
        {"the snapshot names no target for the channel", with(same), std::nullopt, true, false},
        {"the channel has moved on", with(same), std::optional<std::string>(v2), true, false},
        {"runs the target already",
         with([&](proto::PatchReport& p) { p.current = proto::AppSlot{proto::AppSlotRelease{version(v1)}}; }),
         std::optional<std::string>(v1), true, false},
        {"still fetching", with([](proto::PatchReport& p) { p.staged.reset(); }), std::optional<std::string>(v1), true,
         false},
        {"rolled back, still fetched", with([&](proto::PatchReport& p) {
             p.apply = proto::ApplyReport{version(v1), proto::ApplyPhase::RolledBack, "안 떴음"};
         }),
         std::optional<std::string>(v1), true, true},
        {"rolled back, the files gone", with([&](proto::PatchReport& p) {
             p.apply = proto::ApplyReport{version(v1), proto::ApplyPhase::RolledBack, "안 떴음"};
             p.staged.reset();
         }),
         std::optional<std::string>(v1), true, false},
        {"applying", with([&](proto::PatchReport& p) {
             p.apply = proto::ApplyReport{version(v1), proto::ApplyPhase::Checking, std::nullopt};
         }),
         std::optional<std::string>(v1), true, false},
        {"off line", with(same), std::optional<std::string>(v1), false, false},
        {"has not heard of the target yet", with([](proto::PatchReport& p) { p.target.reset(); }),
         std::optional<std::string>(v1), true, false},
    };
    for (const Case& c : cases) {
        Harness h;
        auto s = snapshot({reporting(A, c.online, c.report)});
        if (c.channel) {
            proto::ChannelTarget target;
            if (*c.channel) target.app = version(**c.channel);
            // Dev always names the other version. The kiosk is in prod, so a view that took the
            // first entry or the wrong channel would fail the very first case.
            s.channels = {proto::ChannelView{proto::Channel::Dev, proto::ChannelTarget{version(v2), std::nullopt}},
                          proto::ChannelView{proto::Channel::Prod, target}};
        }
        h.m.apply_feed_event(fleet(s));
        h.m.select_page(Page::Patch);
        const PatchRowItem row = patch_view(h.m).rows[0];
        // The flag, the button and the command are three outputs of one decision and must agree,
        // or the button could be enabled with nothing to send.
        EXPECT_EQ(row.applies, c.applies) << c.what;
        EXPECT_EQ(row.apply.enabled, c.applies) << c.what;
        EXPECT_EQ(row.apply_command.has_value(), c.applies) << c.what;
        if (c.applies) {
            // The command names the version itself, so the kiosk is told which release to apply
            // and does not have to choose.
            EXPECT_EQ(row.apply_command, proto::DeviceCommand(proto::DeviceCommandApplyRelease{version(v1)}));
        }
    }
}

// The strip's go is drawn from the kiosk as the latest snapshot shows it, not as it was when the
// operator asked: an apply that happened meanwhile, a kiosk gone off line or a new target leave
// nothing for it to send.
TEST(PatchView, TheStripsGoFollowsTheKioskAfterTheQuestion) {
    Harness h;
    const std::string v1 = "2026.11.09-1";
    // Builds a whole fleet event with one kiosk and prod's target, so that a step can change
    // either the kiosk or the target.
    auto with_target = [&](proto::DeviceView d, const std::string& target) {
        auto s = snapshot({std::move(d)});
        s.channels = {proto::ChannelView{proto::Channel::Prod, proto::ChannelTarget{version(target), std::nullopt}}};
        return fleet(s);
    };
    auto applied = staged(v1, true);
    applied.patch->current = proto::AppSlot{proto::AppSlotRelease{version(v1)}};
    // Differs from the ready state only in the apply phase, so a refused rollback can come from
    // nothing but the apply under way.
    auto checking = staged(v1, true);
    checking.patch->apply = proto::ApplyReport{version(v1), proto::ApplyPhase::Checking, std::nullopt};
    auto no_previous = staged(v1, false);

    h.m.apply_feed_event(with_target(reporting(A, true, staged(v1, true)), v1));
    h.m.select_page(Page::Patch);
    // The question is asked while the kiosk is ready. It is not asked again during the steps
    // below, so each change of the go button comes from the snapshot alone.
    h.m.ask_patch_command(A, *patch_view(h.m).rows[0].apply_command);
    EXPECT_TRUE(patch_view(h.m).patch_go.enabled);
    struct Step {
        const char* what;
        FeedEvent snapshot;
        bool go;
    };
    // The order matters: "ready again" follows a state without go, which shows that go returns and
    // is not switched off for good. The last step removes the kiosk altogether.
    Step apply_steps[] = {
        {"applied meanwhile", with_target(reporting(A, true, applied), v1), false},
        {"ready again", with_target(reporting(A, true, staged(v1, true)), v1), true},
        {"off line", with_target(reporting(A, false, staged(v1, true)), v1), false},
        {"a new target for the channel", with_target(reporting(A, true, staged(v1, true)), "2026.11.10-1"), false},
        {"gone from the fleet", fleet(snapshot({})), false},
    };
    for (Step& step : apply_steps) {
        h.m.apply_feed_event(std::move(step.snapshot));
        const PatchView v = patch_view(h.m);
        ASSERT_TRUE(v.confirm) << step.what;  // the question stays for the operator to cancel
        EXPECT_EQ(v.patch_go.label, "적용") << step.what;
        EXPECT_EQ(v.patch_go.enabled, step.go) << step.what;
        EXPECT_EQ(v.go_command.has_value(), step.go) << step.what;
    }

    // The last step left no kiosk, so a ready one is brought back before the second question,
    // which takes the place of the first.
    h.m.apply_feed_event(with_target(reporting(A, true, staged(v1, true)), v1));
    h.m.ask_patch_command(A, proto::DeviceCommandRollbackRelease{});
    // A rollback needs a kiosk on line, a slot before the current one and no apply under way. The
    // steps take these away one at a time.
    Step rollback_steps[] = {
        {"ready, with a slot before", with_target(reporting(A, true, staged(v1, true)), v1), true},
        {"an apply under way", with_target(reporting(A, true, checking), v1), false},
        {"nothing before", with_target(reporting(A, true, no_previous), v1), false},
        {"off line", with_target(reporting(A, false, staged(v1, true)), v1), false},
    };
    for (Step& step : rollback_steps) {
        h.m.apply_feed_event(std::move(step.snapshot));
        const PatchView v = patch_view(h.m);
        EXPECT_EQ(v.patch_go.label, "되돌리기") << step.what;
        EXPECT_EQ(v.patch_go.enabled, step.go) << step.what;
    }
}

TEST(PatchView, WithoutASnapshotOnlyTheWaitingNoteAndWithNoDevicesTheCardsAtZero) {
    Harness h;
    h.m.select_page(Page::Patch);
    auto v = patch_view(h.m);
    EXPECT_EQ(v.note, "서버의 응답을 기다리고 있습니다.");
    // Without a snapshot there are no cards at all, since zeros would claim something that the
    // server has not said.
    EXPECT_TRUE(v.channels.empty());
    // An empty fleet is an answer, unlike no snapshot: the waiting note goes, both cards stand
    // with zero devices, and a note of its own says that there are none.
    h.m.apply_feed_event(fleet(snapshot({})));
    v = patch_view(h.m);
    EXPECT_FALSE(v.note);
    ASSERT_EQ(v.channels.size(), 2u);
    EXPECT_EQ(v.channels[1].counters[0].text, "기기 0");
    EXPECT_TRUE(v.no_devices_note);
}

}  // namespace
