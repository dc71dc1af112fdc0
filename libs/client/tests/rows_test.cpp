/*
 * Checks how fleet snapshots become the texts, bars and states an operator sees, with no server
 * and no clock involved. Small helpers splice JSON fragments into a report, wrap it in a device
 * and decode it with the real codec, so a case also covers how missing, null and unknown members
 * are read. The decoded view then goes through device_row or patch_rows, and the results are
 * compared with exact texts. Ages are counted back from one fixed snapshot time shared by the
 * helpers, which keeps results the same on every run. Fragments that extend an object must bring
 * their own leading comma.
 */
#include "hv/client/rows.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hv/json/codec.hpp"

namespace hv::client {
namespace {

using proto::AppState;
using proto::DeviceView;
using proto::FleetSnapshot;

// The snapshot's own time in milliseconds. Ages are given in seconds and multiplied by 1000 before
// being subtracted from it.
constexpr std::int64_t kAt = 1'700'000'000'000;

template <class T>
T read(const std::string& json) {
    // A decoding error is recorded as a test failure together with the JSON, but the test goes on
    // with a made value, so one broken fragment does not hide the results of the other cases.
    auto r = hv::json::decode<T>(json);
    EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().text());
    return r ? std::move(*r) : hv::json::Access::make<T>();
}

// A report with the given metrics and further members (",\"app\":{...}").
std::string report(const std::string& extra = "", const std::string& cpu = "12.5", const std::string& mem = "8192",
                   const std::string& disk = "204800", const std::string& uptime = "3660") {
    // The metrics are inserted as raw JSON text, which lets a case pass values such as -3 or 49.4
    // unchanged. `extra` lands behind the closed metrics object but still inside the report. Total
    // memory is fixed at 16384 MB, which is the 16.0GB in the expected texts.
    return R"({"launcher_version":"0.1.0","host":{"hostname":"kiosk-101동","os":"Windows 11"},"metrics":{"cpu_pct":)" +
           cpu + R"(,"mem_used_mb":)" + mem + R"(,"mem_total_mb":16384,"disk_free_mb":)" + disk + R"(,"uptime_s":)" +
           uptime + "}" + extra + "}";
}

// One approved device: on line or not, its last report (a report object, or none) received
// `received_ago` seconds before the snapshot, last seen `seen_ago` seconds before it.
DeviceView device(bool online, const std::string& report_json, const std::string& extra = "",
                  std::int64_t seen_ago = 10, std::int64_t received_ago = 30) {
    // An empty string stands for a device that never reported and becomes null. Otherwise the
    // report is wrapped with its arrival time, which is separate from the device's last_seen.
    const std::string stamped = report_json.empty() ? "null"
                                                    : R"({"value":)" + report_json + R"(,"received_at":)" +
                                                          std::to_string(kAt - received_ago * 1000) + "}";
    // Whether the device is on line depends on online_since being set or null; the value 5 itself
    // has no part in the expected texts. No channel is given unless `extra` adds one.
    return read<DeviceView>(R"({"kiosk_id":"KSK-7QF2K3M9","first_seen":1,"online_since":)" +
                            std::string(online ? "5" : "null") + R"(,"last_seen":)" +
                            std::to_string(kAt - seen_ago * 1000) + R"(,"report":)" + stamped + extra + "}");
}

DeviceRow row(const DeviceView& view) { return device_row(view, kAt); }

TEST(FleetRows, DurationTexts) {
    // The two largest units are shown from one hour up, and a zero in the second stays: 3600 gives
    // `1시간 0분`. Smaller remainders are cut, not rounded: 90061 seconds are 1 day, 1 hour, 1 minute
    // and 1 second, but the text ends at the hour. Below an hour a single unit is shown, so 3599
    // is `59분`.
    struct Case {
        std::uint64_t seconds;
        std::string text;
    } cases[] = {
        {0, "0초"},          {59, "59초"},           {60, "1분"},          {3599, "59분"},       {3600, "1시간 0분"},
        {3660, "1시간 1분"}, {86399, "23시간 59분"}, {86400, "1일 0시간"}, {90000, "1일 1시간"}, {90061, "1일 1시간"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

TEST(FleetRows, LastReportAgeIsMeasuredAgainstTheSnapshot) {
    // An age has one unit, the largest that fits, rounded down: 86399 seconds are still 23 hours.
    // Under 5 seconds it reads `방금`, and so does a time after the snapshot, such as -120, instead
    // of a negative or wrapped age.
    struct Case {
        std::int64_t seen_ago;  // seconds before the snapshot's `at`; negative: after it
        std::string text;
    } cases[] = {
        {4, "방금"},        {5, "5초 전"},        {59, "59초 전"},   {60, "1분 전"}, {3599, "59분 전"},
        {3600, "1시간 전"}, {86399, "23시간 전"}, {86400, "1일 전"}, {-120, "방금"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(row(device(false, "", "", c.seen_ago))[ColumnKind::LastReport], c.text) << c.seen_ago;
    // With a report, the later of the last sign of life and the report's arrival counts.
    EXPECT_EQ(row(device(true, report(), "", 600, 70))[ColumnKind::LastReport], "1분 전");
    // The same two ages with their roles swapped. The newer one, 70 seconds, counts both times and
    // gives one minute; counting the 600 would give ten.
    EXPECT_EQ(row(device(false, report(), "", 70, 600))[ColumnKind::LastReport], "1분 전");
}

TEST(FleetRows, LiveDeviceRow) {
    // The device has a chosen endpoint but its report names none, so the endpoint cell carries
    // `(적용 전)`. The last cell reads 10 seconds because last_seen is newer than the report, which
    // arrived 30 seconds before the snapshot.
    const DeviceRow r = row(device(
        true,
        report(
            R"(,"app":{"state":"running"},"agent":{"state":"answered","agent_version":"0.1.0","release":"a-7","role":"trial"})"),
        R"(,"channel":"dev","iot_api":{"name":"dev","url":"https://iot.kr"})"));
    // Cells are compared as a whole array, so their order here must follow the order of the
    // columns. A cell left out at the end would still compile and become an empty string, which
    // then fails the comparison.
    const std::array<std::string, column_count> cells = {
        "KSK-7QF2K3M9",  "온라인", "kiosk-101동",    "0.1.0", "a-7 (시험 중)", "실행 중",
        "dev (적용 전)", "12%",    "8.0GB / 16.0GB", "200GB", "1시간 1분",     "10초 전",
    };
    EXPECT_EQ(r.cells, cells);
    // The report's 12.5 percent gives 13 for the bar although the cell above says `12%`; the two
    // are rounded by different rules.
    EXPECT_EQ(r.cpu_bar, std::optional<std::uint8_t>(13));
    EXPECT_TRUE(r.online);
    EXPECT_EQ(r.app_state, AppState::Running);
}

TEST(FleetRows, OfflineAndNeverReportedDevices) {
    // Off line, the host name and launcher version are kept from the old report, while values that
    // describe the present turn into `-`, even though the report says the application runs. The
    // last cell still counts, from the 70 seconds since last_seen.
    const DeviceRow off = row(device(
        false, report(R"(,"app":{"state":"running"},"agent":{"state":"unanswered","reason":"x"})"), "", 70, 600));
    const std::array<std::string, column_count> off_cells = {
        "KSK-7QF2K3M9", "오프라인", "kiosk-101동", "0.1.0", "-", "-", "-", "-", "-", "-", "-", "1분 전",
    };
    EXPECT_EQ(off.cells, off_cells);
    // The bar and the application state are empty as well, so a caller cannot take old values for
    // live ones through these fields.
    EXPECT_FALSE(off.cpu_bar);
    EXPECT_FALSE(off.online);
    EXPECT_FALSE(off.app_state);

    // Being on line does not depend on a report. Without one every cell fed by it is `-`, and the
    // age falls back to last_seen alone.
    const DeviceRow never = row(device(true, ""));
    const std::array<std::string, column_count> never_cells = {
        "KSK-7QF2K3M9", "온라인", "-", "-", "-", "-", "-", "-", "-", "-", "-", "10초 전",
    };
    EXPECT_EQ(never.cells, never_cells);
    EXPECT_FALSE(never.cpu_bar);
    EXPECT_TRUE(never.online);
}

TEST(FleetRows, CpuTextAndBarRoundDifferently) {
    // The text rounds a half to the even neighbour and is not limited: 12.5 gives 12, 13.5 gives
    // 14, and 150 stays `150%`. The bar rounds a half up and is held to 0 to 100: 12.5 gives 13,
    // 0.5 gives 1, -3 gives 0 and 150 gives 100.
    struct Case {
        std::string cpu;
        std::string text;
        std::uint8_t bar;
    } cases[] = {
        {"12.5", "12%", 13},  {"13.5", "14%", 14},   {"0.5", "0%", 1}, {"-3", "-3%", 0},
        {"150", "150%", 100}, {"99.5", "100%", 100}, {"0", "0%", 0},   {"49.4", "49%", 49},
    };
    for (const auto& c : cases) {
        const DeviceRow r = row(device(true, report("", c.cpu)));
        EXPECT_EQ(r[ColumnKind::Cpu], c.text) << c.cpu;
        EXPECT_EQ(r.cpu_bar, std::optional<std::uint8_t>(c.bar)) << c.cpu;
    }
}

TEST(FleetRows, GigabyteTexts) {
    // Megabytes are divided by 1024, with one decimal below 100 GB and none from there on. The
    // choice is made before rounding: 102349 is about 99.95 and becomes `100.0GB`, while 102400 is
    // exactly 100 and becomes `100GB`. Halves go to the even digit, so 1280, which is 1.25, gives
    // `1.2GB`, and 1048064, which is 1023.5, gives `1024GB`.
    struct Case {
        std::string mb;
        std::string text;
    } cases[] = {
        {"0", "0.0GB"},        {"1280", "1.2GB"},   {"1331", "1.3GB"},   {"1536", "1.5GB"},     {"8192", "8.0GB"},
        {"102349", "100.0GB"}, {"102400", "100GB"}, {"204800", "200GB"}, {"1048064", "1024GB"},
    };
    for (const auto& c : cases) {
        // One number serves as both used memory and free disk space, which checks that the two
        // columns share the same formatting.
        const DeviceRow r = row(device(true, report("", "1", c.mb, c.mb)));
        EXPECT_EQ(r[ColumnKind::DiskFree], c.text) << c.mb;
        EXPECT_EQ(r[ColumnKind::Memory], c.text + " / 16.0GB") << c.mb;
    }
}

TEST(FleetRows, AgentAndApplicationTexts) {
    // An untrusted folder replaces the whole text, release included. Otherwise the release is
    // shown, or `내장` when there is none, followed by a note for the roles trial, previous and
    // bundled. The role current adds nothing, and neither does an unknown one such as `spare`. An
    // unknown state still decodes and reads `알 수 없음`, whereas a null agent is `-`.
    struct Case {
        std::string agent;
        std::string text;
    } agents[] = {
        {R"({"state":"answered","agent_version":"1","release":"a-1","untrusted":"owner"})", "폴더를 믿을 수 없음"},
        {R"({"state":"answered","agent_version":"1","release":"a-1","role":"trial"})", "a-1 (시험 중)"},
        {R"({"state":"answered","agent_version":"1","role":"previous"})", "내장 (이전 것)"},
        {R"({"state":"answered","agent_version":"1","release":"a-1","role":"bundled"})", "a-1 (대신 띄움)"},
        {R"({"state":"answered","agent_version":"1","release":"a-1","role":"current"})", "a-1"},
        {R"({"state":"answered","agent_version":"1","release":"a-1","role":"spare"})", "a-1"},
        {R"({"state":"answered","agent_version":"1"})", "내장"},
        {R"({"state":"unanswered","reason":"파이프가 없다"})", "답 없음"},
        {R"({"state":"asleep"})", "알 수 없음"},
        {"null", "-"},
    };
    for (const auto& c : agents)
        EXPECT_EQ(row(device(true, report(R"(,"agent":)" + c.agent)))[ColumnKind::Agent], c.text) << c.agent;

    // The cause is put in brackets only when it has text, so an empty problem leaves the bare
    // `없음`. A state this client does not know, like `paused`, becomes Unknown and does not fail
    // the decoding. That differs from a null application, which has no state at all.
    struct AppCase {
        std::string app;
        std::string text;
        std::optional<AppState> state;
    } apps[] = {
        {R"({"state":"starting"})", "시작 중", AppState::Starting},
        {R"({"state":"running"})", "실행 중", AppState::Running},
        {R"({"state":"crash_looping"})", "반복 종료", AppState::CrashLooping},
        {R"({"state":"not_installed"})", "없음", AppState::NotInstalled},
        // The launcher's cause follows the bare state.
        {R"({"state":"not_installed","problem":"키오스크 앱 실행 파일이 없다: /opt/k/hv-kiosk.exe"})",
         "없음(키오스크 앱 실행 파일이 없다: /opt/k/hv-kiosk.exe)", AppState::NotInstalled},
        {R"({"state":"not_installed","problem":""})", "없음", AppState::NotInstalled},
        {R"({"state":"paused"})", "알 수 없음", AppState::Unknown},
        {"null", "-", std::nullopt},
    };
    for (const auto& c : apps) {
        const DeviceRow r = row(device(true, report(R"(,"app":)" + c.app)));
        EXPECT_EQ(r[ColumnKind::App], c.text) << c.app;
        EXPECT_EQ(r.app_state, c.state) << c.app;
    }
}

TEST(FleetRows, IotEndpointTexts) {
    const std::string chosen = R"(,"iot_api":{"name":"dev","url":"https://iot.kr"})";
    struct Case {
        bool online;
        std::string report;
        std::string view;
        std::string text;
    } cases[] = {
        {true, "", "", "-"},
        {true, "", R"(,"iot_api_not_configured":"old")", "old (설정에 없음)"},
        {false, report(R"(,"iot_api":"https://other.kr")"), chosen, "dev"},
        {true, "", chosen, "dev"},
        {true, report(R"(,"iot_api":"https://iot.kr")"), chosen, "dev"},
        {true, report(R"(,"iot_api":"https://iot.kr/")"), chosen, "dev (적용 전)"},
        {true, report(R"(,"iot_api":"https://other.kr")"), chosen, "dev (적용 전)"},
        {true, report(), chosen, "dev (적용 전)"},
        {true, report(R"(,"iot_api":null)"), chosen, "dev (적용 전)"},
        {true, report(R"(,"iot_api":"https://iot.kr")"), chosen + R"(,"iot_api_not_configured":"old")", "dev"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(row(device(c.online, c.report, c.view))[ColumnKind::IotApi], c.text) << c.report << c.view;
}

// The members are placed between braces as they are, so an empty string gives an empty patch
// object, which is not the same as a report without one. The application state is a parameter
// because it decides between Applying and Checking.
std::string patch(const std::string& members, const std::string& app = "running") {
    return report(R"(,"app":{"state":")" + app + R"("},"patch":{)" + members + "}");
}

// The snapshot carries no channel list, so target and state have to come from the device's own
// report. at(0) throws if no row was made, where an index would read past the end.
PatchRow patch_row_of(const DeviceView& view) {
    FleetSnapshot snap;
    snap.at = kAt;
    snap.devices.push_back(view);
    return patch_rows(snap).at(0);
}

TEST(FleetRows, PatchStatesInRuleOrder) {
    // This phase covers two states: with the application still starting the row is Applying, with
    // it running the row is Checking. It also counts without a target, ahead of NoTarget, and the
    // target cell is then `-`.
    const std::string checking = R"("apply":{"version":"v2","phase":"checking"})";
    // Several facts can hold at once, and the first matching rule wins. Off line or without a
    // patch part the state is Unknown. Running the target version means Applied, even with an
    // earlier roll-back on record. A roll-back of the target beats Ready, though v2 is still
    // staged, while one of v1 is ignored when the target is v2. A staged target beats a leftover
    // problem, which otherwise means FetchFailed. What remains is Fetching.
    struct Case {
        std::string name;
        DeviceView view;
        PatchState state;
        std::string target;
        std::optional<std::string> detail;
    } cases[] = {
        {"off line", device(false, patch(R"("target":"v2","staged":"v2")")), PatchState::Unknown, "-", std::nullopt},
        {"no patch part", device(true, report()), PatchState::Unknown, "-", std::nullopt},
        {"no report", device(true, ""), PatchState::Unknown, "-", std::nullopt},
        {"no target", device(true, patch(R"("staged":"v1")")), PatchState::NoTarget, "-", std::nullopt},
        {"fetching", device(true, patch(R"("target":"v2","staged":"v1")")), PatchState::Fetching, "v2", std::nullopt},
        {"fetch failed", device(true, patch(R"("target":"v2","problem":"디스크 부족")")), PatchState::FetchFailed, "v2",
         "디스크 부족"},
        {"ready though a problem stays", device(true, patch(R"("target":"v2","staged":"v2","problem":"x")")),
         PatchState::Ready, "v2", std::nullopt},
        {"applying", device(true, patch(R"("target":"v2",)" + checking, "starting")), PatchState::Applying, "v2",
         std::nullopt},
        {"checking", device(true, patch(R"("target":"v2",)" + checking)), PatchState::Checking, "v2", std::nullopt},
        {"checking without a target", device(true, patch(checking)), PatchState::Checking, "-", std::nullopt},
        {"applied", device(true, patch(R"("target":"v2","current":{"kind":"release","version":"v2"})")),
         PatchState::Applied, "v2", std::nullopt},
        {"applied after an earlier roll-back",
         device(
             true,
             patch(
                 R"("target":"v2","current":{"kind":"release","version":"v2"},"apply":{"version":"v2","phase":"rolled_back","detail":"d"})")),
         PatchState::Applied, "v2", std::nullopt},
        {"rolled back",
         device(
             true,
             patch(
                 R"("target":"v2","staged":"v2","current":{"kind":"release","version":"v1"},"apply":{"version":"v2","phase":"rolled_back","detail":"안 뜸"})")),
         PatchState::RolledBack, "v2", "안 뜸"},
        {"rolled back without a reason",
         device(true, patch(R"("target":"v2","apply":{"version":"v2","phase":"rolled_back"})")), PatchState::RolledBack,
         "v2", std::nullopt},
        {"roll-back of another version",
         device(true, patch(R"("target":"v2","apply":{"version":"v1","phase":"rolled_back","detail":"d"})")),
         PatchState::Fetching, "v2", std::nullopt},
        {"an applied phase decides nothing",
         device(true, patch(R"("target":"v2","staged":"v2","apply":{"version":"v2","phase":"applied"})")),
         PatchState::Ready, "v2", std::nullopt},
        {"the bundled build is no release", device(true, patch(R"("target":"v2","current":{"kind":"bundled"})")),
         PatchState::Fetching, "v2", std::nullopt},
    };
    for (const auto& c : cases) {
        const PatchRow r = patch_row_of(c.view);
        EXPECT_EQ(r.state, c.state) << c.name;
        EXPECT_EQ(r.target, c.target) << c.name;
        // A detail belongs to the state that was chosen: the fetch problem or the roll-back
        // reason. A leftover problem under Ready, or an old reason under Applied, must not show
        // up.
        EXPECT_EQ(r.detail, c.detail) << c.name;
        EXPECT_EQ(r.kiosk_id, "KSK-7QF2K3M9") << c.name;
    }
}

TEST(FleetRows, PatchRowTexts) {
    // A device without a channel is listed under `prod`. The running column shows a release's
    // version, `내장` for the bundled build, `?` for an unknown kind and `-` when nothing is
    // reported. The first device is off line and still shows its staged and running versions,
    // although its patch state would be Unknown.
    struct Case {
        DeviceView view;
        std::string channel, staged, running;
    } cases[] = {
        {device(false, patch(R"("target":"v2","staged":"v2","current":{"kind":"release","version":"v1"})"),
                R"(,"channel":"dev")"),
         "dev", "v2", "v1"},
        {device(true, patch(R"("current":{"kind":"bundled"})")), "prod", "-", "내장"},
        {device(true, patch(R"("current":{"kind":"slot-9"})")), "prod", "-", "?"},
        {device(true, patch("")), "prod", "-", "-"},
        {device(true, ""), "prod", "-", "-"},
    };
    for (const auto& c : cases) {
        const PatchRow r = patch_row_of(c.view);
        EXPECT_EQ(r.channel, c.channel);
        EXPECT_EQ(r.staged, c.staged);
        EXPECT_EQ(r.running, c.running);
    }
}

TEST(FleetRows, PendingChannelsAndCounts) {
    // Three devices, of which the middle one is off line, and two waiting kiosks: one since 3660
    // seconds before the snapshot, one since 5 seconds after it. The second channel has no target.
    const auto snap = read<FleetSnapshot>(
        R"({"at":)" + std::to_string(kAt) + R"(,"devices":[)" +
        R"({"kiosk_id":"KSK-0000000A","first_seen":1,"online_since":2,"last_seen":3,"report":null},)" +
        R"({"kiosk_id":"KSK-0000000B","first_seen":1,"online_since":null,"last_seen":3,"report":null},)" +
        R"({"kiosk_id":"KSK-0000000C","first_seen":1,"online_since":9,"last_seen":3,"report":null}],)" +
        R"("pending":[{"kiosk_id":"KSK-7QF2K3M9","fingerprint":"M4T8-W2QD-9KXR","since":)" +
        std::to_string(kAt - 3660 * 1000) +
        R"(,"remote_addr":"10.0.0.5:5123","launcher_version":"0.1.0","host":{"hostname":"h","os":"o"},"replaces_approved":true},)" +
        R"({"kiosk_id":"KSK-7QF2K3MA","fingerprint":"M4T8-W2QD-9KXS","since":)" + std::to_string(kAt + 5000) +
        R"(,"remote_addr":"a","launcher_version":"v","host":{"hostname":"h2","os":"o2"},"replaces_approved":false}],)" +
        R"("channels":[{"channel":"dev","target":{"app":"2026.11.09-1","media":"m-1"}},{"channel":"prod"}]})");

    const auto pending = pending_rows(snap);
    // The size is asserted fatally first, because the indexing below would read outside the vector
    // if a row were missing.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].kiosk_id, "KSK-7QF2K3M9");
    // The code shown to the operator is the fingerprint from the snapshot, unchanged.
    EXPECT_EQ(pending[0].code, "M4T8-W2QD-9KXR");
    EXPECT_EQ(pending[0].hostname, "h");
    EXPECT_EQ(pending[0].os, "o");
    EXPECT_EQ(pending[0].remote_addr, "10.0.0.5:5123");
    EXPECT_EQ(pending[0].launcher, "0.1.0");
    EXPECT_EQ(pending[0].waited, "1시간 1분");
    EXPECT_TRUE(pending[0].replaces_approved);
    EXPECT_EQ(pending[1].waited, "0초");  // a clock ahead of the server's waits no time
    EXPECT_FALSE(pending[1].replaces_approved);

    const auto channels = channel_rows(snap);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].channel, "dev");
    EXPECT_EQ(channels[0].app, "2026.11.09-1");
    EXPECT_EQ(channels[1].channel, "prod");
    // A channel without a target keeps its row, with `-` in place of the application version.
    EXPECT_EQ(channels[1].app, "-");

    const auto count = count_online(snap);
    EXPECT_EQ(count.devices, 3u);
    // A device counts as on line when online_since is set, whatever its value: the third one has
    // 9, later than its last_seen of 3, and is still counted.
    EXPECT_EQ(count.online, 2u);
    const auto rows = device_rows(snap);
    ASSERT_EQ(rows.size(), 3u);
    // Rows keep the order of the snapshot, and the off-line device is not left out or moved.
    EXPECT_EQ(rows[1][ColumnKind::KioskId], "KSK-0000000B");
    EXPECT_EQ(patch_rows(snap).size(), 3u);

    // The pending member is left out here and has to decode as an empty list, not as an error.
    // Rows and counts are then simply empty or zero.
    const auto empty = read<FleetSnapshot>(R"({"at":0,"devices":[]})");
    EXPECT_TRUE(device_rows(empty).empty());
    EXPECT_TRUE(patch_rows(empty).empty());
    EXPECT_TRUE(pending_rows(empty).empty());
    EXPECT_EQ(count_online(empty).devices, 0u);
    EXPECT_EQ(count_online(empty).online, 0u);
}

}  // namespace
}  // namespace hv::client
