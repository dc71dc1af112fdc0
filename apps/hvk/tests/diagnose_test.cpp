// The diagnosis of one kiosk from data already fetched: how log lines are read, which lines an
// excerpt keeps, the signals and the text of a log block.
#include <gtest/gtest.h>

#include <string>

#include "hv/hvk/diagnose.hpp"
#include "hv/testing/kiosk.hpp"

namespace {

using namespace hv::hvk;
namespace proto = hv::proto;

std::string lines_of(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
}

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

TEST(OwnReadTrace, QuotedAndPlainValuesOfTheLauncherLink) {
    EXPECT_TRUE(is_own_read_trace("2024-05-01T09:00:00Z  INFO hv_launcher::link: 명령 command=\"fetch_log\" id=1"));
    EXPECT_TRUE(is_own_read_trace(
        "2024-05-01T09:00:00Z  INFO hv_launcher::link: 운영자의 명령을 받았다 id=3 command=fetch_log"));
    EXPECT_TRUE(is_own_read_trace(
        "2024-05-01T09:00:00Z  INFO hv_launcher::link: 명령에 답한다 command=media_status outcome=done"));
    EXPECT_FALSE(is_own_read_trace("2024-05-01T09:00:00Z  INFO hv_launcher::link: 명령 command=fetch_logs"));
    EXPECT_FALSE(is_own_read_trace("2024-05-01T09:00:00Z  INFO hv_launcher::link: 명령 command=reboot"));
    EXPECT_FALSE(is_own_read_trace("2024-05-01T09:00:00Z  INFO hv_launcher::app: command=fetch_log"));
    EXPECT_FALSE(is_own_read_trace("2024-05-01 hv_launcher::link: command=fetch_log"));
}

TEST(BuildExcerpt, BudgetsKeepTheNewestNotableLines) {
    std::string text;
    for (int i = 0; i < 250; ++i) text += "2024-05-01T09:00:00Z ERROR e" + std::to_string(i) + "\n";
    for (int i = 0; i < 10; ++i) text += "plain " + std::to_string(i) + "\n";
    text += "   \n2024-05-01T09:00:00Z INFO fine\n";
    const Excerpt e = build_excerpt(text);
    EXPECT_EQ(e.lines_read, 262u);
    ASSERT_EQ(e.notable.size(), 210u);
    EXPECT_EQ(e.notable_left_out, 50u);
    EXPECT_EQ(e.notable.front(), "2024-05-01T09:00:00Z ERROR e50");
    EXPECT_EQ(e.notable.back(), "plain 9");
    ASSERT_EQ(e.tail.size(), 20u);
    EXPECT_EQ(e.tail.back(), "2024-05-01T09:00:00Z INFO fine");
    EXPECT_FALSE(e.capped);
}

TEST(BuildExcerpt, TracesLeaveOnlyTheTailAndCountsStay) {
    const std::string trace =
        "2024-05-01T09:00:00Z  INFO hv_launcher::link: 운영자의 명령을 받았다 id=1 command=fetch_log";
    const Excerpt e = build_excerpt("2024-05-01T09:00:00Z WARN 느림\r\n" + lines_of(trace, 30));
    EXPECT_EQ(e.lines_read, 31u);
    EXPECT_EQ(e.tail, std::vector<std::string>{"2024-05-01T09:00:00Z WARN 느림"});

    const Excerpt only = build_excerpt(lines_of(trace, 3));
    EXPECT_EQ(render_log_part("런처 로그", only, "WARN 0줄, ERROR 0줄"),
              "런처 로그: 로그를 읽은 흔적 말고는 이 구간에 남은 줄이 없습니다.\n");
}

TEST(BuildExcerpt, CappedByLinesOrBytes) {
    EXPECT_TRUE(build_excerpt(lines_of("x", 1000)).capped);
    EXPECT_FALSE(build_excerpt(lines_of("x", 999)).capped);
    // 235,930 bytes is nine tenths of the most a device sends at once, rounded up.
    EXPECT_TRUE(build_excerpt(std::string(235'929, 'x') + "\n").capped);
    EXPECT_FALSE(build_excerpt(std::string(235'928, 'x') + "\n").capped);
}

TEST(RenderLogPart, Blocks) {
    EXPECT_EQ(render_log_part("앱 로그", LogUnread{proto::ErrorCode::Offline, "꺼져 있습니다."}, ""),
              "앱 로그: 읽지 못했습니다. 꺼져 있습니다.\n");
    EXPECT_EQ(render_log_part("앱 로그", build_excerpt(""), ""), "앱 로그: 이 구간에 남은 줄이 없습니다.\n");
    std::string text;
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
    const std::string app =
        "2024-05-01T09:00:00Z INFO launcher: 앱을 띄웠다 (pid 42)\n"
        "launcher: 앱을 띄웠다 (pid 43)\n"
        "2024-05-01T09:00:00Z WARN launcher: 앱이 끝났다 (코드 1)\n"
        "2024-05-01T09:00:00Z ERROR launcher: 앱이 끝\n";
    const Signals s =
        build_signals(view, 61'999, hv::client::PatchRow{}, LogUnread{proto::ErrorCode::Timeout, "t"}, app);
    EXPECT_TRUE(s.online);
    EXPECT_EQ(s.online_for_s, 60u);
    EXPECT_EQ(s.offline_for_s, std::nullopt);
    EXPECT_EQ(s.app_state, proto::AppState::CrashLooping);
    EXPECT_EQ(s.app_restarts_24h, 7u);
    EXPECT_EQ(s.app_started, 1u);
    EXPECT_EQ(s.app_died, 1u);
    EXPECT_EQ(s.app_warn, 1u);
    EXPECT_EQ(s.app_error, 1u);
    EXPECT_EQ(s.launcher_warn, std::nullopt);
    EXPECT_EQ(s.launcher_error, std::nullopt);

    view.online_since.reset();
    const Signals off = build_signals(view, 40'000, hv::client::PatchRow{}, std::string(), std::string());
    EXPECT_EQ(off.offline_for_s, 0u);
    EXPECT_EQ(off.app_state, std::nullopt);
    EXPECT_EQ(off.launcher_warn, 0u);
}

}  // namespace
