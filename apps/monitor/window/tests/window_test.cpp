// The window over a Monitor whose commands the test reads: what is drawn, where a click goes,
// and which command it sends.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "../../tests/core_support.hpp"
#include "bridge.hpp"
#include "fleet_model.hpp"
#include "window.hpp"
#include "window_support.hpp"

namespace {

using namespace hv::monitor;
using namespace hv::monitor::testing;
using namespace hv::monitor::window_testing;

// The tests also build object names from these values: a fleet row is "device-" plus the id, and a
// waiting key is "pending-" plus the id, a dash and the code.
const std::string A = "KSK-AAAAAAAA";
const std::string B = "KSK-BBBBBBBB";
const std::string C = "KSK-CCCCCCCC";
const std::string code1 = "ABCD-EFGH-JKMN";
const std::string code2 = "PQRS-TVWX-YZ01";

using Window = CommandedWindowTest;

// ---- the QML sources ----

TEST(Qml, EveryTextIsPlain) {
    // Only the shared label may be a bare Text: it sets the plain format for every other one.
    // "Text", spaces, "{", not the end of a longer name ("NoticeText {") nor "Text.PlainText".
    auto draws_text = [](const std::string& source) {
        // A rejected hit moves the search on by one character, so a harmless "Text.PlainText"
        // early in a file does not hide a "Text {" further down.
        for (auto at = source.find("Text"); at != std::string::npos; at = source.find("Text", at + 1)) {
            // The test for at > 0 keeps source[at - 1] in range when the file begins with the
            // word. The cast is needed because isalnum is undefined for a negative char, which the
            // UTF-8 bytes of Korean text can be.
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(source[at - 1])) || source[at - 1] == '.')) continue;
            // In "Text.PlainText" the first hit gets this far and fails on the dot after it; the
            // second is already skipped because an "n" stands before it.
            auto next = source.find_first_not_of(" \t", at + 4);
            if (next != std::string::npos && source[next] == '{') return true;
        }
        return false;
    };
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(HV_QML_DIR)) {
        if (entry.path().extension() != ".qml") continue;
        ++files;
        std::ifstream in(entry.path());
        // The empty braces become the default iterator, which marks the end of the stream, so the
        // string holds the whole file.
        const std::string source((std::istreambuf_iterator<char>(in)), {});
        // The label has to draw a Text itself and would fail the check below, so it is held to
        // setting the plain format instead.
        if (entry.path().filename() == "Label.qml") {
            EXPECT_NE(source.find("textFormat: Text.PlainText"), std::string::npos);
            continue;
        }
        EXPECT_FALSE(draws_text(source)) << entry.path() << " draws a Text of its own";
        // draws_text does not catch these two, since a letter and not a brace follows "Text" in
        // their names. The search is a plain substring match, so the word in a QML comment fails
        // the test as well.
        EXPECT_EQ(source.find("TextInput"), std::string::npos) << entry.path();
        EXPECT_EQ(source.find("TextEdit"), std::string::npos) << entry.path();
    }
    // A folder without QML files would pass the whole loop untested. Label.qml is counted too, so
    // eleven files are the least that pass.
    EXPECT_GT(files, 10);
}

// ---- the window ----

TEST_F(Window, OpensTitledAtItsSizes) {
    // Later pixel checks use fixed positions such as (1355, 795), which lie inside the window at
    // this size.
    EXPECT_EQ(window()->title(), "Halvora Kiosk Monitor");
    EXPECT_EQ(window()->width(), 1360);
    EXPECT_EQ(window()->height(), 800);
    EXPECT_EQ(window()->minimumSize(), QSize(1240, 600));
}

TEST_F(Window, HangulHasGlyphsInTheThemeFaces) {
    const QFont ui = shared().theme.font(13);
    EXPECT_TRUE(QFontMetrics(ui).inFont(QChar(0xD55C)))  // 한
        << QFontInfo(ui).family().toStdString();
    EXPECT_TRUE(QFontMetrics(shared().theme.font(12, 400, true)).inFont(QChar('0')));
    // A half pixel is kept as a point size.
    EXPECT_NEAR(shared().theme.font(11.5).pointSizeF() * window()->screen()->logicalDotsPerInchY() / 72.0, 11.5, 0.01);
}

// The window outlives each test. When others ran before, these texts appear only if the start() in
// SetUp has put the Monitor back to its state before a snapshot.
TEST_F(Window, SidebarBeforeTheFirstSnapshot) {
    EXPECT_EQ(text_of("status-text"), "서버에 연결하는 중");
    EXPECT_EQ(text_of("server"), "127.0.0.1:8787");
    // A null result means "not shown": find skips invisible items along with their children, so
    // the badge may still exist.
    EXPECT_EQ(find("승인 대기-badge"), nullptr);
    EXPECT_EQ(text_of("fleet-note"), "서버의 응답을 기다리고 있습니다.");
    EXPECT_EQ(text_of("counter-0"), "-");
}

TEST_F(Window, LoginTypesMasksAndSubmits) {
    bridge().apply(FeedEvent::NeedsLogin{});
    ASSERT_NE(find("login-page"), nullptr);
    EXPECT_EQ(find("sidebar"), nullptr);
    EXPECT_EQ(text_of("login-server"), "127.0.0.1:8787");
    EXPECT_EQ(text_of("password-text"), "비밀번호를 입력하고 Enter");
    // This pointer is used again after LoginFailed, so the field must live through the waiting
    // state and not be built anew. type() sends its keys to the window, which hands them to the
    // item with active focus; without focus the text would go nowhere.
    QQuickItem* field = find("password");
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_EQ(find("login")->opacity(), 0.4);

    // Three characters but five bytes in UTF-8, so three dots show that the mask counts
    // characters. Backspace then takes the whole 한 and leaves "ab", and the "c" typed next makes
    // the "abc" that is sent below.
    type("ab한");
    EXPECT_EQ(text_of("password-text"), "●●●");
    key(Qt::Key_Backspace);
    EXPECT_EQ(text_of("password-text"), "●●");
    type("c");
    EXPECT_EQ(find("login")->opacity(), 1.0);
    key(Qt::Key_A, Qt::ControlModifier);  // a command types nothing
    EXPECT_EQ(text_of("password-text"), "●●●");
    // Reading the commands also empties the channel, so the single command counted after Return
    // can only come from Return.
    EXPECT_TRUE(sent().empty());

    key(Qt::Key_Return);
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    // std::get throws on the wrong alternative, so the kind is asserted first.
    ASSERT_TRUE(std::holds_alternative<FeedCommand::Login>(commands[0].value));
    EXPECT_EQ(std::get<FeedCommand::Login>(commands[0].value).password, "abc");
    EXPECT_EQ(text_of("login-label"), "확인하는 중…");
    // The field is back to its prompt as soon as the password is sent, before an answer arrives.
    EXPECT_EQ(text_of("password-text"), "비밀번호를 입력하고 Enter");
    type("x");  // keys while waiting are dropped
    EXPECT_EQ(text_of("password-text"), "비밀번호를 입력하고 Enter");

    bridge().apply(FeedEvent::LoginFailed{"비밀번호가 맞지 않습니다"});
    EXPECT_EQ(text_of("login-error"), "비밀번호가 맞지 않습니다");
    const QImage image = shot("login");
    EXPECT_TRUE(like_reference(image, "login"));
    // text_of reads a property and would pass for text that is not painted; counting red pixels in
    // the item's box shows that it was drawn.
    EXPECT_GT(pixels_like(image, find("login-error"), Colour::RED), 20);
    EXPECT_TRUE(field->hasActiveFocus());
    // The focused field's border, the card's fill beside it, the window behind the card.
    const QPoint f = field->mapToScene(QPointF(0, field->height() / 2)).toPoint();
    // This point lies on the field's left edge, where the border may be mixed with its neighbours,
    // so it gets a tolerance of 40 and the two flat fills after it keep the default.
    EXPECT_TRUE(near(at(image, f.x(), f.y()), rgb(Colour::ACCENT), 40));
    EXPECT_TRUE(near(at(image, f.x() - 8, f.y()), rgb(Colour::PANEL)));
    EXPECT_TRUE(near(at(image, 20, 20), rgb(Colour::BG)));

    key(Qt::Key_Escape);  // clears the error on an empty field
    EXPECT_EQ(find("login-error"), nullptr);
    bridge().apply(fleet(snapshot({device(A, true)})));
    EXPECT_EQ(find("login-page"), nullptr);
    EXPECT_EQ(text_of("status-text"), "서버 연결됨");
}

TEST_F(Window, FleetCountsFiltersAndOpens) {
    // A and C are online and B is not, which gives the counters 3, 2 and 1. The badge counts the
    // two waiting keys, not the kiosks.
    bridge().apply(
        fleet(snapshot({device(A, true), device(B, false), device(C, true)}, {pending(A, code1), pending(B, code2)})));
    EXPECT_EQ(text_of("counter-0"), "3");
    EXPECT_EQ(text_of("counter-1"), "2");
    EXPECT_EQ(text_of("counter-2"), "1");
    ASSERT_NE(find("승인 대기-badge"), nullptr);
    EXPECT_EQ(find("승인 대기-badge")->property("label").toString(), "2");
    EXPECT_EQ(text_of("status-text"), "서버 연결됨");
    for (const auto& id : {A, B, C}) EXPECT_NE(find("device-" + id), nullptr) << id;

    click("오프라인");
    EXPECT_EQ(bridge().monitor().filter, FleetFilter::Offline);
    EXPECT_EQ(find("device-" + A), nullptr);
    EXPECT_NE(find("device-" + B), nullptr);
    // The filter must go back to all before the screenshot and before the click on C, an online
    // kiosk that the offline filter hides.
    click("전체");
    EXPECT_NE(find("device-" + A), nullptr);

    const QImage image = shot("fleet");
    EXPECT_TRUE(like_reference(image, "fleet"));
    EXPECT_TRUE(near(at(image, 5, 500), rgb(Colour::SIDEBAR_BG)));
    EXPECT_TRUE(near(at(image, 1355, 795), rgb(Colour::BG)));
    EXPECT_GT(pixels_like(image, find("fleet-counters"), Colour::TEXT), 30);
    QQuickItem* dot = find("status-dot");
    const QPoint d = centre(dot);
    EXPECT_TRUE(near(at(image, d.x(), d.y()), rgb(Colour::GREEN)));

    click("device-" + C);
    EXPECT_EQ(bridge().monitor().device_id, C);
    EXPECT_NE(find("device-page"), nullptr);
    // The sidebar entry has to clear the open device as well as change the page, or device_id
    // would still hold C.
    click("기기");
    EXPECT_EQ(bridge().monitor().device_id, std::nullopt);
    EXPECT_NE(find("fleet-page"), nullptr);
}

TEST_F(Window, ASnapshotChangesRowsInPlace) {
    bridge().apply(fleet(snapshot({device(A, true), device(B, true)})));
    QQuickItem* first = find("device-" + A);
    ASSERT_NE(first, nullptr);
    bridge().apply(fleet(snapshot({device(A, false), device(B, true)})));
    // The same address means that the row's item was updated, not destroyed and built again. This
    // rests on the model reporting changed data instead of a reset when the kiosks stay the same.
    EXPECT_EQ(find("device-" + A), first);
    EXPECT_EQ(find("device-" + A)->property("connectionFg").value<QColor>(), qcolour(Colour::MUTED));
}

TEST_F(Window, DisconnectedDimsTheLastList) {
    // The snapshot comes first because the dimming needs a list that is already filled.
    bridge().apply(fleet(snapshot({device(A, true)})));
    bridge().apply(FeedEvent::Status{ConnectionStatus::disconnected("연결이 거부되었습니다")});
    EXPECT_EQ(text_of("status-text"), "서버 연결 끊김");
    QQuickItem* list = find("device-rows");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->opacity(), 0.5);
    const QImage image = shot("fleet-disconnected");
    EXPECT_TRUE(like_reference(image, "fleet-disconnected"));
    const QPoint d = centre(find("status-dot"));
    EXPECT_TRUE(near(at(image, d.x(), d.y()), rgb(Colour::RED)));
    // The row's status chip, just inside its left edge: its tint at half strength over the card.
    QQuickItem* row = find("device-" + A);
    ASSERT_NE(row, nullptr);
    QQuickItem* chip = nullptr;
    // An item without the property yields an invalid QVariant, which converts to false, so the
    // walk can ask any item. It visits the whole tree, and the test of chip keeps the first match.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
        if (!chip && i->property("withDot").toBool()) chip = i;
        for (auto* c : i->childItems()) walk(c);
    };
    walk(row);
    ASSERT_NE(chip, nullptr);
    const QPoint c = chip->mapToScene(QPointF(4, chip->height() / 2)).toPoint();
    // The list's opacity of 0.5 carries over to the chip inside it, so the expected colour is a
    // mix. A channel of 201 over 100 gives 150.5, and blend rounds that to 151.
    EXPECT_TRUE(near(at(image, c.x(), c.y()), blend(Colour::GREEN_BG, 0.5, Colour::PANEL)));
    // No separate status event is applied: the new snapshot alone must end the disconnected state.
    bridge().apply(fleet(snapshot({device(A, true)})));
    EXPECT_EQ(text_of("status-text"), "서버 연결됨");
    EXPECT_EQ(find("device-rows")->opacity(), 1.0);
}

TEST_F(Window, ApprovingTheSecondKeyOfOneIdSendsItsCode) {
    // Both waiting keys carry the id A, so the id alone cannot tell them apart. The page starts on
    // the first, code1, and the click must move the selection to code2.
    bridge().apply(fleet(snapshot({device(B, true)}, {pending(A, code1), pending(A, code2)})));
    click("승인 대기");
    ASSERT_NE(find("approvals-page"), nullptr);
    EXPECT_EQ(text_of("detail-code"), QString::fromStdString(code1));
    click("pending-" + A + "-" + code2);
    EXPECT_EQ(text_of("detail-code"), QString::fromStdString(code2));

    click("approve");
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    // The request must carry the code beside the id; with the id alone it would not say which of
    // the two keys was meant.
    const FeedCommand want = FeedCommand::Request{FeedRequest::Approve{A, code2}};
    EXPECT_EQ(commands[0], want);
    EXPECT_EQ(text_of("approvals-hint"), "서버에 전하는 중…");
    EXPECT_EQ(find("approve")->opacity(), 0.4);
    // The request is still unanswered here, so a second click must not send it twice.
    click("approve");  // disabled: nothing more
    EXPECT_TRUE(sent().empty());

    // The empty optional means no error, and the notice text depends on it. The snapshot after it
    // moves A into the fleet and keeps code1 waiting, so one approval must not clear the other
    // key.
    bridge().apply(FeedEvent::RequestDone{FeedRequest::Approve{A, code2}, std::nullopt});
    bridge().apply(fleet(snapshot({device(B, true), device(A, true)}, {pending(A, code1)})));
    EXPECT_EQ(text_of("notice-text"), QString::fromStdString(A + " 를 승인했습니다."));
    const QImage image = shot("approvals");
    EXPECT_TRUE(like_reference(image, "approvals"));
    // The green notice sits in the page's column under its top bar, above the lists.
    QQuickItem* notice = find("notice");
    QQuickItem* page = find("approvals-page");
    QQuickItem* body = find("approvals-body");
    ASSERT_NE(notice, nullptr);
    const QRectF n = notice->mapRectToScene(QRectF(0, 0, notice->width(), notice->height()));
    const QRectF p = page->mapRectToScene(QRectF(0, 0, page->width(), page->height()));
    const QRectF b = body->mapRectToScene(QRectF(0, 0, body->width(), body->height()));
    // The bar is 56 pixels high with a gap of 16 below it: for a page whose top is at 0, the
    // notice starts at 72.
    EXPECT_EQ(n.top(), p.top() + 56 + 16);
    EXPECT_EQ(n.left(), p.left() + 24);
    EXPECT_EQ(n.right(), p.right() - 24);
    EXPECT_GE(b.top(), n.bottom() + 20);
    EXPECT_TRUE(
        near(at(image, static_cast<int>(n.left()) + 4, static_cast<int>(n.center().y())), rgb(Colour::GREEN_BG)));
    EXPECT_GT(pixels_like(image, find("notice-text"), Colour::GREEN), 20);
    EXPECT_EQ(find("pending-" + A + "-" + code2), nullptr);
    click("기기");
    EXPECT_NE(find("device-" + A), nullptr);
}

TEST_F(Window, TheEmptyPendingPageKeepsItsHeaderAtTheTop) {
    bridge().apply(fleet(snapshot({device(B, true)})));
    click("승인 대기");
    QQuickItem* page = find("approvals-page");
    QQuickItem* card = find("approvals-note-card");
    ASSERT_NE(page, nullptr);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(text_of("approvals-note"),
              "승인을 기다리는 기기가 없습니다. 런처가 서버에 연결돼 있는 동안에만 여기에 나타납니다.");
    const QImage image = shot("approvals-empty");
    EXPECT_TRUE(like_reference(image, "approvals-empty"));
    // The note sits right under the 56-pixel top bar, not halfway down the page.
    const QRectF p = page->mapRectToScene(QRectF(0, 0, page->width(), page->height()));
    const QRectF c = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
    EXPECT_EQ(c.top(), p.top() + 56 + 20);
    EXPECT_LT(c.bottom(), p.top() + p.height() / 2);
    // The title is drawn in the top bar and the note's text in its card.
    EXPECT_GT(pixels_like(image, find("approvals-note"), Colour::MUTED), 20);
    // The box covers heights 16 to 40 of the 56-pixel bar. QRect's right() and bottom() name the
    // last column and row inside it, so the loops below visit 79 by 23 pixels, 1817 in all.
    const QRect title(static_cast<int>(p.left()) + 24, static_cast<int>(p.top()) + 16, 80, 24);
    int dark = 0;
    for (int y = title.top(); y < title.bottom(); ++y)
        for (int x = title.left(); x < title.right(); ++x)
            if (near(at(image, x, y), rgb(Colour::TEXT))) ++dark;
    EXPECT_GT(dark, 20);
}

TEST_F(Window, ApprovalsWhileDisconnected) {
    bridge().apply(fleet(snapshot({}, {pending(A, code1)})));
    bridge().apply(FeedEvent::Status{ConnectionStatus::disconnected("시간 초과")});
    click("승인 대기");
    EXPECT_EQ(find("approvals-body")->opacity(), 0.5);
    EXPECT_EQ(find("approve")->property("active").toBool(), false);
    // The page can still be opened while disconnected, but the button is inactive and the click
    // must leave the channel empty.
    click("approve");
    EXPECT_TRUE(sent().empty());
}

// ---- the fleet table's model ----

// What the list hears of a redraw: nothing while the rows stay, the whole range changed for
// the same kiosks in a new snapshot, a reset when they differ; rows are formatted when asked.
TEST(FleetModelTest, ANewSnapshotOfTheSameKiosksChangesEveryRowInPlace) {
    Harness h;
    FleetModel model;
    // Both spies are attached before the first update and are not cleared, so the counts below are
    // running totals: resets go 1, 2, 3 while changes stay at 1 after the third redraw.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    auto redraw = [&] { model.update(fleet_view(h.m).rows); };
    auto kiosk_at = [&](int row) { return model.data(model.index(row), FleetModel::Kiosk).toString(); };

    h.m.apply_feed_event(fleet(snapshot({device(A, true), device(B, true)})));
    redraw();
    // Going from no rows to two counts as a different set of kiosks, hence a reset.
    EXPECT_EQ(reset.count(), 1);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(kiosk_at(1), qtext(B));
    EXPECT_EQ(model.data(model.index(0), FleetModel::Connection).toString(), QStringLiteral("온라인"));

    // A typed character redraws the same rows.
    redraw();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(reset.count(), 1);

    h.m.apply_feed_event(fleet(snapshot({device(A, false), device(B, true)})));
    redraw();
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(reset.count(), 1);
    // The arguments are the first and last changed index. Only A differs, yet the one signal spans
    // rows 0 to 1.
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 0);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 1);
    EXPECT_EQ(model.data(model.index(0), FleetModel::Connection).toString(), QStringLiteral("오프라인"));

    // The same two kiosks in another order count as different rows: this must be a reset, with no
    // further dataChanged.
    h.m.apply_feed_event(fleet(snapshot({device(B, true), device(A, false)})));
    redraw();
    EXPECT_EQ(reset.count(), 2);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(kiosk_at(0), qtext(B));

    // A is the offline kiosk in the last snapshot, so the filter leaves one row, and the shorter
    // list is again a reset.
    h.m.set_filter(FleetFilter::Offline);
    redraw();
    EXPECT_EQ(reset.count(), 3);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(kiosk_at(0), qtext(A));
}

}  // namespace

// Run after the last test, while the application still exists.
void drop_shared_window() { hv::monitor::window_testing::drop_shared_window(); }
