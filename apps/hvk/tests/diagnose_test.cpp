// The diagnosis of one kiosk from data already fetched: how log lines are read, which lines an
// excerpt keeps, the signals and the text of a log block.
#include <gtest/gtest.h>

#include <string>

#include "hv/hvk/diagnose.hpp"
#include "hv/testing/kiosk.hpp"

namespace {

using namespace hv::hvk;
namespace proto = hv::proto;

// Each copy ends with a newline, so the text holds exactly n complete lines and the counts below
// can be exact. With n at 0 it is empty.
std::string lines_of(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
}

// A line counts as stamped only when a full ISO time with `T` and `Z` is followed by an upper-case
// level word the classifier knows. The message is then what follows that word, and it may be
// empty, as after TRACE. DEBUG and TRACE fold into Info. Lower-case `warn`, a space instead of
// `T`, an unknown word such as NOTICE or a bare stamp make the line Unstamped, and its message
// stays the whole line.
TEST(ClassifyLine, StampAndLevelWordDecide) {
    struct Case {
        const char* line;
        LineKind kind;
        const char* message;
    } cases[] = {
        {"2024-05-01T09:00:00.123456Z  WARN 앱이 느립니다", LineKind::Warn, "앱이 느립니다"},
        {"2024-05-01T09:00:00Z ERROR hv_launcher::app: 앱이 멈췄다", LineKind::Error, "hv_launcher::app: 앱이 멈췄다"},
        {"2024-05-01T09:00:00Z DEBUG x", LineKind::Info, "x"},
        {"2024-05-01T09:00:00Z TRACE", LineKind::Info, ""},
        {"2024-05-01T09:00:00Z warn x", LineKind::Unstamped, "2024-05-01T09:00:00Z warn x"},
        {"2024-05-01 09:00:00 ERROR x", LineKind::Unstamped, "2024-05-01 09:00:00 ERROR x"},
        {"2024-05-01T09:00:00Z NOTICE x", LineKind::Unstamped, "2024-05-01T09:00:00Z NOTICE x"},
        {"2024-05-01T09:00:00Z", LineKind::Unstamped, "2024-05-01T09:00:00Z"},
        {"panicked at src/main.rs", LineKind::Unstamped, "panicked at src/main.rs"},
    };
    for (const auto& c : cases) {
        const ClassifiedLine l = classify_line(c.line);
        EXPECT_EQ(l.kind, c.kind) << c.line;
        EXPECT_EQ(l.message, c.message) << c.line;
    }
}

// A trace needs three things together: a stamped line, the target `hv_launcher::link`, and a
// command that is one of the log or media reads. The value may be quoted or plain and may stand
// before or after other fields.
TEST(OwnReadTrace, QuotedAndPlainValuesOfTheLauncherLink) {
    EXPECT_TRUE(is_own_read_trace("2024-05-01T09:00:00Z  INFO hv_launcher::link: 명령 command=\"fetch_log\" id=1"));
    EXPECT_TRUE(is_own_read_trace(
        "2024-05-01T09:00:00Z  INFO hv_launcher::link: 운영자의 명령을 받았다 id=3 command=fetch_log"));
    EXPECT_TRUE(is_own_read_trace(
        "2024-05-01T09:00:00Z  INFO hv_launcher::link: 명령에 답한다 command=media_status outcome=done"));
    // The value is compared whole: `fetch_logs` merely starts with `fetch_log` and must not be
    // dropped as a trace.
    EXPECT_FALSE(is_own_read_trace("2024-05-01T09:00:00Z  INFO hv_launcher::link: 명령 command=fetch_logs"));
    EXPECT_FALSE(is_own_read_trace("2024-05-01T09:00:00Z  INFO hv_launcher::link: 명령 command=reboot"));
    EXPECT_FALSE(is_own_read_trace("2024-05-01T09:00:00Z  INFO hv_launcher::app: command=fetch_log"));
    EXPECT_FALSE(is_own_read_trace("2024-05-01 hv_launcher::link: command=fetch_log"));
}

// Lines with a level and lines without a stamp are kept under separate budgets. Of 250 ERROR lines
// the newest 200 stay, so the first one kept is e50, and the 10 plain lines stay beside them: 210
// kept, 50 left out.
TEST(BuildExcerpt, BudgetsKeepTheNewestNotableLines) {
    std::string text;
    for (int i = 0; i < 250; ++i) text += "2024-05-01T09:00:00Z ERROR e" + std::to_string(i) + "\n";
    for (int i = 0; i < 10; ++i) text += "plain " + std::to_string(i) + "\n";
    text += "   \n2024-05-01T09:00:00Z INFO fine\n";
    const Excerpt e = build_excerpt(text);
    // 250 + 10 + 2: the line of spaces counts as read, yet it is not notable, which is why `plain
    // 9` is the last notable line.
    EXPECT_EQ(e.lines_read, 262u);
    // ASSERT, because `front()` and `back()` below are undefined on an empty vector.
    ASSERT_EQ(e.notable.size(), 210u);
    EXPECT_EQ(e.notable_left_out, 50u);
    EXPECT_EQ(e.notable.front(), "2024-05-01T09:00:00Z ERROR e50");
    EXPECT_EQ(e.notable.back(), "plain 9");
    ASSERT_EQ(e.tail.size(), 20u);
    EXPECT_EQ(e.tail.back(), "2024-05-01T09:00:00Z INFO fine");
    EXPECT_FALSE(e.capped);
}

// Traces of reading the log are taken out of the excerpt but still counted in `lines_read`, here 1
// + 30 = 31. The single line left in the tail also shows that the carriage return of a CRLF ending
// is stripped.
TEST(BuildExcerpt, TracesLeaveOnlyTheTailAndCountsStay) {
    const std::string trace =
        "2024-05-01T09:00:00Z  INFO hv_launcher::link: 운영자의 명령을 받았다 id=1 command=fetch_log";
    const Excerpt e = build_excerpt("2024-05-01T09:00:00Z WARN 느림\r\n" + lines_of(trace, 30));
    EXPECT_EQ(e.lines_read, 31u);
    EXPECT_EQ(e.tail, std::vector<std::string>{"2024-05-01T09:00:00Z WARN 느림"});

    // With only traces in the log, the text must say so instead of claiming that nothing was
    // logged, and the WARN and ERROR counts passed in are not printed.
    const Excerpt only = build_excerpt(lines_of(trace, 3));
    EXPECT_EQ(render_log_part("런처 로그", only, "WARN 0줄, ERROR 0줄"),
              "런처 로그: 로그를 읽은 흔적 말고는 이 구간에 남은 줄이 없습니다.\n");
}

// Either limit is enough by itself: 1000 lines of `x` are only 2,000 bytes, while the byte cases
// are a single line.
TEST(BuildExcerpt, CappedByLinesOrBytes) {
    EXPECT_TRUE(build_excerpt(lines_of("x", 1000)).capped);
    EXPECT_FALSE(build_excerpt(lines_of("x", 999)).capped);
    // 235,930 bytes is nine tenths of the most a device sends at once, rounded up.
    EXPECT_TRUE(build_excerpt(std::string(235'929, 'x') + "\n").capped);
    // The newline counts too: 235,928 + 1 = 235,929, one byte under the limit, while the case
    // above reaches it exactly.
    EXPECT_FALSE(build_excerpt(std::string(235'928, 'x') + "\n").capped);
}

// An unread log gives its reason, an empty one a plain sentence, and a read one a count line
// followed by the notable lines and the tail. The two lists overlap, so a recent WARN is printed
// in both.
TEST(RenderLogPart, Blocks) {
    EXPECT_EQ(render_log_part("앱 로그", LogUnread{proto::ErrorCode::Offline, "꺼져 있습니다."}, ""),
              "앱 로그: 읽지 못했습니다. 꺼져 있습니다.\n");
    EXPECT_EQ(render_log_part("앱 로그", build_excerpt(""), ""), "앱 로그: 이 구간에 남은 줄이 없습니다.\n");
    std::string text;
    // One more than the 200 levelled lines an excerpt keeps, so the heading must report exactly
    // one older line left out.
    for (int i = 0; i < 201; ++i) text += "2024-05-01T09:00:00Z WARN w\n";
    text += "2024-05-01T09:00:00Z INFO 끝\x1b[2J\n";
    EXPECT_EQ(render_log_part("런처 로그", build_excerpt(text), "WARN 201줄, ERROR 0줄"),
              "런처 로그: 202줄을 읽었습니다. WARN 201줄, ERROR 0줄.\n"
              "  눈여겨볼 줄(WARN, ERROR, 시각 없는 줄), 오래된 1줄은 뺐습니다\n" +
                  lines_of("    2024-05-01T09:00:00Z WARN w", 200) + "  마지막 20줄\n" +
                  lines_of("    2024-05-01T09:00:00Z WARN w", 19) + "    2024-05-01T09:00:00Z INFO 끝\\u{1b}[2J\n");
}

TEST(BuildSignals, CountsOverEveryLineAndNullForUnreadLogs) {
    auto report = hv::testing::sample_report();
    report.app = proto::AppReport{proto::AppState::CrashLooping, std::nullopt, 7};
    proto::DeviceView view{.kiosk_id = proto::kiosk_id_from_str("KSK-7QF2K3M9").value(),
                           .first_seen = 0,
                           .online_since = 1'000,
                           .last_seen = 50'000,
                           .report = proto::Stamped{std::make_shared<const proto::LauncherReport>(report), 50'000},
                           .channel = proto::Channel::Prod,
                           .iot_api = std::nullopt,
                           .iot_api_not_configured = std::nullopt};
    // Starts and deaths are counted only on stamped lines with the full phrase. The second line
    // lacks a stamp, so `app_started` is 1, not 2. The last line breaks off in mid-phrase, so it
    // adds to `app_error` but not to `app_died`.
    const std::string app =
        "2024-05-01T09:00:00Z INFO launcher: 앱을 띄웠다 (pid 42)\n"
        "launcher: 앱을 띄웠다 (pid 43)\n"
        "2024-05-01T09:00:00Z WARN launcher: 앱이 끝났다 (코드 1)\n"
        "2024-05-01T09:00:00Z ERROR launcher: 앱이 끝\n";
    const Signals s =
        build_signals(view, 61'999, hv::client::PatchRow{}, LogUnread{proto::ErrorCode::Timeout, "t"}, app);
    EXPECT_TRUE(s.online);
    // 61,999 - 1,000 = 60,999 ms, cut down to 60 whole seconds.
    EXPECT_EQ(s.online_for_s, 60u);
    EXPECT_EQ(s.offline_for_s, std::nullopt);
    EXPECT_EQ(s.app_state, proto::AppState::CrashLooping);
    EXPECT_EQ(s.app_restarts_24h, 7u);
    EXPECT_EQ(s.app_started, 1u);
    EXPECT_EQ(s.app_died, 1u);
    EXPECT_EQ(s.app_warn, 1u);
    EXPECT_EQ(s.app_error, 1u);
    // An unread log gives null, not 0, so that "could not look" is never taken for "no warnings".
    // The empty log that was read further down gives 0.
    EXPECT_EQ(s.launcher_warn, std::nullopt);
    EXPECT_EQ(s.launcher_error, std::nullopt);

    view.online_since.reset();
    // The clock stands at 40,000, before `last_seen` at 50,000, so the time off line is held at 0
    // instead of going below it. The app state becomes null although the old report is still in
    // the view, since it no longer describes a running kiosk.
    const Signals off = build_signals(view, 40'000, hv::client::PatchRow{}, std::string(), std::string());
    EXPECT_EQ(off.offline_for_s, 0u);
    EXPECT_EQ(off.app_state, std::nullopt);
    EXPECT_EQ(off.launcher_warn, 0u);
}

}  // namespace

namespace {

proto::ReleaseVersion version(const char* text) { return proto::release_version_from_str(text).value(); }
proto::AppSlot release_slot(const char* text) { return proto::AppSlot(proto::AppSlotRelease{version(text)}); }

// One kiosk on line for an hour with every part of a report the blocks show.
proto::FleetSnapshot rich_fleet() {
    auto report = hv::testing::sample_report("0.2.0", 12.3f);
    report.host.hostname = "계산대-1";
    report.app = proto::AppReport{proto::AppState::Running, std::string("2.0"), 3};
    // This fills only the address row. The view's own `iot_api` stays null, so the state row above
    // it shows `-`.
    report.iot_api = "https://iot.example/api";
    // The fields are positional, so their order matters. 2.1 is downloaded, 2.0 still runs and the
    // last apply of 2.1 was rolled back; its reason is printed both as the cause and beside the
    // last apply.
    report.patch = proto::PatchReport{
        version("2.1"),
        version("2.1"),
        std::nullopt,
        release_slot("2.0"),
        std::nullopt,
        proto::ApplyReport{version("2.1"), proto::ApplyPhase::RolledBack, std::string("앱이 뜨지 않았다")}};
    proto::AgentStatus agent;
    agent.agent_version = "1.4";
    agent.role = proto::AgentRole::Current;
    agent.drift = {{"shell", 2}, {"usb", 1}};
    proto::LauncherSeat seat;
    seat.current = release_slot("1.9");
    seat.trial = version("2.0");
    // A trial of 2.0 runs while 1.9 keeps the current seat, so the launcher row has to name both.
    seat.running = proto::RunningLauncher{proto::AgentRole::Trial, release_slot("2.0"), std::nullopt};
    seat.last_trial = proto::TrialOutcome{version("1.9"), proto::TrialResult::Confirmed, std::nullopt, 0};
    agent.launcher = seat;
    report.agent = proto::AgentReport(agent);
    report.launcher_update =
        proto::LauncherUpdate{version("2.0"), std::nullopt, proto::LauncherUpdatePhase::Handed, std::nullopt};
    // The value has to be set before the two lines below can reach into it.
    report.media = proto::MediaSync{};
    report.media->current = version("m1");
    report.media->phase = proto::MediaSyncPhase::Synced;

    proto::FleetSnapshot fleet;
    fleet.at = 7'200'000;
    // `make_shared` copies `report`, so every part must be filled in before this point. Times are
    // in milliseconds: on line since 3,600,000 at 7,200,000 is one hour, and a report 10 seconds
    // old reads as just now.
    fleet.devices.push_back(
        proto::DeviceView{.kiosk_id = proto::kiosk_id_from_str("KSK-7QF2K3M9").value(),
                          .first_seen = 0,
                          .online_since = 3'600'000,
                          .last_seen = 7'200'000,
                          .report = proto::Stamped{std::make_shared<const proto::LauncherReport>(report), 7'190'000},
                          .channel = proto::Channel::Dev,
                          .iot_api = std::nullopt,
                          .iot_api_not_configured = std::nullopt});
    // The two channels have different targets, so a lookup in the wrong one would show 1.0 instead
    // of 2.1 for this Dev kiosk.
    fleet.channels = {{proto::Channel::Prod, {version("1.0"), std::nullopt}},
                      {proto::Channel::Dev, {version("2.1"), std::nullopt}}};
    return fleet;
}

TEST(DiagnosisText, BlocksInOrder) {
    const auto fleet = rich_fleet();
    // The window is given in seconds, 3600 for one hour, while the time of the operator's action
    // is in milliseconds: 5'000 prints as 00:00:05. One log is read and the other refused, so both
    // forms appear in one text.
    const Diagnosis d =
        build_diagnosis(fleet, fleet.devices.front(), 3600, std::string("2024-05-01T09:00:00Z ERROR 실패\n"),
                        LogUnread{proto::ErrorCode::DeviceFailed, "기기가 거절했습니다"},
                        {{5'000, "restart_app", "KSK-7QF2K3M9", "done", "hvk 0.1.0 (proto v1)", "127.0.0.1"}});
    EXPECT_EQ(d.patch.target, version("2.1"));
    EXPECT_EQ(d.signals.patch_state, "rolled_back");
    // Labels are padded to the widest in their own block plus two spaces, with a Hangul syllable
    // taking two columns. In the patch block the widest label is 12 columns, so values start at
    // 14. The address in the action record is not printed.
    EXPECT_EQ(diagnosis_text(d),
              "KSK-7QF2K3M9 진단. 로그와 기록은 최근 1시간 0분 것입니다.\n"
              "\n"
              "상태\n"
              "  연결            온라인, 1시간 0분째\n"
              "  PC 이름         계산대-1\n"
              "  런처            0.2.0\n"
              "  앱              실행 중\n"
              "  iot-api         -\n"
              "  iot-api 주소    https://iot.example/api\n"
              "  앱을 다시 띄움  지난 24시간에 3번\n"
              "  CPU             12%\n"
              "  메모리          2.0GB / 8.0GB\n"
              "  디스크 여유     97.7GB\n"
              "  켜진 시간       1시간 0분\n"
              "  마지막 보고     방금\n"
              "\n"
              "패치\n"
              "  채널          dev\n"
              "  목표          2.1\n"
              "  받아 둔 버전  2.1\n"
              "  실행 중       2.0\n"
              "  상태          되돌림\n"
              "  사유          앱이 뜨지 않았다\n"
              "  마지막 적용   되돌림 2.1: 앱이 뜨지 않았다\n"
              "\n"
              "에이전트\n"
              "  버전              1.4\n"
              "  자리              쓰는 것\n"
              "  다시 건 설정      shell 2번, usb 1번\n"
              "  런처              2.0 (시험), 쓰는 것은 1.9\n"
              "  런처 시험 중      2.0\n"
              "  런처 마지막 시험  1.9 확인됨 (1970-01-01T00:00:00Z)\n"
              "  런처 바꾸기       2.0 에이전트가 받아들임\n"
              "\n"
              "음악과 영상\n"
              "  미디어  m1 맞춤\n"
              "\n"
              "런처 로그: 1줄을 읽었습니다. WARN 0줄, ERROR 1줄.\n"
              "  눈여겨볼 줄(WARN, ERROR, 시각 없는 줄)\n"
              "    2024-05-01T09:00:00Z ERROR 실패\n"
              "  마지막 1줄\n"
              "    2024-05-01T09:00:00Z ERROR 실패\n"
              "\n"
              "앱 로그: 읽지 못했습니다. 기기가 거절했습니다\n"
              "\n"
              "운영자가 이 기기에 한 일\n"
              "시각(UTC)             한 일        기기          결과  도구\n"
              "1970-01-01T00:00:05Z  restart_app  KSK-7QF2K3M9  done  hvk 0.1.0 (proto v1)\n");
}

}  // namespace
