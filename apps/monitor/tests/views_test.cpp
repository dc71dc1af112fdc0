// What the pages show for a state: the fleet's chips and rows, the approvals page with its
// chosen card, the sidebar's counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_support.hpp"
#include "hv/monitor/views.hpp"

namespace {

namespace proto = hv::proto;
using namespace hv::monitor;
using namespace hv::monitor::testing;

// All three pass the kiosk id check where it matters: A and C are opened by the row tests below.
const std::string A = "KSK-AAAAAAAA";
const std::string B = "KSK-BBBBBBBB";
const std::string C = "KSK-CCCCCCCC";
// code1 is given to several kiosks at once, so a test that told cards apart by code alone would
// fail. code2 exists for one kiosk waiting with two keys.
const std::string code1 = "ABCD-EFGH-JKMN";
const std::string code2 = "PQRS-TVWX-YZ01";

// An unknown count is an absent value, never a zero: an operator must be able to tell "no answer
// yet" from "no kiosks".
TEST(FleetView, BeforeTheFirstSnapshotTheChipsShowNoCounts) {
    Harness h;
    auto v = fleet_view(h.m);
    // ASSERT and not EXPECT, since the indexing below would run past a shorter list.
    ASSERT_EQ(v.chips.size(), 3u);
    EXPECT_EQ(v.chips[0].id, "전체");
    EXPECT_EQ(v.chips[1].id, "온라인");
    EXPECT_EQ(v.chips[2].id, "오프라인");
    for (const auto& chip : v.chips) EXPECT_EQ(chip.count, std::nullopt) << chip.id;
    EXPECT_TRUE(v.chips[0].chosen);
    EXPECT_EQ(v.counters, (std::array<std::string, 3>{"-", "-", "-"}));
    EXPECT_EQ(v.note, "서버의 응답을 기다리고 있습니다.");
    EXPECT_TRUE(v.rows.empty());
}

// The filter narrows the rows but not the counts: with two kiosks online and one offline, the
// chips read 3, 2 and 1 even while only the offline row is listed.
TEST(FleetView, CountsAndTheFilterFollowTheSnapshot) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true), device(B, false), device(C, true)})));
    h.m.set_filter(FleetFilter::Offline);
    auto v = fleet_view(h.m);
    EXPECT_EQ(v.chips[0].count, 3u);
    EXPECT_EQ(v.chips[1].count, 2u);
    EXPECT_EQ(v.chips[2].count, 1u);
    EXPECT_TRUE(v.chips[2].chosen);
    ASSERT_EQ(v.rows.size(), 1u);
    EXPECT_EQ(v.rows[0].id, "device-" + B);
    // A row's `text` is the colour its words are drawn in, and an offline row gets the muted one.
    EXPECT_EQ(v.rows[0].text, Colour::MUTED);
    h.m.set_filter(FleetFilter::Online);
    // The view is a value built from the state at the time of the call, so it has to be built
    // again after the filter changes.
    v = fleet_view(h.m);
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.rows[0].opens, A);
    EXPECT_EQ(v.rows[1].opens, C);
}

// A bad id closes the way to the device page but does not hide the row: it is still listed under
// its raw id, so the operator can see that something odd reported in.
TEST(FleetView, ARowWhoseKioskIdFailsTheCheckCannotBeOpened) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true)})));
    auto rows = hv::client::device_rows(*h.m.snapshot);
    // One fault at a time: lower-case letters, a final U, a wrong prefix, seven characters instead
    // of eight, and nothing at all.
    for (const char* bad : {"KSK-aaaaaaaa", "KSK-AAAAAAAU", "KSX-AAAAAAAA", "KSK-AAAAAAA", ""}) {
        // A copy for each round, so the last check can still use the untouched row.
        auto row = rows[0];
        row[hv::client::ColumnKind::KioskId] = bad;
        auto items = fleet_row_items({row});
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].opens, std::nullopt) << bad;
        EXPECT_EQ(items[0].id, std::string("device-") + bad);
    }
    // The unaltered row does open, which shows the refusals above come from the id and not from
    // the way the rows were made.
    EXPECT_EQ(fleet_row_items(rows)[0].opens, A);
}

// The view's rows hold a snapshot and a list of positions in it; this checks that reading through
// them gives the same text as formatting the whole table.
TEST(FleetView, TheRowsReadTheMonitorsOwnSnapshotAndFormatAsTheTableDoes) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true), device(B, false), device(C, true)})));
    h.m.set_filter(FleetFilter::Online);
    const auto v = fleet_view(h.m);
    EXPECT_EQ(v.rows.snapshot, h.m.snapshot.shared());
    // These are positions in the full device list, not in the filtered one: B sits at 1 and is
    // skipped.
    EXPECT_EQ(v.rows.shown, (std::vector<std::size_t>{0, 2}));
    const auto all = fleet_row_items(hv::client::device_rows(*h.m.snapshot));
    for (std::size_t i = 0; i < v.rows.size(); ++i) {
        const FleetRowItem row = v.rows[i];
        // Goes from the filtered position to the full one: row 1 of the view is `shown[1]`, which
        // is 2, so it is compared with C.
        const FleetRowItem& formatted = all[v.rows.shown[i]];
        EXPECT_EQ(row.id, formatted.id);
        EXPECT_EQ(row.row.cells, formatted.row.cells);
        EXPECT_EQ(row.subline, formatted.subline);
    }
}

// The snapshot has to come before the lost link, or there would be no list left to dim. The status
// changes the banner and the opacity and leaves the row in place.
TEST(FleetView, WhileDisconnectedTheLastListIsDimmedUnderTheReason) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true)})));
    h.m.apply_feed_event(FeedEvent::Status{ConnectionStatus::disconnected("서버가 응답하지 않습니다")});
    auto v = fleet_view(h.m);
    EXPECT_EQ(v.banner, "서버가 응답하지 않습니다");
    EXPECT_EQ(v.list_opacity, dimmed_opacity);
    EXPECT_EQ(v.rows.size(), 1u);
}

// Without a choice the first card counts as chosen in full: it is highlighted, fills the detail
// and is what the approve button would send.
TEST(ApprovalsView, WithNothingChosenTheFirstCardIsShown) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({}, {pending(A, code1), pending(B, code1)})));
    auto v = approvals_view(h.m);
    ASSERT_EQ(v.cards.size(), 2u);
    EXPECT_TRUE(v.cards[0].highlighted);
    EXPECT_TRUE(v.cards[0].first);
    EXPECT_FALSE(v.cards[1].highlighted);
    EXPECT_EQ(v.cards[0].id, "pending-" + A + "-" + code1);
    EXPECT_EQ(v.cards[0].waited, "45초 전");
    ASSERT_TRUE(v.detail);
    EXPECT_EQ(v.detail->kiosk_id, A);
    EXPECT_EQ(v.detail->waiting, "45초 전부터 기다리는 중");
    EXPECT_TRUE(v.approve.enabled);
    EXPECT_EQ(v.approve_request, FeedRequest(FeedRequest::Approve{A, code1}));
}

TEST(ApprovalsView, TwoKeysOfOneKioskAreToldApartByTheirCode) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({}, {pending(A, code1), pending(A, code2)})));
    // Picks the second card, because the first would be highlighted by default and prove nothing.
    h.m.select_pending(A, code2);
    auto v = approvals_view(h.m);
    EXPECT_NE(v.cards[0].id, v.cards[1].id);
    EXPECT_FALSE(v.cards[0].highlighted);
    EXPECT_TRUE(v.cards[1].highlighted);
    EXPECT_EQ(v.detail->code, code2);
    EXPECT_EQ(v.approve_request, FeedRequest(FeedRequest::Approve{A, code2}));
}

// The chosen kiosk leaves the list: nothing else may take its place under "승인".
TEST(ApprovalsView, AChosenKioskThatLeftTheListLeavesNothingToApprove) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({}, {pending(A, code1), pending(B, code1)})));
    h.m.select_pending(B, code1);
    EXPECT_EQ(approvals_view(h.m).detail->kiosk_id, B);

    // The new list is as long as the old one, with A now where B was. A choice remembered by
    // position would land on A, and a fall back to the first card would land on C; both must not
    // happen.
    h.m.apply_feed_event(fleet(snapshot({}, {pending(C, code1), pending(A, code1)})));
    auto v = approvals_view(h.m);
    ASSERT_EQ(v.cards.size(), 2u);
    for (const auto& card : v.cards) EXPECT_FALSE(card.highlighted) << card.id;
    EXPECT_FALSE(v.detail);
    EXPECT_EQ(v.selection_gone, "선택한 기기가 목록에서 빠졌습니다. 다시 골라 주세요.");
    EXPECT_FALSE(v.approve.enabled);
    EXPECT_FALSE(v.reject.enabled);
    EXPECT_EQ(v.approve.opacity(), disabled_opacity);
    // With no request in the view, a press that still arrives has nothing to send.
    EXPECT_FALSE(v.approve_request);
    EXPECT_FALSE(v.reject_request);

    // Until the operator picks again.
    h.m.select_pending(v.cards[1].key.kiosk_id, v.cards[1].key.fingerprint);
    v = approvals_view(h.m);
    EXPECT_TRUE(v.cards[1].highlighted);
    EXPECT_EQ(v.approve_request, FeedRequest(FeedRequest::Approve{A, code1}));
}

// The two causes are checked one after the other: first a request still out, then, once it is
// answered, a lost link.
TEST(ApprovalsView, ARequestOutOrALostLinkDisablesTheButtons) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({}, {pending(A, code1)})));
    h.m.send_request(FeedRequest::Approve{A, code1});
    auto v = approvals_view(h.m);
    EXPECT_FALSE(v.approve.enabled);
    EXPECT_EQ(v.hint, "서버에 전하는 중…");
    // No error text in the answer means the server accepted, which is what produces the green
    // notice below.
    h.m.apply_feed_event(FeedEvent::RequestDone{FeedRequest::Approve{A, code1}, std::nullopt});
    h.m.apply_feed_event(FeedEvent::Status{ConnectionStatus::disconnected("연결 오류")});
    v = approvals_view(h.m);
    EXPECT_FALSE(v.approve.enabled);
    EXPECT_EQ(v.body_opacity, dimmed_opacity);
    // The notice outlives the disconnect that came after it, so the operator still learns how the
    // request ended.
    ASSERT_TRUE(v.notice);
    EXPECT_EQ(v.notice->text, A + " 를 승인했습니다.");
    EXPECT_EQ(v.notice->foreground, Colour::GREEN);
}

TEST(SidebarView, CountersComeWithTheSnapshot) {
    Harness h;
    auto v = sidebar_view(h.m);
    ASSERT_EQ(v.entries.size(), 5u);
    EXPECT_EQ(v.entries[0].count, std::nullopt);
    EXPECT_EQ(v.entries[1].badge, std::nullopt);
    EXPECT_EQ(v.entries[0].state, NavState::Selected);
    EXPECT_EQ(v.entries[3].state, NavState::NotReady);
    EXPECT_EQ(v.entries[3].trailing, "준비 중");
    EXPECT_EQ(v.entries[4].icon, "icons/settings.svg");
    EXPECT_EQ(v.status_text, "서버에 연결하는 중");
    EXPECT_EQ(v.server, "127.0.0.1:8787");
    h.m.apply_feed_event(fleet(snapshot({}, {pending(A, code1), pending(B, code1), pending(C, code1)})));
    v = sidebar_view(h.m);
    // A snapshot without devices gives a real "0", where the same entry had no count at all before
    // it.
    EXPECT_EQ(v.entries[0].count, "0");
    EXPECT_EQ(v.entries[1].badge, 3u);
    EXPECT_EQ(v.entries[2].badge, std::nullopt);
    // No separate status event was applied: the fleet event alone turns the dot green.
    EXPECT_EQ(v.status_dot, Colour::GREEN);
}

TEST(LoginView, ShowsOneMaskPerCharacterAndNeverTheText) {
    Harness h;
    h.m.apply_feed_event(FeedEvent::NeedsLogin{});
    EXPECT_TRUE(shows_login(h.m));
    auto v = login_view(h.m);
    EXPECT_EQ(v.placeholder, "비밀번호를 입력하고 Enter");
    EXPECT_FALSE(v.login.enabled);
    // Three characters but five bytes in UTF-8, as the Korean one takes three. A mask made per
    // byte would show five dots.
    h.m.password_text = "ab한";
    v = login_view(h.m);
    EXPECT_EQ(v.mask, "●●●");
    EXPECT_FALSE(v.placeholder);
    EXPECT_TRUE(v.login.enabled);
    // Once submitted, the button stays off while the answer is awaited, so the same password is
    // not sent twice.
    h.m.submit_login();
    v = login_view(h.m);
    EXPECT_EQ(v.login.label, "확인하는 중…");
    EXPECT_FALSE(v.login.enabled);
}

TEST(MediaButtons, CarryTheirCommandAndMarkWhatPlays) {
    const std::vector<hv::client::StyleEntry> styles{{"ballad", "발라드", {"a.mp3", "b.mp3"}}, {"quiet", "조용한", {}}};
    auto buttons = style_play_buttons(styles, "ballad", true);
    ASSERT_EQ(buttons.size(), 2u);
    // The song count is made from the style's file list, two files here. Only the style whose id
    // matches the playing one is marked.
    EXPECT_EQ(buttons[0].item, (MediaItem{"2곡", "style", "ballad", "발라드", true}));
    EXPECT_EQ(buttons[1].item, (MediaItem{"0곡", "style", "quiet", "조용한", false}));
    EXPECT_EQ(buttons[1].element_id, "play-style-quiet");
    EXPECT_EQ(buttons[0].command, proto::MediaCommand(proto::MediaCommandPlayMusic{"ballad", std::nullopt}));
    const std::vector<hv::client::VideoEntry> videos{{"intro", "소개"}};
    // The last argument switches the buttons off, yet each still carries its complete command.
    auto video = video_play_buttons(videos, std::nullopt, false);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].item, (MediaItem{"", "video", "intro", "소개", false}));
    EXPECT_FALSE(video[0].enabled);
    EXPECT_EQ(video[0].command, proto::MediaCommand(proto::MediaCommandPlayVideo{"intro"}));
    EXPECT_TRUE(style_play_buttons({}, std::nullopt, true).empty());
}

// The window looks colours up by these names, and RED_BG is where its table ends, so both are held
// fixed here.
TEST(Theme, ColoursHaveTheirNamesAndValues) {
    EXPECT_EQ(colour_name(Colour::HOVER), "HOVER");
    EXPECT_EQ(colour_value(Colour::HOVER), 0x18202Bu);
    EXPECT_EQ(colour_name(Colour::RED_BG), "RED_BG");
    EXPECT_EQ(colour_value(Colour::RED_BG), 0x2B1416u);
}

}  // namespace
