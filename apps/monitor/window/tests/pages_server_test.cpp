// The device and patch pages and the log-out against the real hv-server, with scripted kiosks
// answering the commands the window sends through the network thread.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hv/client/session.hpp"
#include "hv/json/codec.hpp"
#include "hv/monitor/feed.hpp"
#include "hv/proto/identity.hpp"
#include "hv/testing/kiosk.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = hv::proto;
using namespace hv::monitor;
using namespace hv::monitor::testing;
using namespace std::chrono_literals;

constexpr const char* password = "correct horse battery";
// Passed to spawn_feed() in SetUp and matched against sessions.client in the log-out test, so both
// places must use the same text.
const std::string label = proto::version_text("hv-monitor", "0.1.0");
const std::string version_text = "2026.11.09-1";

// What the scripted kiosk answers to media commands. The style id s1 becomes part of the item name
// play-style-s1, which the device test waits for and clicks.
const std::string media_status =
    R"({"music":null,"video":null,"styles":[{"id":"s1","name":"잔잔한","tracks":["a.mp3"]}],)"
    R"("videos":[{"id":"v1","name":"매장 소개"}]})";

class Served : public PageTest {
protected:
    // Starts a server in the temporary directory, points the window's feed at it and logs in
    // through the form. Each test body therefore begins logged in and with a snapshot present,
    // which the tests dereference without a further check.
    void SetUp() override {
        PageTest::SetUp();
        // A fatal failure in the base SetUp returns only from that call, so it is looked up here
        // before a server is started for a window that may not exist.
        if (HasFatalFailure()) return;
        ::unsetenv("HV_OPERATOR_DIR");
        ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        // The environment is set before the feed is spawned, so the ticket of this login goes
        // under the temporary directory, where store() looks for it.
        server = std::make_unique<hv::testing::ServerProgram>(HV_SERVER_BIN, dir.path() / "server", password);
        url = fmt::format("ws://127.0.0.1:{}", server->port());
        FeedOptions options;
        options.pause = 200ms;
        bridge().start(spawn_feed(url, label, options));
        // The form must be there before the password is typed, or the keys would have no field to
        // go to.
        ASSERT_TRUE(wait_for([&] { return find("login-page") != nullptr; }, "the login form"));
        type(password);
        key(Qt::Key_Return);
        ASSERT_TRUE(wait_for([&] { return bridge().monitor().snapshot.has_value(); }, "the first snapshot"));
    }
    // The bridge belongs to the window that the tests share, so it outlives this fixture, while
    // the server, the url and the io context end with it. Replacing the feed's channel here comes
    // before those members are destroyed.
    void TearDown() override {
        // The network thread ends once its commands queue is gone.
        auto ends = hv::async::push_channel<FeedCommand>();
        bridge().start(std::move(ends.first));
        settle();
    }

    // Runs the window and the kiosks' links until `done`; false after a guard time that only
    // keeps a broken run from hanging.
    bool wait_for(const std::function<bool()>& done, const char* what) {
        // One thread turns both loops: Qt's events first, then the io context that carries the
        // kiosks' links. Neither call waits for work, so the condition is looked at about every 10
        // ms.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents();
            // An io context that ran out of work is stopped, and poll() on a stopped context runs
            // nothing until restart() is called.
            if (io.stopped()) io.restart();
            io.poll();
            if (done()) return true;
            QTest::qWait(10);
        }
        // This records a failure but does not leave the test, so callers that cannot go on without
        // the condition wrap the call in ASSERT_TRUE.
        ADD_FAILURE() << "waited in vain for " << what;
        return false;
    }

    boost::asio::ip::tcp::endpoint endpoint() const {
        return {boost::asio::ip::make_address("127.0.0.1"), server->port()};
    }

    // A kiosk approved through an operator login of its own, on line with `report`.
    std::unique_ptr<hv::testing::KioskClient> approved_kiosk(const proto::LauncherReport& report) {
        // The order follows the protocol: an unknown kiosk's handshake is answered with pending,
        // the operator approves it by id and code, and the welcome comes after that. The report is
        // sent once the welcome has been read.
        auto kiosk = std::make_unique<hv::testing::KioskClient>(io, endpoint());
        EXPECT_TRUE(std::holds_alternative<proto::DeviceDownPending>(kiosk->handshake()));
        hv::testing::OperatorClient probe(endpoint());
        probe.log_in(password);
        (void)probe.request(proto::OperatorRequestApprove{kiosk->id(), kiosk->identity().code()});
        kiosk->next_as<proto::DeviceDownWelcome>();
        kiosk->send_report(report);
        kiosk->ping();
        const std::string row = "device-" + kiosk->id().str();
        EXPECT_TRUE(wait_for(
            [&] {
                // The snapshot at hand may be older than the approval or the report. A kiosk
                // counts only when it has both online_since and a report, so the test that follows
                // can open its page or its patch row at once.
                const auto& s = bridge().monitor().snapshot;
                if (!s) return false;
                for (const auto& d : s->devices)
                    if (d.kiosk_id == kiosk->id() && d.online_since && d.report) return true;
                return false;
            },
            "the kiosk on line in a snapshot"));
        return kiosk;
    }

    // The next device command the kiosk is given, while the window goes on running.
    proto::DeviceDownCommand next_command(hv::testing::KioskClient& kiosk) {
        // Messages that are not commands are read and dropped on the way. Reading stops at the
        // first command, so a second one stays unread for the next call; that is how a command
        // sent twice would show up in the following step.
        std::optional<proto::DeviceDownCommand> got;
        wait_for(
            [&] {
                while (kiosk.unread() > 0) {
                    auto down = kiosk.next();
                    if (auto* c = std::get_if<proto::DeviceDownCommand>(&down)) {
                        got = *c;
                        return true;
                    }
                }
                return false;
            },
            "a device command");
        // wait_for() only records a failure, and there is no command to return, so a throw ends
        // the test body here.
        if (!got) throw std::runtime_error("no device command came");
        return *got;
    }

    // Tells two kinds of nothing apart: nullopt when the query gives no row, and the text NULL
    // when the row exists but its first column is null.
    std::optional<std::string> db_text(const std::string& sql) {
        // Opened anew for each query and read-only, so the test reads what the server has
        // committed and cannot change it.
        SQLite::Database db(server->db().string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        if (!q.executeStep()) return std::nullopt;
        if (q.getColumn(0).isNull()) return std::string("NULL");
        return q.getColumn(0).getString();
    }

    // The directory below XDG_DATA_HOME in which the log-out test expects the window's ticket; it
    // has to follow the path the client itself uses.
    fs::path store() const { return dir.path() / "halvora" / "kiosk" / "operator" / "sessions"; }

    hv::testing::TempDir dir;
    std::unique_ptr<hv::testing::ServerProgram> server;
    std::string url;
    // Shared by the kiosks that approved_kiosk() makes. They are locals of a test body and hold on
    // to this context, so they are gone before the fixture's members are destroyed.
    boost::asio::io_context io;
};

// A kiosk that names the same version twice in its patch report while both application slots are
// still the bundled one. Once its channel has that version as target, there is something to apply.
proto::LauncherReport staged_report(const std::string& host) {
    proto::LauncherReport r = hv::testing::sample_report();
    r.host.hostname = host;
    const auto v = *proto::release_version_from_str(version_text);
    r.patch = proto::PatchReport{
        v,           v, std::nullopt, proto::AppSlot{proto::AppSlotBundled{}}, proto::AppSlot{proto::AppSlotBundled{}},
        std::nullopt};
    return r;
}

// Two kiosks play different parts: the first answers each command the page sends, the second is
// closed after approval so that its page can be opened while it is off line.
TEST_F(Served, TheDevicePageRebootsFetchesTheLogAndPlaysMusicThroughTheServer) {
    auto kiosk = approved_kiosk(hv::testing::sample_report());
    const std::string id = kiosk->id().str();
    auto off = approved_kiosk(hv::testing::sample_report());
    const std::string off_id = off->id().str();
    off->close();
    // Closing the link reaches the window through the server, in a later snapshot. A kiosk missing
    // from the list gives false, so a lost row cannot pass for one that is off line.
    ASSERT_TRUE(wait_for(
        [&] {
            for (const auto& d : bridge().monitor().snapshot->devices)
                if (d.kiosk_id == off->id()) return !d.online_since;
            return false;
        },
        "the second kiosk off line"));

    // Opening asks for the media status once.
    click("device-" + id);
    auto status = next_command(*kiosk);
    auto* media = std::get_if<proto::DeviceCommandMedia>(&status.command);
    ASSERT_NE(media, nullptr) << hv::json::encode(status.command);
    EXPECT_TRUE(std::holds_alternative<proto::MediaCommandStatus>(media->media));
    // The result carries the id of the command it answers, and the columns are drawn from the JSON
    // text inside it.
    kiosk->send_result(status.id, proto::CommandReplyDone{media_status});
    ASSERT_TRUE(wait_for([&] { return find("play-style-s1") != nullptr; }, "the media columns"));

    click("reboot");
    EXPECT_EQ(text_of("confirm-question"),
              QString::fromStdString(id + " 의 PC 를 지금 재시작할까요? 화면이 꺼졌다가 다시 켜집니다."));
    click("confirm-go");
    auto reboot = next_command(*kiosk);
    EXPECT_EQ(hv::json::encode(reboot.command), R"({"do":"reboot"})");
    kiosk->send_result(reboot.id, proto::CommandReplyDone{"ok"});
    // The kiosk's own text is put after the notice: ok gives the sentence followed by ok, while
    // the nullopt sent for the second reboot gives the sentence alone.
    ASSERT_TRUE(wait_for([&] { return text_of("notice-text") == "재시작을 보냈습니다. ok"; }, "the reboot notice"));

    // The next command is the log fetch: the reboot went once.
    click("fetch-log");
    EXPECT_EQ(find("fetch-log")->property("label").toString(), "가져오는 중…");
    // Looked at before the kiosk has answered: the single fetch that is out disables the three
    // header buttons together.
    for (const char* b : {"fetch-log", "restart-app", "reboot"}) EXPECT_FALSE(active(b)) << b;
    auto fetch = next_command(*kiosk);
    EXPECT_EQ(hv::json::encode(fetch.command), R"({"do":"fetch_log","lines":200})");
    kiosk->send_result(fetch.id, proto::CommandReplyDone{"a\r\nb\n"});
    ASSERT_TRUE(wait_for([&] { return find("log-line-1") != nullptr; }, "the log lines"));
    EXPECT_EQ(text_of("log-line-0"), "b");  // the newest first
    EXPECT_EQ(text_of("log-line-1"), "a");
    EXPECT_EQ(find("log-line-2"), nullptr);

    click("fetch-log");
    fetch = next_command(*kiosk);
    // An empty text is a successful answer, not a failure, and the card says so in its note.
    kiosk->send_result(fetch.id, proto::CommandReplyDone{""});
    ASSERT_TRUE(wait_for([&] { return text_of("log-note") == "로그가 비어 있습니다."; }, "the empty log"));

    click("reboot");
    click("confirm-go");
    reboot = next_command(*kiosk);
    kiosk->send_result(reboot.id, proto::CommandReplyDone{std::nullopt});
    ASSERT_TRUE(wait_for([&] { return text_of("notice-text") == "재시작을 보냈습니다."; }, "the bare reboot notice"));

    click("play-style-s1");
    auto play = next_command(*kiosk);
    const std::string sent = hv::json::encode(play.command);
    // The pointer from the status step pointed into status.command; it is aimed at the new command
    // before it is read again.
    media = std::get_if<proto::DeviceCommandMedia>(&play.command);
    ASSERT_NE(media, nullptr) << sent;
    EXPECT_EQ(media->media, proto::MediaCommand(proto::MediaCommandPlayMusic{"s1", std::nullopt}));
    // With no track chosen the encoded command leaves the member out altogether, and does not send
    // it as null.
    EXPECT_EQ(sent.find("track"), std::string::npos) << sent;
    kiosk->send_result(play.id, proto::CommandReplyDone{media_status});
    ASSERT_TRUE(wait_for([&] { return text_of("notice-text") == "음악을 틀었습니다."; }, "the music notice"));

    // An off-line kiosk: no media request, and the hint says why.
    const auto seq = bridge().monitor().media_seq;
    click("back-to-devices");
    click("device-" + off_id);
    EXPECT_EQ(bridge().monitor().media_seq, seq);
    EXPECT_EQ(text_of("media-note"), "기기가 꺼져 있어 음악과 영상을 볼 수 없습니다.");
    click("back-to-devices");
}

// The steps build on one another: a target is set and cleared, both channels get it again, the
// kiosk is moved to the other channel, and one apply is sent. Taking a step out changes what the
// later ones start from.
TEST_F(Served, ThePatchPageSetsTargetsMovesAndAppliesThroughTheServer) {
    auto kiosk = approved_kiosk(staged_report("front-desk"));
    auto other = approved_kiosk(staged_report("back-office"));
    const std::string id = kiosk->id().str();
    const std::string other_id = other->id().str();
    click("패치·점검");
    ASSERT_NE(find("patch-page"), nullptr);

    click("edit-target-dev");
    ASSERT_TRUE(find("target-draft")->hasActiveFocus());
    // Typed with blanks on both sides; the notice and the database row must carry the version
    // without them.
    type(QString::fromStdString("  " + version_text + "  "));
    key(Qt::Key_Return);
    const QString set_notice = QString::fromStdString("dev 채널의 목표 버전을 " + version_text +
                                                      " 으로 정했습니다. 기기가 받아 두는 중입니다.");
    ASSERT_TRUE(wait_for([&] { return text_of("notice-text") == set_notice; }, "the target notice"));
    // The notice comes with the server's answer, so the row can be read now. The card is drawn
    // from a snapshot, which may come later, and so gets a wait of its own.
    EXPECT_EQ(db_text("SELECT app_version FROM channel_targets WHERE channel = 'dev'"), version_text);
    ASSERT_TRUE(wait_for([&] { return text_of("target-dev") == QString::fromStdString(version_text); },
                         "the target in the dev card"));

    click("edit-target-dev");
    // The hyphen at the start breaks the version format. The window refuses it by itself: no
    // request goes out, and the editor stays open with the draft.
    type("-1");
    key(Qt::Key_Return);
    EXPECT_FALSE(bridge().monitor().request_busy);
    EXPECT_EQ(
        text_of("notice-text"),
        "릴리스 버전 형식이 아니다: \"-1\" (영문·숫자·`.`·`-`·`_`, 영문이나 숫자로 시작, 40자까지. 예: 2026.11.09-1)");
    EXPECT_NE(find("target-draft"), nullptr);
    // Clearing does not look at the refused draft, and the editor closes at the click, before the
    // server has answered.
    click("target-clear");
    EXPECT_EQ(find("target-draft"), nullptr);
    ASSERT_TRUE(
        wait_for([&] { return text_of("notice-text") == "dev 채널의 목표 버전을 없앴습니다."; }, "the clear notice"));
    // Both a removed row and a row with a null version count as cleared, hence value_or on top of
    // the NULL text of db_text().
    EXPECT_EQ(db_text("SELECT app_version FROM channel_targets WHERE channel = 'dev'").value_or("NULL"), "NULL");
    ASSERT_TRUE(wait_for([&] { return text_of("target-dev") == "없음"; }, "no target in the dev card"));
    // Both kiosks still name the version they were given, but no channel has it as its target:
    // nothing to apply.
    EXPECT_FALSE(active("apply-" + id));
    EXPECT_FALSE(active("apply-" + other_id));

    // Both channels' targets set again through their cards.
    for (const std::string channel : {"dev", "prod"}) {
        // The kiosk starts in prod and is moved to dev further down, so both channels need the
        // target for its apply button to stay enabled after the move.
        click("edit-target-" + channel);
        type(QString::fromStdString(version_text));
        key(Qt::Key_Return);
        ASSERT_TRUE(wait_for([&] { return text_of("target-" + channel) == QString::fromStdString(version_text); },
                             "the target in the card"))
            << channel;
    }
    EXPECT_TRUE(active("apply-" + id));

    // The move goes at once; the label follows the next snapshot.
    EXPECT_EQ(find("channel-" + id)->property("label").toString(), "dev 로 옮기기");
    click("channel-" + id);
    ASSERT_TRUE(
        wait_for([&] { return text_of("notice-text") == QString::fromStdString(id + " 를 dev 채널로 옮겼습니다."); },
                 "the move notice"));
    EXPECT_EQ(db_text(fmt::format("SELECT channel FROM devices WHERE kiosk_id = '{}'", id)), "dev");
    ASSERT_TRUE(wait_for([&] { return find("channel-" + id)->property("label").toString() == "prod 로 옮기기"; },
                         "the flipped move label"));

    click("apply-" + id);
    EXPECT_EQ(text_of("confirm-question"),
              QString::fromStdString(id + " 의 앱을 " + version_text +
                                     " 으로 바꿔 띄울까요? 손님 화면이 잠깐 꺼집니다. 제대로 뜨지 않으면 기기가 스스로 "
                                     "되돌립니다."));
    // The question is cancelled once and asked again, so the check at the end for a single apply
    // also covers the cancelled one.
    click("patch-cancel");
    EXPECT_EQ(find("patch-go"), nullptr);
    click("apply-" + id);
    click("patch-go");
    auto apply = next_command(*kiosk);
    EXPECT_EQ(apply.command,
              proto::DeviceCommand(proto::DeviceCommandApplyRelease{*proto::release_version_from_str(version_text)}));
    // The first round looks right after sending, the second after leaving the page and coming
    // back, with the command still unanswered. The sending state must survive the change of page.
    // Channel moves stay enabled, as they are requests to the server and not commands to a kiosk.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(find("apply-" + id)->property("label").toString(), "보내는 중…");
        EXPECT_FALSE(active("apply-" + other_id));
        EXPECT_FALSE(active("rollback-" + other_id));
        EXPECT_TRUE(active("channel-" + other_id));
        click("기기");
        click("패치·점검");
    }
    kiosk->send_result(apply.id, proto::CommandReplyDone{std::nullopt});
    ASSERT_TRUE(wait_for([&] { return text_of("notice-text") == QString::fromStdString(id + ": 적용을 보냈습니다."); },
                         "the apply notice"));
    EXPECT_TRUE(active("apply-" + other_id));
    // Only the one apply reached the kiosk.
    kiosk->ping();
    while (kiosk->unread() > 0) EXPECT_FALSE(std::holds_alternative<proto::DeviceDownCommand>(kiosk->next()));
}

TEST_F(Served, LogoutEndsTheSessionOnTheServerAndBringsTheLoginBack) {
    // Counts by the window's label, so the login made in SetUp gives exactly one row before the
    // click and none after it.
    const std::string rows = fmt::format("SELECT count(*) FROM sessions WHERE client = '{}'", label);
    EXPECT_EQ(db_text(rows), "1");
    ASSERT_TRUE(hv::client::load_ticket(store(), url));
    click("logout");
    ASSERT_TRUE(wait_for([&] { return find("login-page") != nullptr; }, "the login form"));
    // Log-out has two halves that are checked apart: the ticket in the local store and the session
    // row on the server.
    EXPECT_FALSE(hv::client::load_ticket(store(), url));
    EXPECT_EQ(db_text(rows), "0");
    // A second program runs with the same url and data directory as the window, after both the
    // ticket and the session row are gone.
    auto status =
        hv::testing::run(HV_HVK_BIN, {"status"}, {{"HV_SERVER", url}, {"XDG_DATA_HOME", dir.path().string()}});
    EXPECT_EQ(status.code, 3) << status.out << status.err;
}

}  // namespace
