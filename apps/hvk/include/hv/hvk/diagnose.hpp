#pragma once
// One kiosk looked at from its last report, its logs and the audit log: the Diagnosis record
// both outputs are made from, the log excerpts and signals, and the text report.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/client/rows.hpp"
#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/identity_json.hpp"
#include "hv/proto/operator.hpp"
#include "hv/proto/report.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> diagnose(const Context& ctx, const cmd::Diagnose& args);

enum class LineKind { Error, Warn, Info, Unstamped };

struct ClassifiedLine {
    LineKind kind = LineKind::Unstamped;
    std::string_view message;  // after the level word; the whole line when unstamped
};

// What of one fetched log the report shows.
struct Excerpt {
    std::uint64_t lines_read = 0;
    bool capped = false;  // the device's answer may have been cut short
    std::vector<std::string> notable;
    std::uint64_t notable_left_out = 0;
    std::vector<std::string> tail;  // the last lines without hvk's own read traces
    friend bool operator==(const Excerpt&, const Excerpt&) = default;
};
HV_VARIANT_RECORD(Excerpt, "LogPart::Read", HV_FIELD(lines_read), HV_FIELD(capped), HV_FIELD(notable),
                  HV_FIELD(notable_left_out), HV_FIELD(tail));

// A log that could not be read, and why.
struct LogUnread {
    proto::ErrorCode code{};
    std::string message;
    friend bool operator==(const LogUnread&, const LogUnread&) = default;
};
HV_VARIANT_RECORD(LogUnread, "LogPart::Unread", HV_FIELD(code), HV_FIELD(message));

struct LogPart : std::variant<LogUnread, Excerpt> {
    using variant::variant;
};
HV_TAGGED(LogPart, "LogPart", "status", hv::json::member_alt<LogUnread>("unread"),
          hv::json::member_alt<Excerpt>("read"));

struct Signals {
    bool online = false;
    std::optional<std::uint64_t> online_for_s;
    std::optional<std::uint64_t> offline_for_s;
    std::optional<proto::AppState> app_state;
    std::optional<std::uint32_t> app_restarts_24h;
    std::optional<std::uint64_t> app_started;
    std::optional<std::uint64_t> app_died;
    std::optional<std::uint64_t> launcher_warn;
    std::optional<std::uint64_t> launcher_error;
    std::optional<std::uint64_t> app_warn;
    std::optional<std::uint64_t> app_error;
    std::string patch_state;
    std::optional<std::string> patch_problem;
    friend bool operator==(const Signals&, const Signals&) = default;
};
HV_RECORD(Signals, "Signals", HV_FIELD(online), HV_FIELD(online_for_s), HV_FIELD(offline_for_s), HV_FIELD(app_state),
          HV_FIELD(app_restarts_24h), HV_FIELD(app_started), HV_FIELD(app_died), HV_FIELD(launcher_warn),
          HV_FIELD(launcher_error), HV_FIELD(app_warn), HV_FIELD(app_error), HV_FIELD(patch_state),
          HV_FIELD(patch_problem));

struct DiagnosisPatch {
    proto::Channel channel{};
    std::optional<proto::ReleaseVersion> target;
    std::optional<proto::PatchReport> reported;
    friend bool operator==(const DiagnosisPatch&, const DiagnosisPatch&) = default;
};
HV_RECORD(DiagnosisPatch, "DiagnosisPatch", HV_FIELD(channel), HV_FIELD(target), HV_FIELD(reported));

struct DiagnosisLogs {
    LogPart launcher;
    LogPart app;
    friend bool operator==(const DiagnosisLogs&, const DiagnosisLogs&) = default;
};
HV_RECORD(DiagnosisLogs, "DiagnosisLogs", HV_FIELD(launcher), HV_FIELD(app));

struct Diagnosis {
    proto::KioskId kiosk_id;
    std::int64_t at = 0;  // the snapshot's time; every duration is measured against it
    std::uint64_t since_s = 0;
    Signals signals;
    proto::DeviceView device;
    DiagnosisPatch patch;
    DiagnosisLogs logs;
    std::vector<proto::AuditEntry> audit;  // oldest first
    friend bool operator==(const Diagnosis&, const Diagnosis&) = default;
};
HV_RECORD(Diagnosis, "Diagnosis", HV_FIELD(kiosk_id), HV_FIELD(at), HV_FIELD(since_s), HV_FIELD(signals),
          HV_FIELD(device), HV_FIELD(patch), HV_FIELD(logs), HV_FIELD(audit));

ClassifiedLine classify_line(std::string_view line);
// hvk's own log reads as the launcher traces them, with the value quoted or plain.
bool is_own_read_trace(std::string_view line);
Excerpt build_excerpt(std::string_view text);
// A log as fetched: its whole text, or why it could not be read.
using LogFetch = std::variant<LogUnread, std::string>;
Signals build_signals(const proto::DeviceView& device, std::int64_t at, const client::PatchRow& patch,
                      const LogFetch& launcher, const LogFetch& app);
std::string render_log_part(std::string_view title, const LogPart& part, std::string_view counts);

// The record from the snapshot, its kiosk, the two fetched logs and the audit rows oldest first.
Diagnosis build_diagnosis(const proto::FleetSnapshot& snapshot, const proto::DeviceView& device, std::uint64_t since_s,
                          const LogFetch& launcher, const LogFetch& app, std::vector<proto::AuditEntry> audit);
// The text report.
std::string diagnosis_text(const Diagnosis& d);

}  // namespace hv::hvk
