#pragma once
// The launcher's periodic report and the records it carries: host metrics, the kiosk
// application, release apply, launcher and agent updates, media sync and server moves.
// The server reads it from a kiosk and writes it anew for operators, so a report read and
// written again comes out canonical: members in declared order, absent ones as null (the
// report's IoT address and the app's problem left out instead), unknown members dropped,
// unknown names as "unknown".
#include <cstdint>
#include <optional>
#include <string>

#include "hv/json/codec.hpp"
#include "hv/proto/agent_status.hpp"
#include "hv/proto/app_slot.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/identity_json.hpp"

namespace hv::proto {

// ---- server move ----------------------------------------------------------------------------

enum class MoveResult { Moved, Reverted, Refused, Unknown };
HV_NAMES(MoveResult, "moved", "reverted", "refused", "unknown");

// A move order being tried: the new server until the deadline, else the old one stays.
struct MoveTrial {
    std::string server;
    std::optional<std::string> releases;
    std::int64_t issued_at = 0;
    std::int64_t started_at = 0;
    std::int64_t deadline = 0;
    std::optional<std::string> progress;
    friend bool operator==(const MoveTrial&, const MoveTrial&) = default;
};
HV_RECORD(MoveTrial, "MoveTrial", HV_FIELD(server), HV_FIELD(releases, hv::json::defaulted), HV_FIELD(issued_at),
          HV_FIELD(started_at), HV_FIELD(deadline), HV_FIELD(progress, hv::json::defaulted));

// How a move order ended.
struct MoveOutcome {
    std::string server;
    std::optional<std::string> releases;
    std::int64_t issued_at = 0;
    MoveResult result{};
    std::optional<std::string> detail;
    std::int64_t at = 0;
    friend bool operator==(const MoveOutcome&, const MoveOutcome&) = default;
};
HV_RECORD(MoveOutcome, "MoveOutcome", HV_FIELD(server), HV_FIELD(releases, hv::json::defaulted), HV_FIELD(issued_at),
          HV_FIELD(result), HV_FIELD(detail, hv::json::defaulted), HV_FIELD(at));

// The server and release store the launcher uses, and its server-move state.
struct ServerReport {
    std::string server;
    std::optional<std::string> releases;  // set only by a server move
    std::optional<std::int64_t> moved;    // present when `server` came from a move
    std::optional<MoveTrial> trial;
    std::optional<MoveOutcome> last;
    friend bool operator==(const ServerReport&, const ServerReport&) = default;
};
HV_RECORD(ServerReport, "ServerReport", HV_FIELD(server), HV_FIELD(releases, hv::json::defaulted),
          HV_FIELD(moved, hv::json::defaulted), HV_FIELD(trial, hv::json::defaulted),
          HV_FIELD(last, hv::json::defaulted));

// ---- apply, update and media-sync progress --------------------------------------------------

enum class ApplyPhase { Checking, Applied, RolledBack, Unknown };
HV_NAMES(ApplyPhase, "checking", "applied", "rolled_back", "unknown");

// The outcome of switching the kiosk application to one release.
struct ApplyReport {
    ReleaseVersion version;
    ApplyPhase phase{};
    std::optional<std::string> detail;
    friend bool operator==(const ApplyReport&, const ApplyReport&) = default;
};
HV_RECORD(ApplyReport, "ApplyReport", HV_FIELD(version), HV_FIELD(phase), HV_FIELD(detail, hv::json::defaulted));

enum class LauncherUpdatePhase { Fetching, Handing, Handed, Failed, Unsupported, Unknown };
HV_NAMES(LauncherUpdatePhase, "fetching", "handing", "handed", "failed", "unsupported", "unknown");

// Replacement of the launcher or of the session agent; one record for both.
struct LauncherUpdate {
    ReleaseVersion version;
    std::optional<std::int64_t> started_at;
    LauncherUpdatePhase phase{};
    std::optional<std::string> detail;
    friend bool operator==(const LauncherUpdate&, const LauncherUpdate&) = default;
};
HV_RECORD(LauncherUpdate, "LauncherUpdate", HV_FIELD(version), HV_FIELD(started_at, hv::json::defaulted),
          HV_FIELD(phase), HV_FIELD(detail, hv::json::defaulted));

enum class MediaSyncPhase { Idle, Checking, Fetching, Switching, Synced, Failed, Unknown };
HV_NAMES(MediaSyncPhase, "idle", "checking", "fetching", "switching", "synced", "failed", "unknown");

// Bringing the kiosk's music and video in line with a media version.
struct MediaSync {
    std::optional<ReleaseVersion> current;
    std::optional<ReleaseVersion> wanted;
    MediaSyncPhase phase{};
    std::optional<std::int64_t> started_at;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint32_t done_files = 0;
    std::uint32_t total_files = 0;
    std::optional<std::string> problem;
    bool follows_target = false;
    friend bool operator==(const MediaSync&, const MediaSync&) = default;
};
HV_RECORD(MediaSync, "MediaSync", HV_FIELD(current, hv::json::defaulted), HV_FIELD(wanted, hv::json::defaulted),
          HV_FIELD(phase), HV_FIELD(started_at, hv::json::defaulted), HV_FIELD(done_bytes, hv::json::defaulted),
          HV_FIELD(total_bytes, hv::json::defaulted), HV_FIELD(done_files, hv::json::defaulted),
          HV_FIELD(total_files, hv::json::defaulted), HV_FIELD(problem, hv::json::defaulted),
          HV_FIELD(follows_target, hv::json::defaulted));

// The kiosk application's release state.
struct PatchReport {
    std::optional<ReleaseVersion> target;
    std::optional<ReleaseVersion> staged;
    std::optional<std::string> problem;
    std::optional<AppSlot> current;
    std::optional<AppSlot> previous;
    std::optional<ApplyReport> apply;
    friend bool operator==(const PatchReport&, const PatchReport&) = default;
};
HV_RECORD(PatchReport, "PatchReport", HV_FIELD(target, hv::json::defaulted), HV_FIELD(staged, hv::json::defaulted),
          HV_FIELD(problem, hv::json::defaulted), HV_FIELD(current, hv::json::defaulted),
          HV_FIELD(previous, hv::json::defaulted), HV_FIELD(apply, hv::json::defaulted));

// ---- the report -----------------------------------------------------------------------------

struct HostMetrics {
    float cpu_pct = 0;  // the one 32-bit float of the report: see report_is_finite
    std::uint64_t mem_used_mb = 0;
    std::uint64_t mem_total_mb = 0;
    std::uint64_t disk_free_mb = 0;
    std::uint64_t uptime_s = 0;
    friend bool operator==(const HostMetrics&, const HostMetrics&) = default;
};
HV_RECORD(HostMetrics, "HostMetrics", HV_FIELD(cpu_pct), HV_FIELD(mem_used_mb), HV_FIELD(mem_total_mb),
          HV_FIELD(disk_free_mb), HV_FIELD(uptime_s));

enum class AppState { Starting, Running, CrashLooping, NotInstalled, Unknown };
HV_NAMES(AppState, "starting", "running", "crash_looping", "not_installed", "unknown");

// The kiosk application as the launcher's app supervisor sees it. `problem` says why it is
// not running where the launcher knows (its program file is missing); left out when there is
// none, so readers of the three older members see the record unchanged.
struct AppReport {
    AppState state{};
    std::optional<std::string> version;  // as the application announced it; not checked
    std::uint32_t restarts_24h = 0;
    std::optional<std::string> problem = std::nullopt;
    friend bool operator==(const AppReport&, const AppReport&) = default;
};
HV_RECORD(AppReport, "AppReport", HV_FIELD(state), HV_FIELD(version, hv::json::defaulted),
          HV_FIELD(restarts_24h, hv::json::defaulted), HV_FIELD(problem, hv::json::defaulted | hv::json::omit_none));

// The IoT endpoint address a report gives: none when the member is missing (a launcher that does
// not report it), a known none when the launcher reports that it has no address (null), or the
// address. The two nones must stay apart all the way to the operators' tools, so a missing
// member is never written as null.
using ReportedIotApi = std::optional<std::optional<std::string>>;

struct LauncherReport {
    std::string launcher_version;  // any text
    HostInfo host;
    HostMetrics metrics;
    std::optional<AppReport> app;
    std::optional<PatchReport> patch;
    ReportedIotApi iot_api;  // an address, not one of the server's endpoint names
    std::optional<AgentReport> agent;
    std::optional<LauncherUpdate> launcher_update;
    std::optional<LauncherUpdate> agent_update;
    std::optional<ServerReport> server;
    std::optional<MediaSync> media;
    friend bool operator==(const LauncherReport&, const LauncherReport&) = default;
};
HV_RECORD(LauncherReport, "LauncherReport", HV_FIELD(launcher_version), HV_FIELD(host), HV_FIELD(metrics),
          HV_FIELD(app, hv::json::defaulted), HV_FIELD(patch, hv::json::defaulted),
          HV_FIELD(iot_api, hv::json::defaulted | hv::json::keep_null | hv::json::omit_none),
          HV_FIELD(agent, hv::json::defaulted), HV_FIELD(launcher_update, hv::json::defaulted),
          HV_FIELD(agent_update, hv::json::defaulted), HV_FIELD(server, hv::json::defaulted),
          HV_FIELD(media, hv::json::defaulted));

// True when every 32-bit float anywhere in the report is finite. A number beyond the float
// range reads as infinity and would be written back as null, which readers refuse for a
// required member; the server therefore keeps a kiosk's last good report instead.
bool report_is_finite(const LauncherReport& report);

}  // namespace hv::proto
