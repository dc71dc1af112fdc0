#pragma once
// A fleet snapshot as rows of Korean display texts, shared by both operator tools so that a
// kiosk reads the same in the monitor's pages and in hvk's tables. Every age and waiting time
// is measured against the snapshot's own `at`, never this PC's clock; a missing value is "-".
// Nothing here fails: every field has a text for every input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hv/proto/operator.hpp"

namespace hv::client {

// The texts of a device row, in the order of the fleet tables' columns (기기, 상태, PC 이름,
// 런처, 에이전트, 앱, iot-api, CPU, 메모리, 디스크 여유, 켜진 시간, 마지막 보고).
enum class ColumnKind : std::uint8_t {
    KioskId,
    Status,
    Hostname,
    Launcher,
    Agent,
    App,
    IotApi,
    Cpu,
    Memory,
    DiskFree,
    Uptime,
    LastReport,
};
inline constexpr std::size_t column_count = 12;

// One approved device. "Live" below: on line (`online_since` present) with a report.
struct DeviceRow {
    std::array<std::string, column_count> cells;
    std::optional<std::uint8_t> cpu_bar;       // live: cpu_pct within 0..100, rounded
    bool online = false;                       // `online_since` present
    std::optional<proto::AppState> app_state;  // live with an app part

    const std::string& operator[](ColumnKind c) const { return cells[static_cast<std::size_t>(c)]; }
    std::string& operator[](ColumnKind c) { return cells[static_cast<std::size_t>(c)]; }
};

// Where a device stands with its channel's release, in the order the rules decide.
enum class PatchState : std::uint8_t {
    Unknown,  // no report, no patch part, or off line
    NoTarget,
    Fetching,
    FetchFailed,  // detail: the patch part's problem
    Ready,
    Applying,  // being checked while the application starts
    Checking,
    Applied,
    RolledBack,  // detail: the apply record's detail, when it has one
};

struct PatchRow {
    std::string kiosk_id;
    std::string channel;  // "dev" or "prod"
    std::string target;
    std::string staged;   // from the last report even while off line
    std::string running;  // likewise
    std::optional<std::string> detail;
    PatchState state = PatchState::Unknown;
};

struct PendingRow {
    std::string kiosk_id;
    std::string code;  // the confirmation code the kiosk shows
    std::string hostname;
    std::string os;
    std::string remote_addr;
    std::string launcher;
    std::string waited;
    bool replaces_approved = false;
};

// A channel and its application target ("-" without one); hvk's status output.
struct ChannelRow {
    std::string channel;
    std::string app;
};

struct FleetCount {
    std::size_t devices = 0;
    std::size_t online = 0;
};

// One row per entry, in the snapshot's order.
std::vector<DeviceRow> device_rows(const proto::FleetSnapshot& snapshot);
// One device measured against `at` (ms since 1970).
DeviceRow device_row(const proto::DeviceView& view, std::int64_t at);
std::vector<PatchRow> patch_rows(const proto::FleetSnapshot& snapshot);
PatchRow patch_row(const proto::DeviceView& view);
PatchState patch_state(const proto::DeviceView& view);
std::vector<PendingRow> pending_rows(const proto::FleetSnapshot& snapshot);
std::vector<ChannelRow> channel_rows(const proto::FleetSnapshot& snapshot);
// Approved devices only, never the waiting ones.
FleetCount count_online(const proto::FleetSnapshot& snapshot);

// How long something has lasted: "59초", "1분", "1시간 0분", "1일 1시간".
std::string format_duration(std::uint64_t seconds);

}  // namespace hv::client
