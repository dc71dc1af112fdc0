// The Monitor's state under the network thread's events and the operator's actions, without a
// window: the commands it sends land in a queue the test reads.
#include <gtest/gtest.h>

#include "hv/log.hpp"

#include <string>
#include <vector>

#include "core_support.hpp"
#include "hv/monitor/state.hpp"
#include "hv/monitor/views.hpp"

namespace {

namespace proto = hv::proto;
using namespace hv::monitor;
using namespace hv::monitor::testing;
using State = ConnectionStatus::State;

const std::string A = "KSK-AAAAAAAA";
const std::string B = "KSK-BBBBBBBB";
const std::string C = "KSK-CCCCCCCC";
const std::string code1 = "ABCD-EFGH-JKMN";
const std::string code2 = "PQRS-TVWX-YZ01";

// ---- events ----

TEST(FeedEvents, AFleetConnectsStoresTheSnapshotAndEndsALogin) {
    // The two login fields are set by hand, as if a login were still out with an earlier error on
    // screen. The fleet event has to end both, while request_notice reports a different action and
    // has to survive it.
    Harness h;
    h.m.login_busy = true;
    h.m.login_error = "비밀번호가 틀렸습니다.";
    h.m.request_notice = Notice{"kept", true};
    h.m.apply_feed_event(FeedEvent::Status{ConnectionStatus::disconnected("서버가 응답하지 않습니다")});
    EXPECT_EQ(h.m.connection.state, State::Disconnected);
    EXPECT_EQ(h.m.connection.reason, "서버가 응답하지 않습니다");
    h.m.apply_feed_event(fleet(snapshot({device(A, true)})));
    // Compares the whole status, so the reason left by the disconnection must be emptied as well,
    // not just the state changed.
    EXPECT_EQ(h.m.connection, (ConnectionStatus{State::Connected, {}}));
    ASSERT_TRUE(h.m.snapshot);
    EXPECT_EQ(h.m.snapshot->devices.size(), 1u);
    EXPECT_FALSE(h.m.login_busy);
    EXPECT_EQ(h.m.login_error, std::nullopt);
    EXPECT_EQ(h.m.request_notice, (Notice{"kept", true}));
}

// A lost link does not end the session. The snapshot stays on screen, and the approval stays busy
// because no RequestDone has come for it yet.
TEST(FeedEvents, ADisconnectionKeepsTheLastListAndWhatIsOut) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true)})));
    h.m.send_request(FeedRequest::Approve{A, code1});
    h.m.apply_feed_event(FeedEvent::Status{ConnectionStatus::disconnected("서버가 연결을 끊었습니다")});
    EXPECT_TRUE(h.m.snapshot);
    EXPECT_TRUE(h.m.request_busy);
}

// The first NeedsLogin is a change of state and wipes what belonged to the session: snapshot,
// selection, notices, the busy request, typed text and open editors. Where the operator was
// looking (page and filter) is kept. The second one finds the state already at NeedsLogin and must
// leave everything alone.
TEST(FeedEvents, NeedsLoginClearsThePagesOnceAndARepeatChangesNothing) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true)}, {pending(B, code1)})));
    h.m.page = Page::Patch;
    h.m.filter = FleetFilter::Offline;
    h.m.select_pending(B, code1);
    h.m.send_request(FeedRequest::Approve{B, code1});
    // Set directly instead of through open_device, which would also send a media request for a
    // connected device and move media_seq.
    h.m.device_id = A;
    h.m.device_page.notice = Notice{"앱 재시작을 보냈습니다.", true};
    h.m.patch_page.editing = proto::Channel::Dev;
    h.m.password_text = "typed before";
    // The counter must outlive the logout. Media answers are matched by number, so if it restarted
    // at 0, a late answer to an old request 1 could pass for the answer to a new request 1.
    h.m.media_seq = 4;

    h.m.apply_feed_event(FeedEvent::NeedsLogin{});
    EXPECT_EQ(h.m.connection.state, State::NeedsLogin);
    EXPECT_FALSE(h.m.snapshot);
    EXPECT_FALSE(h.m.selected_pending);
    EXPECT_FALSE(h.m.request_notice);
    EXPECT_FALSE(h.m.request_busy);
    EXPECT_EQ(h.m.password_text, "");
    EXPECT_FALSE(h.m.device_id);
    EXPECT_FALSE(h.m.device_page.notice);
    EXPECT_FALSE(h.m.patch_page.editing);
    EXPECT_EQ(h.m.page, Page::Patch);
    EXPECT_EQ(h.m.filter, FleetFilter::Offline);
    EXPECT_EQ(h.m.media_seq, 4u);

    // The operator types while the next poll says the same again.
    h.m.password_text = "corr";
    h.m.login_error = "비밀번호가 틀렸습니다.";
    h.m.apply_feed_event(FeedEvent::NeedsLogin{});
    // If a repeat cleared the fields as the first event did, each poll would erase the password
    // while it is being typed and hide why the last attempt failed.
    EXPECT_EQ(h.m.password_text, "corr");
    EXPECT_EQ(h.m.login_error, "비밀번호가 틀렸습니다.");
}

TEST(FeedEvents, LoginFailedEndsTheLoginWithItsText) {
    Harness h;
    h.m.login_busy = true;
    h.m.apply_feed_event(FeedEvent::LoginFailed{"비밀번호가 틀렸습니다."});
    EXPECT_FALSE(h.m.login_busy);
    EXPECT_EQ(h.m.login_error, "비밀번호가 틀렸습니다.");
}

// The event carries the request back together with the error text, and the notice is worded from
// that pair. Text means failure and is appended to the sentence; its absence means success.
TEST(FeedEvents, RequestDoneEndsTheRequestWithItsOutcome) {
    Harness h;
    h.m.send_request(FeedRequest::Reject{A, code1});
    EXPECT_TRUE(h.m.request_busy);
    h.m.apply_feed_event(FeedEvent::RequestDone{FeedRequest::Reject{A, code1}, "찾을 수 없습니다"});
    EXPECT_FALSE(h.m.request_busy);
    EXPECT_EQ(h.m.request_notice, (Notice{A + " 를 돌려보내지 못했습니다. 찾을 수 없습니다", false}));
}

// DeviceDone names the command and the kiosk but not the page that sent it. With the same command
// out for the same kiosk on both pages, an answer can only be told apart by order: the patch page
// is asked first, and an answer closes one page only.
TEST(FeedEvents, DeviceDoneGoesToThePatchPageFirst) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true)})));
    const proto::DeviceCommand apply =
        proto::DeviceCommandApplyRelease{*proto::release_version_from_str("2026.11.09-1")};
    h.m.send_patch_command(A, apply);
    h.m.open_device(A);
    h.m.send_device_command(apply);
    // A CommandResult holding an empty optional is a success without output; the unexpected side,
    // used further down, holds the failure text.
    h.m.apply_feed_event(FeedEvent::DeviceDone{apply, A, CommandResult(std::optional<std::string>())});
    EXPECT_FALSE(h.m.patch_page.in_flight);
    EXPECT_EQ(h.m.patch_page.notice, (Notice{A + ": 적용을 보냈습니다.", true}));
    EXPECT_TRUE(h.m.device_page.in_flight);
    EXPECT_FALSE(h.m.device_page.notice);
    // The second, identical answer is the device page's.
    h.m.apply_feed_event(FeedEvent::DeviceDone{apply, A, CommandResult(std::unexpected("기기가 꺼져 있습니다"))});
    EXPECT_FALSE(h.m.device_page.in_flight);
    EXPECT_EQ(h.m.device_page.notice, (Notice{"적용을 보내지 못했습니다. 기기가 꺼져 있습니다", false}));
}

// One row: the command sent, the answer it gets, and what the device page must then show. An empty
// notice or log means that field has to stay unset.
struct DeviceAnswer {
    const char* name;
    proto::DeviceCommand command;
    CommandResult result;
    std::optional<Notice> notice;
    std::optional<std::string> log;
};

class DeviceAnswers : public ::testing::TestWithParam<DeviceAnswer> {};

TEST_P(DeviceAnswers, AreWordedByTheirCommand) {
    const auto& c = GetParam();
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true)})));
    h.m.open_device(A);
    h.m.send_device_command(c.command);
    // The answer repeats the command and kiosk just sent, because the page accepts only an answer
    // that matches what it has in flight.
    h.m.apply_feed_event(FeedEvent::DeviceDone{c.command, A, c.result});
    EXPECT_EQ(h.m.device_page.notice, c.notice);
    EXPECT_EQ(h.m.device_page.log_text, c.log);
    EXPECT_FALSE(h.m.device_page.in_flight);
}

// Shared by the three log rows. Output of this command goes to log_text and raises no notice,
// unlike the other commands, whose output is appended to the notice.
const proto::DeviceCommand fetch_log = proto::DeviceCommandFetchLog{200, proto::LogSource::Launcher, {}, {}};

// The rows cross success with output, success without output, and failure. For a restart without
// output the notice is the bare sentence; for a log without output neither field is set, so the
// page simply stops waiting.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceAnswers,
    ::testing::Values(
        DeviceAnswer{"RebootDone", proto::DeviceCommandReboot{}, std::optional<std::string>("rebooting"),
                     Notice{"재시작을 보냈습니다. rebooting", true}, std::nullopt},
        DeviceAnswer{"RestartNoOutput", proto::DeviceCommandRestartApp{}, std::optional<std::string>(),
                     Notice{"앱 재시작을 보냈습니다.", true}, std::nullopt},
        DeviceAnswer{"RestartFailed", proto::DeviceCommandRestartApp{}, std::unexpected("서버가 응답하지 않습니다"),
                     Notice{"앱 재시작을 보내지 못했습니다. 서버가 응답하지 않습니다", false}, std::nullopt},
        DeviceAnswer{"LogShown", fetch_log, std::optional<std::string>("line 1\nline 2"), std::nullopt,
                     "line 1\nline 2"},
        DeviceAnswer{"LogWithoutOutput", fetch_log, std::optional<std::string>(), std::nullopt, std::nullopt},
        DeviceAnswer{"LogFailed", fetch_log, std::unexpected("기기가 꺼져 있습니다"),
                     Notice{"로그를 가져오지 못했습니다. 기기가 꺼져 있습니다", false}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A complete media status as a kiosk returns it. The label checked below is built from style_name
// and number: "발라드" and 3 give "발라드 · 3번째 곡".
const std::string status_json =
    R"({"music":{"style":"ballad","style_name":"발라드","track":"a.mp3","number":3,"playing":true},)"
    R"("video":null,"styles":[],"videos":[]})";

TEST(FeedEvents, AStaleMediaAnswerIsDroppedAndTheCurrentOneApplied) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true)})));
    h.m.open_device(A);                                                    // media request 1: status
    h.m.send_media(proto::MediaCommandPlayMusic{"ballad", std::nullopt});  // 2
    ASSERT_EQ(h.m.device_page.media_in_flight->id, 2u);
    // Request 2 has replaced request 1 as the one in flight, so the answer numbered 1 is late. Its
    // error must not appear, and it must not end the wait for 2.
    h.m.apply_feed_event(FeedEvent::MediaDone{1, proto::MediaCommandStatus{}, A, std::unexpected("늦은 답")});
    EXPECT_FALSE(h.m.device_page.notice);
    EXPECT_TRUE(h.m.device_page.media_in_flight);
    // The answer to a play command brings the new status with it, so a single event both words the
    // notice and refreshes media_status, with no further status request.
    h.m.apply_feed_event(FeedEvent::MediaDone{2, proto::MediaCommandPlayMusic{"ballad", std::nullopt}, A,
                                              std::optional<std::string>(status_json)});
    EXPECT_FALSE(h.m.device_page.media_in_flight);
    EXPECT_EQ(h.m.device_page.notice, (Notice{"음악을 틀었습니다.", true}));
    ASSERT_TRUE(h.m.device_page.media_status);
    EXPECT_EQ(hv::client::music_label(*h.m.device_page.media_status), "발라드 · 3번째 곡");
}

TEST(FeedEvents, AMediaAnswerForAnotherKioskIsDropped) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true), device(B, true)})));
    h.m.open_device(A);
    // Opening the second kiosk starts media request 2 for it, while the answer to request 1 is
    // still to come. Applied here, that answer would show one kiosk's music on the other's page.
    h.m.open_device(B);
    h.m.apply_feed_event(
        FeedEvent::MediaDone{1, proto::MediaCommandStatus{}, A, std::optional<std::string>(status_json)});
    EXPECT_FALSE(h.m.device_page.media_status);
    EXPECT_TRUE(h.m.device_page.media_in_flight);
}

// A status read happens without the operator asking, when a page opens, so its failure may fill an
// empty notice but never replace one that reports something the operator did.
TEST(FeedEvents, AFailedStatusReadLeavesAMessageOnScreen) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true)})));
    h.m.open_device(A);
    h.m.device_page.notice = Notice{"음악을 틀었습니다.", true};
    h.m.apply_feed_event(FeedEvent::MediaDone{1, proto::MediaCommandStatus{}, A, std::unexpected("연결 오류")});
    EXPECT_EQ(h.m.device_page.notice, (Notice{"음악을 틀었습니다.", true}));
    h.m.send_media(proto::MediaCommandStatus{});
    // Emptied after the send so that the failure has room to show. An answer that succeeds but has
    // no output counts as a failed read too, since there is no status to display.
    h.m.device_page.notice.reset();
    h.m.apply_feed_event(FeedEvent::MediaDone{2, proto::MediaCommandStatus{}, A, std::optional<std::string>()});
    EXPECT_EQ(h.m.device_page.notice,
              (Notice{"음악과 영상을 읽지 못했습니다. 기기가 음악과 영상의 상태를 돌려주지 않았습니다.", false}));
    // A status the monitor cannot read is one Korean line on the page, the reader's text in the log.
    h.m.send_media(proto::MediaCommandStatus{});
    h.m.device_page.notice.reset();
    std::vector<std::string> logged;
    // The lambda holds a reference to the local vector, so the capture has to be ended before the
    // test returns. It is ended ahead of the ASSERT below, which would leave the function early on
    // failure.
    hv::log::set_capture([&](hv::log::Level, std::string_view, std::string_view line) { logged.emplace_back(line); });
    h.m.apply_feed_event(
        FeedEvent::MediaDone{3, proto::MediaCommandStatus{}, A, std::optional<std::string>("{\"music\": 7")});
    hv::log::set_capture({});
    EXPECT_EQ(h.m.device_page.notice,
              (Notice{"음악과 영상을 읽지 못했습니다. 미디어 상태를 읽지 못했습니다. 자세한 내용은 모니터의 로그에 "
                      "남겼습니다.",
                      false}));
    // Exactly one line is logged, and it carries the parser's error, which the page leaves out and
    // only points to.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("기기가 돌려준 미디어 상태를 읽지 못했다"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("error="), std::string::npos) << logged[0];
}

// ---- request outcomes ----

struct Outcome {
    const char* name;
    FeedRequest request;
    // Unset when the server accepted the request; otherwise the reason, which ends up after the
    // notice's own sentence.
    std::optional<std::string> error;
    Notice notice;
};

class RequestOutcomes : public ::testing::TestWithParam<Outcome> {};

TEST_P(RequestOutcomes, AreWordedByTheirRequest) {
    // The wording is a free function of the request and the error, so it is tested without a
    // Harness. The RequestDone test above reaches the same text through the state.
    EXPECT_EQ(request_outcome(GetParam().request, GetParam().error), GetParam().notice);
}

// Every kind of request appears once done and once failed. SetTarget takes two pairs of rows,
// because an empty version removes the target and needs its own sentences.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestOutcomes,
    ::testing::Values(
        Outcome{"ApproveDone", FeedRequest::Approve{A, code1}, std::nullopt, {A + " 를 승인했습니다.", true}},
        Outcome{"ApproveFailed",
                FeedRequest::Approve{A, code1},
                "기기를 찾지 못했습니다",
                {A + " 를 승인하지 못했습니다. 기기를 찾지 못했습니다", false}},
        Outcome{"RejectDone", FeedRequest::Reject{A, code1}, std::nullopt, {A + " 를 돌려보냈습니다.", true}},
        Outcome{"RejectFailed",
                FeedRequest::Reject{A, code1},
                "서버가 응답하지 않습니다",
                {A + " 를 돌려보내지 못했습니다. 서버가 응답하지 않습니다", false}},
        Outcome{"SetTargetDone",
                FeedRequest::SetTarget{proto::Channel::Dev, "2026.11.09-1"},
                std::nullopt,
                {"dev 채널의 목표 버전을 2026.11.09-1 으로 정했습니다. 기기가 받아 두는 중입니다.", true}},
        Outcome{"SetTargetFailed",
                FeedRequest::SetTarget{proto::Channel::Prod, "2026.11.09-1"},
                "서버 오류: disk full",
                {"prod 채널의 목표 버전을 정하지 못했습니다. 서버 오류: disk full", false}},
        Outcome{"ClearTargetDone",
                FeedRequest::SetTarget{proto::Channel::Prod, std::nullopt},
                std::nullopt,
                {"prod 채널의 목표 버전을 없앴습니다.", true}},
        Outcome{"ClearTargetFailed",
                FeedRequest::SetTarget{proto::Channel::Dev, std::nullopt},
                "연결 오류",
                {"dev 채널의 목표 버전을 없애지 못했습니다. 연결 오류", false}},
        Outcome{"SetChannelDone",
                FeedRequest::SetChannel{A, proto::Channel::Dev},
                std::nullopt,
                {A + " 를 dev 채널로 옮겼습니다.", true}},
        Outcome{"SetChannelFailed",
                FeedRequest::SetChannel{A, proto::Channel::Prod},
                "로그인이 필요합니다.",
                {A + " 를 prod 채널로 옮기지 못했습니다. 로그인이 필요합니다.", false}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- actions ----

TEST(Actions, ALoginSendsThePasswordOnceAndWaits) {
    Harness h;
    h.m.apply_feed_event(FeedEvent::NeedsLogin{});
    // An empty password is not sent, and it does not make the login busy either, or the real
    // attempt below would be refused.
    h.m.submit_login();
    EXPECT_TRUE(h.sent().empty());
    h.m.password_text = "correct horse";
    h.m.submit_login();
    // The first call has already taken the text, emptied the field and set login_busy, so a double
    // click or a repeated Enter sends nothing more.
    h.m.submit_login();
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<FeedCommand::Login>(sent[0].value).password, "correct horse");
    EXPECT_EQ(h.m.password_text, "");
    EXPECT_TRUE(h.m.login_busy);
    // While the login is out the field refuses keys, so nothing typed in the meantime is left for
    // the next attempt.
    EXPECT_FALSE(h.m.password_key("a", false, "a", {}));
}

TEST(Actions, ASaveTargetSendsTheTrimmedVersion) {
    Harness h;
    h.m.edit_target(proto::Channel::Dev);
    // The spaces are removed before the version is checked, so text pasted with blanks around it
    // is accepted: the request carries "2026.11.09-1" alone.
    h.m.patch_page.target_text = "  2026.11.09-1  ";
    h.m.save_target();
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<FeedCommand::Request>(sent[0].value).request,
              FeedRequest(FeedRequest::SetTarget{proto::Channel::Dev, "2026.11.09-1"}));
    // The editor closes when the request is sent, not when the answer comes; from then on
    // request_busy shows that it is out.
    EXPECT_FALSE(h.m.patch_page.editing);
    EXPECT_EQ(h.m.patch_page.target_text, "");
    EXPECT_TRUE(h.m.request_busy);
}

struct Refused {
    const char* name;
    std::string typed;
    // Differs from typed where trimming changes the text: three spaces are quoted as "" in the
    // notice, while the editor keeps the three spaces.
    std::string quoted;  // the refused text as the notice quotes it
};

class RefusedTargets : public ::testing::TestWithParam<Refused> {};

// A refused version must cost the operator nothing: the editor stays open on the same channel with
// the text exactly as typed, and the reason goes to the patch page's notice, not to
// request_notice.
TEST_P(RefusedTargets, SendNothingAndKeepTheEditorOpen) {
    Harness h;
    h.m.edit_target(proto::Channel::Prod);
    h.m.patch_page.target_text = GetParam().typed;
    h.m.save_target();
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(h.m.patch_page.editing, proto::Channel::Prod);
    EXPECT_EQ(h.m.patch_page.target_text, GetParam().typed);
    EXPECT_FALSE(h.m.request_busy);
    EXPECT_EQ(h.m.patch_page.notice,
              (Notice{"릴리스 버전 형식이 아니다: " + GetParam().quoted +
                          " (영문·숫자·`.`·`-`·`_`, 영문이나 숫자로 시작, 40자까지. 예: 2026.11.09-1)",
                      false}));
}

// Each row breaks one rule: a first character that is not a letter or digit, nothing left after
// trimming, 41 characters where 40 is the limit, and a character outside the allowed set.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedTargets,
    ::testing::Values(Refused{"LeadingDash", "-1", R"("-1")"}, Refused{"SpacesOnly", "   ", R"("")"},
                      Refused{"LeadingDot", ".5", R"(".5")"},
                      Refused{"FortyOne", std::string(41, 'a'), "\"" + std::string(41, 'a') + "\""},
                      Refused{"Slash", "1/2", R"("1/2")"}),
    [](const auto& info) { return std::string(info.param.name); });

// The other side of the FortyOne row: the same letter 40 times passes, so length alone decides
// between the two.
TEST(Actions, FortyCharactersAreAVersion) {
    Harness h;
    h.m.edit_target(proto::Channel::Dev);
    h.m.patch_page.target_text = std::string(40, 'a');
    h.m.save_target();
    EXPECT_EQ(h.sent().size(), 1u);
}

// Clearing skips the text field and save_target. It sends the same SetTarget request with no
// version, which is why an empty text can be refused above without blocking removal.
TEST(Actions, ClearingATargetSendsItAtOnce) {
    Harness h;
    h.m.edit_target(proto::Channel::Prod);
    h.m.clear_target(proto::Channel::Prod);
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<FeedCommand::Request>(sent[0].value).request,
              FeedRequest(FeedRequest::SetTarget{proto::Channel::Prod, std::nullopt}));
}

TEST(Actions, OpeningADeviceAsksForItsMediaOnlyWhenItAndTheLinkAreUp) {
    Harness h;
    h.m.open_device(A);  // no snapshot, not connected
    EXPECT_TRUE(h.sent().empty());
    h.m.apply_feed_event(fleet(snapshot({device(A, true), device(B, false)})));
    h.m.open_device(B);
    // This kiosk is known but off, so there is nobody to answer a status request.
    EXPECT_TRUE(h.sent().empty());
    h.m.open_device(A);
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The id is 1 although this is the third open: an open that sends nothing uses up no number.
    EXPECT_EQ(sent[0], FeedCommand(FeedCommand::Media{1, proto::MediaCommandStatus{}, A}));
}

// select_page starts the page afresh: the open device, its log, the half-typed target and the
// request notice all go. The selected pending device stays, unlike after NeedsLogin, which drops
// it.
TEST(Actions, ChoosingTheShownPageStillClearsIt) {
    Harness h;
    h.m.device_id = A;
    h.m.device_page.log_text = "log";
    h.m.patch_page.target_text = "1.0";
    h.m.request_notice = Notice{"x", true};
    h.m.select_pending(A, code1);
    h.m.select_page(Page::Devices);
    EXPECT_FALSE(h.m.device_id);
    EXPECT_FALSE(h.m.device_page.log_text);
    EXPECT_EQ(h.m.patch_page.target_text, "");
    EXPECT_FALSE(h.m.request_notice);
    EXPECT_TRUE(h.m.selected_pending);
}

TEST(Actions, TwoRestartClicksLeaveOneConfirmationAndGoSendsOnce) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true)})));
    h.m.open_device(A);
    (void)h.sent();
    // Asking only stores the command in pending_confirm, and a second click overwrites it with the
    // same one. The status request from open_device was drained just before, so an empty queue
    // here proves that no restart has gone out.
    h.m.ask_device_command(proto::DeviceCommandRestartApp{});
    h.m.ask_device_command(proto::DeviceCommandRestartApp{});
    EXPECT_TRUE(h.sent().empty());
    h.m.send_device_command(*h.m.device_page.pending_confirm);
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], FeedCommand(FeedCommand::Device{proto::DeviceCommandRestartApp{}, A}));
    // Sending also takes the confirmation away, so it cannot be pressed again.
    EXPECT_FALSE(h.m.device_page.pending_confirm);
}

// Once the feed is stopped no answer can arrive, so a busy or in-flight mark left set would
// disable its buttons for good. Each action must undo its mark and report in its own place:
// login_error, request_notice, or the notice of the patch or device page.
TEST(Actions, WithTheNetworkThreadGoneEveryActionSaysSoWhereItReports) {
    Harness h;
    // The fleet arrives before the stop, so the state still reads Connected and open_device below
    // really tries to send its status request.
    h.m.apply_feed_event(fleet(snapshot({device(A, true)})));
    h.stop_feed();
    const Notice stopped{std::string(stopped_text), false};

    h.m.password_text = "pw";
    h.m.submit_login();
    EXPECT_FALSE(h.m.login_busy);
    EXPECT_EQ(h.m.login_error, std::string(stopped_text));

    h.m.send_request(FeedRequest::Approve{A, code1});
    EXPECT_FALSE(h.m.request_busy);
    EXPECT_EQ(h.m.request_notice, stopped);

    h.m.send_patch_command(A, proto::DeviceCommandRollbackRelease{});
    EXPECT_FALSE(h.m.patch_page.in_flight);
    EXPECT_EQ(h.m.patch_page.notice, stopped);

    h.m.open_device(A);
    // The number is used up even though the send failed, so a later request gets a new one.
    EXPECT_EQ(h.m.media_seq, 1u);
    EXPECT_EQ(h.m.device_page.notice, stopped);
    h.m.send_device_command(proto::DeviceCommandReboot{});
    EXPECT_FALSE(h.m.device_page.in_flight);
    EXPECT_EQ(h.m.device_page.notice, stopped);

    h.m.logout();  // shows nothing
}

// ---- the mends ----

TEST(Mends, ACommandStillOutKeepsItsButtonsDisabledAcrossPagesAndAStaleAnswerClosesNothing) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true), device(B, true)})));
    const proto::DeviceCommand restart = proto::DeviceCommandRestartApp{};
    h.m.open_device(A);
    h.m.send_device_command(restart);
    h.m.select_page(Page::Approvals);
    h.m.select_page(Page::Devices);
    h.m.open_device(A);
    // select_page clears the page's contents but must keep in_flight: the kiosk is still working
    // on the command, and a forgotten mark would enable the restart button for a second one.
    EXPECT_TRUE(h.m.device_page.in_flight);
    EXPECT_FALSE(device_view(h.m).restart_app.enabled);
    (void)h.sent();
    // The block covers any further command from this page, not just a repeat of the restart.
    h.m.send_device_command(proto::DeviceCommandReboot{});
    EXPECT_TRUE(h.sent().empty());

    // An answer for a command this page did not send leaves the one out alone.
    h.m.apply_feed_event(FeedEvent::DeviceDone{proto::DeviceCommandReboot{}, A, std::optional<std::string>()});
    // An answer has to match both kiosk and command. The kiosk fits here, but a reboot is not the
    // restart that is out, so neither the mark nor the notice may change.
    EXPECT_EQ(h.m.device_page.in_flight, (PatchCommand{A, restart}));
    EXPECT_FALSE(h.m.device_page.notice);
    h.m.apply_feed_event(FeedEvent::DeviceDone{restart, A, std::optional<std::string>()});
    EXPECT_FALSE(h.m.device_page.in_flight);
    EXPECT_EQ(h.m.device_page.notice, (Notice{"앱 재시작을 보냈습니다.", true}));
    EXPECT_TRUE(device_view(h.m).restart_app.enabled);
}

// The patch page has one in-flight slot for the whole fleet, not one per kiosk. Leaving the page
// and coming back does not free it, so the apply for the second kiosk is refused while the first
// still runs.
TEST(Mends, ASecondApplyCannotGoOutWhileTheFirstRuns) {
    Harness h;
    h.m.apply_feed_event(fleet(snapshot({device(A, true), device(B, true)})));
    const proto::DeviceCommand apply = proto::DeviceCommandApplyRelease{*proto::release_version_from_str("1.0")};
    h.m.send_patch_command(A, apply);
    h.m.select_page(Page::Devices);
    h.m.select_page(Page::Patch);
    h.m.send_patch_command(B, apply);
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(h.m.patch_page.in_flight, (PatchCommand{A, apply}));
    // B's answer (from an earlier run) does not close A's.
    h.m.apply_feed_event(FeedEvent::DeviceDone{apply, B, std::optional<std::string>()});
    // Both commands are identical here, so only the kiosk id tells the answers apart.
    EXPECT_EQ(h.m.patch_page.in_flight, (PatchCommand{A, apply}));
}

// pump reports whether anything changed: true after applying an event, false on an empty queue,
// and true once more when the queue has ended, since that changes the status shown.
TEST(Mends, TheEndOfTheEventsQueueShowsTheLinkAsStopped) {
    auto [events_tx, events_rx] = hv::async::push_channel<FeedEvent>();
    Harness h;
    ASSERT_TRUE(events_tx.push(fleet(snapshot({device(A, true)}))));
    EXPECT_TRUE(h.m.pump(events_rx));
    EXPECT_EQ(h.m.connection.state, State::Connected);
    EXPECT_FALSE(h.m.pump(events_rx));
    { auto gone = std::move(events_tx); }
    // The sender was moved into an inner scope and destroyed there, which closes the channel. The
    // receiver must tell this end from a queue that is merely empty, as it was two steps earlier.
    EXPECT_TRUE(h.m.pump(events_rx));
    EXPECT_EQ(h.m.connection, ConnectionStatus::disconnected(std::string(stopped_text)));
    // As with any disconnection, the last list stays visible; the banner tells the operator that
    // it is no longer being updated.
    EXPECT_TRUE(h.m.snapshot);
    EXPECT_EQ(fleet_view(h.m).banner, std::string(stopped_text));
    // The end is reported once. If it kept returning true, the caller would see a change on every
    // pump.
    EXPECT_FALSE(h.m.pump(events_rx));
}

TEST(ServerLabel, DropsOnlyTheSchemeAndItsSeparator) {
    EXPECT_EQ(server_label("ws://127.0.0.1:8787"), "127.0.0.1:8787");
    EXPECT_EQ(server_label("wss://a://b"), "a://b");
    EXPECT_EQ(server_label("127.0.0.1:8787"), "127.0.0.1:8787");
}

}  // namespace
