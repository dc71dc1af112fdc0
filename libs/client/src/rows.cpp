/*
 * Builds display rows from a fleet snapshot without I/O or shared state. The list functions walk
 * the snapshot in order, and small label helpers turn the parts of a report into text. Two lookups
 * decide what a device without a connection still shows: `live_report` gives nothing while it is
 * off line, whereas `patch_of` also reads the last report of an off-line device. `patch_row` takes
 * its state from `patch_state` first and relies on it to know which parts exist.
 */
#include "hv/client/rows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace hv::client {
namespace {

using proto::AgentReport;
using proto::AgentRole;
using proto::AgentStatus;
using proto::AppState;
using proto::DeviceView;
using proto::LauncherReport;
using proto::PatchReport;

constexpr const char* kNone = "-";

// How long ago something happened.
std::string format_age(std::uint64_t s) {
    // Whole units, rounded down: 119 s is "1분 전" and 7199 s is "1시간 전". Each bound equals one of
    // the next unit, so no text counts 0.
    if (s < 5) return "방금";
    if (s < 60) return fmt::format("{}초 전", s);
    if (s < 3600) return fmt::format("{}분 전", s / 60);
    if (s < 86400) return fmt::format("{}시간 전", s / 3600);
    return fmt::format("{}일 전", s / 86400);
}

// Megabytes as gigabytes. fmt rounds the exact binary value, ties to even (1280 MB is 1.2GB);
// the bound is tested before rounding, so 99.95 GB is "100.0GB".
std::string format_gb(std::uint64_t mb) {
    const double gb = static_cast<double>(mb) / 1024.0;
    return gb >= 100 ? fmt::format("{:.0f}GB", gb) : fmt::format("{:.1f}GB", gb);
}

std::string agent_label(const AgentReport& agent) {
    if (const auto* status = std::get_if<AgentStatus>(&agent)) {
        // Tested first, so an untrusted folder hides the release and the role.
        if (status->untrusted) return "폴더를 믿을 수 없음";
        const std::string base = status->release ? status->release->str() : "내장";
        // A status without a role is shown like one with an unknown role: the base name with no
        // suffix.
        switch (status->role.value_or(AgentRole::Unknown)) {
            case AgentRole::Trial: return base + " (시험 중)";
            case AgentRole::Previous: return base + " (이전 것)";
            case AgentRole::Bundled: return base + " (대신 띄움)";
            default: return base;
        }
    }
    if (std::holds_alternative<proto::Unanswered>(agent)) return "답 없음";
    return "알 수 없음";
}

std::string app_state_text(AppState state) {
    switch (state) {
        case AppState::Starting: return "시작 중";
        case AppState::Running: return "실행 중";
        case AppState::CrashLooping: return "반복 종료";
        case AppState::NotInstalled: return "없음";
        default: return "알 수 없음";
    }
}

// The state with what the launcher gives as its cause ("없음" alone says nothing of why).
std::string app_text(const proto::AppReport& app) {
    std::string text = app_state_text(app.state);
    // An empty problem text counts as none, so no "()" appears.
    if (app.problem && !app.problem->empty()) text += "(" + *app.problem + ")";
    return text;
}

// The report when the device is on line with one, else none.
const LauncherReport* live_report(const DeviceView& view) {
    // Null also when the report's own pointer is null. The result points into the view's report
    // and must not outlive it.
    return view.online_since && view.report ? view.report->value.get() : nullptr;
}

std::string iot_api_label(const DeviceView& view) {
    if (!view.iot_api) {
        if (view.iot_api_not_configured) return view.iot_api_not_configured->str() + " (설정에 없음)";
        return kNone;
    }
    const std::string& name = view.iot_api->name.str();
    const LauncherReport* report = live_report(view);
    // Off line there is no address to compare, so the name stands without the mark.
    if (!report) return name;
    // The kiosk reports the address it uses: until it matches, it has not taken the choice over.
    if (report->iot_api && *report->iot_api == view.iot_api->url.str()) return name;
    return name + " (적용 전)";
}

// cpu_pct within 0..100, rounded half away from zero; a value that is no number draws no bar.
std::uint8_t cpu_bar_of(float cpu_pct) {
    // `std::clamp` passes a NaN through, and `std::lround` gives an unspecified result for it.
    if (std::isnan(cpu_pct)) return 0;
    // 12.5 gives 13 and 140 gives 100, while the cell's text is not clamped and reads "12%" and
    // "140%".
    return static_cast<std::uint8_t>(std::lround(std::clamp(cpu_pct, 0.0f, 100.0f)));
}

const PatchReport* patch_of(const DeviceView& view) {
    if (!view.report || !view.report->value || !view.report->value->patch) return nullptr;
    return &*view.report->value->patch;
}

// A slot that holds something other than a release matches no version.
bool is_release(const std::optional<proto::AppSlot>& slot, const proto::ReleaseVersion& version) {
    if (!slot) return false;
    const auto* release = std::get_if<proto::AppSlotRelease>(&*slot);
    return release && release->version == version;
}

}  // namespace

// The first rule that holds decides.
PatchState patch_state(const DeviceView& view) {
    const PatchReport* patch = patch_of(view);
    if (!patch || !view.online_since) return PatchState::Unknown;
    const LauncherReport& report = *view.report->value;
    const auto& apply = patch->apply;
    // A running check comes before the target rules, so it shows even when there is no target or
    // the target already equals the current version.
    if (apply && apply->phase == proto::ApplyPhase::Checking) {
        const bool starting = report.app && report.app->state == AppState::Starting;
        return starting ? PatchState::Applying : PatchState::Checking;
    }
    if (!patch->target) return PatchState::NoTarget;
    const auto& target = *patch->target;
    if (is_release(patch->current, target)) return PatchState::Applied;
    // Only a rollback of the present target counts: with target 1.5 and a record for 1.4 the rules
    // below decide. This stands before Ready because a version still staged after its rollback
    // would otherwise read as Ready.
    if (apply && apply->phase == proto::ApplyPhase::RolledBack && apply->version == target)
        return PatchState::RolledBack;
    // An empty `staged` equals no target. A staged target wins over a reported `problem`.
    if (patch->staged == target) return PatchState::Ready;
    if (patch->problem) return PatchState::FetchFailed;
    return PatchState::Fetching;
}

std::string format_duration(std::uint64_t s) {
    if (s < 60) return fmt::format("{}초", s);
    if (s < 3600) return fmt::format("{}분", s / 60);
    // The remainder gives the second unit: 7500 s is 2 hours and 300 s, so "2시간 5분"; by the line
    // below, 200000 s is "2일 7시간".
    if (s < 86400) return fmt::format("{}시간 {}분", s / 3600, s % 3600 / 60);
    return fmt::format("{}일 {}시간", s / 86400, s % 86400 / 3600);
}

DeviceRow device_row(const DeviceView& view, std::int64_t at) {
    DeviceRow row;
    row[ColumnKind::KioskId] = view.kiosk_id.str();
    // Only the connection counts, so a device on line without a report reads "온라인" while its
    // measured cells are "-".
    row.online = view.online_since.has_value();
    row[ColumnKind::Status] = row.online ? "온라인" : "오프라인";

    const LauncherReport* last = view.report ? view.report->value.get() : nullptr;
    // Host name and launcher stay from the last report while the device is off line.
    row[ColumnKind::Hostname] = last ? last->host.hostname : kNone;
    row[ColumnKind::Launcher] = last ? last->launcher_version : kNone;

    const LauncherReport* live = live_report(view);
    row[ColumnKind::Agent] = live && live->agent ? agent_label(*live->agent) : kNone;
    if (live && live->app) {
        row[ColumnKind::App] = app_text(*live->app);
        row.app_state = live->app->state;
    } else {
        row[ColumnKind::App] = kNone;
    }
    row[ColumnKind::IotApi] = iot_api_label(view);
    if (live) {
        const auto& m = live->metrics;
        row[ColumnKind::Cpu] = fmt::format("{:.0f}%", m.cpu_pct);
        row[ColumnKind::Memory] = format_gb(m.mem_used_mb) + " / " + format_gb(m.mem_total_mb);
        row[ColumnKind::DiskFree] = format_gb(m.disk_free_mb);
        row[ColumnKind::Uptime] = format_duration(m.uptime_s);
        row.cpu_bar = cpu_bar_of(m.cpu_pct);
    } else {
        // `cpu_bar` stays empty here, which tells a missing measurement from a load of 0.
        for (auto c : {ColumnKind::Cpu, ColumnKind::Memory, ColumnKind::DiskFree, ColumnKind::Uptime}) row[c] = kNone;
    }

    std::int64_t sign_of_life = view.last_seen;
    // The later time wins, so an older `last_seen` cannot hide a newer report: with `at` 100000,
    // `last_seen` 40000 and `received_at` 70000, the age is 30 s, "30초 전".
    if (view.report) sign_of_life = std::max(sign_of_life, view.report->received_at);
    row[ColumnKind::LastReport] = format_age(proto::elapsed_secs(at, sign_of_life));
    return row;
}

std::vector<DeviceRow> device_rows(const proto::FleetSnapshot& snapshot) {
    std::vector<DeviceRow> rows;
    rows.reserve(snapshot.devices.size());
    for (const auto& view : snapshot.devices) rows.push_back(device_row(view, snapshot.at));
    return rows;
}

PatchRow patch_row(const DeviceView& view) {
    PatchRow row;
    row.kiosk_id = view.kiosk_id.str();
    row.channel = proto::channel_text(view.channel);
    row.state = patch_state(view);
    const PatchReport* patch = patch_of(view);
    // Any state but Unknown proves that `patch` is not null, which the unchecked dereferences
    // below rely on.
    const bool judged = row.state != PatchState::Unknown;
    row.target = judged && patch->target ? patch->target->str() : kNone;
    row.staged = patch && patch->staged ? patch->staged->str() : kNone;
    row.running = patch && patch->current ? proto::app_slot_text(*patch->current) : kNone;
    if (row.state == PatchState::FetchFailed) row.detail = patch->problem;
    // `patch_state` returns RolledBack only when an apply record exists, so none is tested for
    // here; a new path to that state must keep this true.
    if (row.state == PatchState::RolledBack) row.detail = patch->apply->detail;
    return row;
}

std::vector<PatchRow> patch_rows(const proto::FleetSnapshot& snapshot) {
    std::vector<PatchRow> rows;
    rows.reserve(snapshot.devices.size());
    for (const auto& view : snapshot.devices) rows.push_back(patch_row(view));
    return rows;
}

std::vector<PendingRow> pending_rows(const proto::FleetSnapshot& snapshot) {
    std::vector<PendingRow> rows;
    rows.reserve(snapshot.pending.size());
    for (const auto& p : snapshot.pending) {
        // The names must stay in the order in which PendingRow declares its members, or the
        // initializer does not compile.
        rows.push_back(PendingRow{
            .kiosk_id = p.kiosk_id.str(),
            .code = p.fingerprint.str(),
            .hostname = p.host.hostname,
            .os = p.host.os,
            .remote_addr = p.remote_addr,
            .launcher = p.launcher_version,
            .waited = format_duration(proto::elapsed_secs(snapshot.at, p.since)),
            .replaces_approved = p.replaces_approved,
        });
    }
    return rows;
}

std::vector<ChannelRow> channel_rows(const proto::FleetSnapshot& snapshot) {
    std::vector<ChannelRow> rows;
    rows.reserve(snapshot.channels.size());
    for (const auto& c : snapshot.channels)
        rows.push_back({std::string(proto::channel_text(c.channel)), c.target.app ? c.target.app->str() : kNone});
    return rows;
}

FleetCount count_online(const proto::FleetSnapshot& snapshot) {
    // Uses the same `online_since` test as `DeviceRow::online`, so the count agrees with the rows
    // marked on line; a report is not needed.
    FleetCount count{snapshot.devices.size(), 0};
    for (const auto& view : snapshot.devices)
        if (view.online_since) ++count.online;
    return count;
}

}  // namespace hv::client
