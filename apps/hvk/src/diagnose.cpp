// diagnose: one kiosk from the fleet snapshot, its launcher and application logs and the audit
// log, as one record printed as a Korean report or as JSON. It only reads; the logs are the one
// thing an off-line kiosk cannot give.
#include "hv/hvk/diagnose.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "hv/client/errors.hpp"
#include "hv/client/requests.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/device_commands.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/release.hpp"
#include "hv/hvk/tables.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;
using client::ColumnKind;
using client::PatchState;

// Used twice: fetch_log sends it as the line limit, and build_excerpt takes an answer with this
// many lines as one that was cut off. Both uses have to keep the same number.
constexpr std::uint32_t log_lines = 1000;
// build_excerpt spends this twice, once on WARN and ERROR lines and once on lines without a stamp,
// so an excerpt holds up to 400 notable lines.
constexpr std::size_t notable_budget = 200;
constexpr std::size_t tail_lines = 20;
// Nine tenths of the most a device sends in one answer (256 KiB).
constexpr std::uint64_t capped_bytes_x10 = 2'359'296;
// classify_line strips the stamp and the level but leaves the logger's target at the front of the
// message, so a prefix test against this is enough.
constexpr std::string_view own_trace_target = "hv_launcher::link:";
constexpr const char* offline_message =
    "기기가 연결돼 있지 않습니다. 로그는 기기에만 있어서 켜져 있을 때만 읽을 수 있습니다.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The size test comes first because the indexes below reach 16. Twenty is the length of
// YYYY-MM-DDTHH:MM:SSZ; a longer word with fractions of a second passes too. Of the digits only
// the year's are checked, the rest is told by the separators and the final Z.
bool is_stamp(std::string_view w) {
    return w.size() >= 20 && w.back() == 'Z' && is_digit(w[0]) && is_digit(w[1]) && is_digit(w[2]) && is_digit(w[3]) &&
           w[4] == '-' && w[7] == '-' && w[10] == 'T' && w[13] == ':' && w[16] == ':';
}

bool is_blank(std::string_view line) { return trim_unicode_space(line).empty(); }

// `command=NAME` with the value quoted, or plain as our launcher's logger writes a value that
// needs no quotes; a plain value must end there, so `fetch_logs` is another command.
bool names_command(std::string_view message, std::string_view name) {
    // The closing quote already ends the name, so this form needs no look at the character that
    // follows.
    if (message.find(fmt::format("command=\"{}\"", name)) != std::string_view::npos) return true;
    const std::string plain = fmt::format("command={}", name);
    // A longer name that begins the same does not end the search. Looking for fetch_log in
    // `command=fetch_logs command=fetch_log`, the first hit is followed by `s` and is passed over,
    // the second ends the message and counts.
    for (std::size_t pos = message.find(plain); pos != std::string_view::npos; pos = message.find(plain, pos + 1)) {
        const std::size_t end = pos + plain.size();
        if (end == message.size()) return true;
        const char next = message[end];
        if (!(is_digit(next) || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_'))
            return true;
    }
    return false;
}

// Both times are in milliseconds and the answer is in whole seconds: 5500 and 2000 give 3. A
// `since` later than `at` gives 0, because a negative difference would turn into a huge unsigned
// number.
std::uint64_t elapsed_s(std::int64_t at, std::int64_t since) { return at > since ? (at - since) / 1000 : 0; }

// The report can be missing at two levels, the field itself or the value inside it, and both come
// back as null. The pointer is borrowed from the view, so use it only while that view is alive.
const proto::LauncherReport* last_report(const proto::DeviceView& view) {
    return view.report && view.report->value ? view.report->value.get() : nullptr;
}

// The table is indexed by the enumerator's number, so its order has to follow PatchState and a new
// state needs its name at the same position. These names go into the signals; the Korean report
// takes its word from patch_state_label instead.
std::string_view patch_state_name(PatchState state) {
    static constexpr std::string_view names[] = {"unknown",  "no_target", "fetching", "fetch_failed", "ready",
                                                 "applying", "checking",  "applied",  "rolled_back"};
    return names[static_cast<std::size_t>(state)];
}

std::string_view apply_phase_label(proto::ApplyPhase phase) {
    switch (phase) {
        case proto::ApplyPhase::Checking: return "확인 중";
        case proto::ApplyPhase::Applied: return "적용됨";
        case proto::ApplyPhase::RolledBack: return "되돌림";
        default: return "?";
    }
}

// No role and an unknown role are different answers: the first says the agent was started
// directly, without hv-boot, the second that the value is not one of the four known here.
std::string_view agent_role_label(const std::optional<proto::AgentRole>& role) {
    if (!role) return "hv-boot 없이 직접 띄움";
    switch (*role) {
        case proto::AgentRole::Trial: return "시험 중. 확인을 기다립니다";
        case proto::AgentRole::Current: return "쓰는 것";
        case proto::AgentRole::Previous: return "이전 것. 쓰던 버전을 띄울 수 없었습니다";
        case proto::AgentRole::Bundled: return "내장. 다른 자리를 쓸 수 없었습니다";
        default: return "알 수 없음";
    }
}

// Shorter words than agent_role_label gives for the same enum, because add_seat_rows puts them in
// parentheses after a slot.
std::string_view launcher_role_label(proto::AgentRole role) {
    switch (role) {
        case proto::AgentRole::Trial: return "시험";
        case proto::AgentRole::Current: return "쓰는 것";
        case proto::AgentRole::Previous: return "그 전 것";
        case proto::AgentRole::Bundled: return "내장";
        default: return "?";
    }
}

std::string_view update_phase_label(proto::LauncherUpdatePhase phase) {
    using P = proto::LauncherUpdatePhase;
    switch (phase) {
        case P::Fetching: return "받는 중";
        case P::Handing: return "에이전트에 맡기는 중";
        case P::Handed: return "에이전트가 받아들임";
        case P::Failed: return "하지 못함";
        case P::Unsupported: return "이 기기에서는 할 수 없음";
        default: return "?";
    }
}

// An absent detail gives an empty string, so callers can set this straight after a label without a
// case of their own.
std::string detail_suffix(const std::optional<std::string>& detail) { return detail ? ": " + *detail : ""; }

std::string trial_text(const proto::TrialOutcome& t) {
    std::string_view result = t.result == proto::TrialResult::Confirmed  ? "확인됨"
                              : t.result == proto::TrialResult::Reverted ? "되돌림"
                                                                         : "?";
    return fmt::format("{} {}{} ({})", t.version.str(), result, detail_suffix(t.detail), utc_time_text(t.at));
}

std::string refusal_text(const proto::TrialRefusal& r) {
    return fmt::format("{}: {} ({})", r.version.str(), r.detail, utc_time_text(r.at));
}

// A slot that this build could not recognise equals nothing, not even another unrecognised one,
// since two of them may be different slots. add_seat_rows then prints the running slot and the
// current one side by side instead of claiming they match.
bool same_slot(const proto::AppSlot& a, const proto::AppSlot& b) {
    if (std::holds_alternative<hv::json::Unknown>(a) || std::holds_alternative<hv::json::Unknown>(b)) return false;
    return a == b;
}

// The first row has three forms: no launcher running, the running slot is the current one, or the
// two differ. In the last case both slots are named, with the role that tells why the other one
// runs. The remaining rows appear only when their field is set.
void add_seat_rows(Pairs& rows, const proto::LauncherSeat& seat) {
    const std::string current = proto::app_slot_text(seat.current);
    if (!seat.running)
        rows.emplace_back("런처",
                          fmt::format("띄우지 않음 (키오스크 계정이 로그인해 있지 않다), 쓰는 것은 {}", current));
    else if (same_slot(seat.running->slot, seat.current))
        rows.emplace_back("런처", fmt::format("{} (쓰는 것)", current));
    else
        rows.emplace_back("런처", fmt::format("{} ({}), 쓰는 것은 {}", proto::app_slot_text(seat.running->slot),
                                              launcher_role_label(seat.running->role), current));
    if (seat.running && seat.running->note) rows.emplace_back("런처 까닭", *seat.running->note);
    if (seat.staging) rows.emplace_back("런처 옮겨 적는 중", seat.staging->str());
    if (seat.trial) rows.emplace_back("런처 시험 중", seat.trial->str());
    if (seat.last_trial) rows.emplace_back("런처 마지막 시험", trial_text(*seat.last_trial));
    if (seat.refused) rows.emplace_back("런처 받지 않은 요청", refusal_text(*seat.refused));
}

// Version, slot and re-applied settings get a row whatever the status holds; the others appear
// only when their field is set. An empty agent_version is printed as the bundled one.
void add_status_rows(Pairs& rows, const proto::AgentStatus& s) {
    rows.emplace_back("버전", s.agent_version.empty() ? std::string("내장") : s.agent_version);
    rows.emplace_back("자리", std::string(agent_role_label(s.role)));
    if (s.note) rows.emplace_back("까닭", *s.note);
    if (s.untrusted) rows.emplace_back("폴더", "믿을 수 없어 아무것도 하지 않습니다: " + *s.untrusted);
    if (s.trial) rows.emplace_back("시험 중인 버전", s.trial->str());
    if (s.last_trial) rows.emplace_back("마지막 시험", trial_text(*s.last_trial));
    if (s.refused) rows.emplace_back("받지 않은 요청", refusal_text(*s.refused));
    if (s.slot_problem) rows.emplace_back("agent-slot.json", *s.slot_problem);
    // Two settings come out as `A 3번, B 1번`. An empty list still gives a row, so the reader sees
    // that nothing had to be set again.
    std::vector<std::string> drift;
    for (const auto& d : s.drift) drift.push_back(fmt::format("{} {}번", d.setting, d.count));
    rows.emplace_back("다시 건 설정", drift.empty() ? std::string("없음") : fmt::format("{}", fmt::join(drift, ", ")));
    // The presence of an error picks the wording; session, attempt and time are printed for both
    // outcomes.
    if (s.console_return) {
        const auto& c = *s.console_return;
        const std::string outcome = c.error ? "화면 앞으로 돌려놓지 못했습니다: " + *c.error
                                            : std::string("원격 데스크톱이 끝나 화면 앞으로 돌려놓았습니다");
        rows.emplace_back("원격 데스크톱",
                          fmt::format("{} (세션 {}, {}번째, {})", outcome, c.session, c.attempt, utc_time_text(c.at)));
    }
    if (s.agent_staging) rows.emplace_back("에이전트 옮겨 적는 중", s.agent_staging->str());
    if (s.agent_refused) rows.emplace_back("에이전트가 받지 않은 요청", refusal_text(*s.agent_refused));
    if (s.launcher) add_seat_rows(rows, *s.launcher);
}

// Durations are measured against d.at, the time carried by the snapshot, so the clock of the
// operator's PC plays no part in them.
Pairs state_rows(const Diagnosis& d) {
    const proto::DeviceView& view = d.device;
    const client::DeviceRow row = client::device_row(view, d.at);
    const proto::LauncherReport* report = last_report(view);
    Pairs rows;
    if (view.online_since)
        rows.emplace_back("연결",
                          fmt::format("온라인, {}째", client::format_duration(elapsed_s(d.at, *view.online_since))));
    else
        rows.emplace_back("연결",
                          fmt::format("오프라인, {}째", client::format_duration(elapsed_s(d.at, view.last_seen))));
    rows.emplace_back("PC 이름", row[ColumnKind::Hostname]);
    rows.emplace_back("런처", row[ColumnKind::Launcher]);
    rows.emplace_back("앱", row[ColumnKind::App]);
    rows.emplace_back("iot-api", row[ColumnKind::IotApi]);
    // iot_api is wrapped twice, and both layers have to be set before the double dereference. The
    // address is shown only for an on-line kiosk, since an old report may name one that no longer
    // holds.
    if (view.online_since && report && report->iot_api && *report->iot_api)
        rows.emplace_back("iot-api 주소", **report->iot_api);
    if (report && report->server)
        for (auto& pair : server_report_lines(*report->server)) rows.push_back(std::move(pair));
    // build_signals fills this in only for an on-line kiosk whose report covers the app, so
    // otherwise the row is left out rather than shown as 0.
    if (d.signals.app_restarts_24h)
        rows.emplace_back("앱을 다시 띄움", fmt::format("지난 24시간에 {}번", *d.signals.app_restarts_24h));
    rows.emplace_back("CPU", row[ColumnKind::Cpu]);
    rows.emplace_back("메모리", row[ColumnKind::Memory]);
    rows.emplace_back("디스크 여유", row[ColumnKind::DiskFree]);
    rows.emplace_back("켜진 시간", row[ColumnKind::Uptime]);
    rows.emplace_back("마지막 보고", row[ColumnKind::LastReport]);
    return rows;
}

// The target comes from d.patch, where build_diagnosis looked it up by channel; a dash means that
// the channel was not in the snapshot or has no target. The last row needs both a patch report and
// an apply record within it.
Pairs patch_block_rows(const Diagnosis& d) {
    const client::PatchRow row = client::patch_row(d.device);
    Pairs rows;
    rows.emplace_back("채널", row.channel);
    rows.emplace_back("목표", d.patch.target ? d.patch.target->str() : "-");
    rows.emplace_back("받아 둔 버전", row.staged);
    rows.emplace_back("실행 중", row.running);
    rows.emplace_back("상태", std::string(patch_state_label(row.state)));
    if (d.signals.patch_problem) rows.emplace_back("사유", *d.signals.patch_problem);
    if (d.patch.reported && d.patch.reported->apply) {
        const auto& a = *d.patch.reported->apply;
        rows.emplace_back("마지막 적용",
                          fmt::format("{} {}{}", apply_phase_label(a.phase), a.version.str(), detail_suffix(a.detail)));
    }
    return rows;
}

// Tells four cases apart: nothing reported about the agent, a full status, an agent that did not
// answer, and a kind of report this hvk does not know. The final branch keeps a newer launcher's
// report from being mistaken for one of the others.
Pairs agent_rows(const Diagnosis& d) {
    const proto::LauncherReport* report = last_report(d.device);
    Pairs rows;
    if (!report || !report->agent) {
        rows.emplace_back("상태", "모릅니다. 에이전트를 묻지 않는 옛 런처입니다");
    } else if (const auto* s = std::get_if<proto::AgentStatus>(&*report->agent)) {
        add_status_rows(rows, *s);
    } else if (const auto* u = std::get_if<proto::Unanswered>(&*report->agent)) {
        rows.emplace_back("상태", "답 없음");
        rows.emplace_back("까닭", u->reason);
    } else {
        rows.emplace_back("상태", "모릅니다. 이 hvk 가 모르는 보고입니다");
    }
    // Kept outside the branches above because the launcher itself reports these updates: they are
    // shown even when the agent gave no answer.
    if (report) {
        auto update = [&](const char* label, const std::optional<proto::LauncherUpdate>& u) {
            if (u)
                rows.emplace_back(label, fmt::format("{} {}{}", u->version.str(), update_phase_label(u->phase),
                                                     detail_suffix(u->detail)));
        };
        update("에이전트 바꾸기", report->agent_update);
        update("런처 바꾸기", report->launcher_update);
    }
    return rows;
}

struct Counts {
    std::uint64_t warn = 0;
    std::uint64_t error = 0;
    std::uint64_t started = 0;
    std::uint64_t died = 0;
};

// Counts over the whole fetched text, not over the excerpt, so the totals can be higher than the
// number of lines printed below them.
Counts count_lines(std::string_view text) {
    Counts c;
    for (const auto& line : split_log_lines(text)) {
        const ClassifiedLine l = classify_line(line);
        if (l.kind == LineKind::Warn) ++c.warn;
        if (l.kind == LineKind::Error) ++c.error;
        // For an unstamped line the message is the entire line, so without this a stray line that
        // opens with the same words would count as an app start or end.
        if (l.kind == LineKind::Unstamped) continue;
        if (l.message.starts_with("launcher: 앱을 띄웠다")) ++c.started;
        if (l.message.starts_with("launcher: 앱이 끝났다")) ++c.died;
    }
    return c;
}

LogPart part_of(const LogFetch& fetched) {
    if (const auto* unread = std::get_if<LogUnread>(&fetched)) return *unread;
    return build_excerpt(std::get<std::string>(fetched));
}

// A log request's outcome: the text, a refusal that leaves the log unread, or the error that
// ends the command.
Result<LogFetch> fetch_outcome(Result<std::optional<std::string>> answer) {
    // An answer without text becomes an empty log that was read, which the report words as no
    // lines left. It must not turn into LogUnread, which means that the read failed.
    if (answer) return LogFetch(answer->value_or(""));
    const auto code = client::refused_code(answer.error());
    // These refusals cost one log, and the rest of the diagnosis is still worth printing. An error
    // that is not a refusal has no code, matches none of the three and goes on to the caller, so
    // `*code` is read only when it is set.
    if (code == proto::ErrorCode::Offline || code == proto::ErrorCode::Timeout ||
        code == proto::ErrorCode::DeviceFailed)
        return LogFetch(LogUnread{*code, answer.error().text()});
    return fail(std::move(answer.error()));
}

// The connection and the kiosk ID are held by reference while the coroutine is suspended, so the
// caller has to keep both alive until the await ends. diagnose does so by awaiting in place.
asio::awaitable<Result<LogFetch>> fetch_log(client::OperatorConnection& c, const KioskId& kiosk,
                                            proto::LogSource source, std::uint64_t since_s) {
    // Named (g++ 12 rule: hv/async/named_arguments.hpp).
    proto::DeviceCommand command(proto::DeviceCommandFetchLog{log_lines, source, since_s, std::nullopt});
    auto answer = co_await client::send_command(c, kiosk, std::move(command));
    co_return fetch_outcome(std::move(answer));
}

}  // namespace

// Splits `STAMP LEVEL message` at its spaces. The message is a view into the given line, so it
// must not outlive that string. A line that does not fit comes back as Unstamped with the whole
// line as its message, so no text is lost.
ClassifiedLine classify_line(std::string_view line) {
    const ClassifiedLine unstamped{LineKind::Unstamped, line};
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || !is_stamp(line.substr(0, space))) return unstamped;
    std::string_view rest = line.substr(space + 1);
    // Skips padding before the level, so a level set to a fixed width, such as ` INFO`, is still
    // recognised.
    const std::size_t level_start = rest.find_first_not_of(" \t\r\n\v\f");
    if (level_start == std::string_view::npos) return unstamped;
    rest.remove_prefix(level_start);
    // Without a further space the level runs to the end of the line: a line that stops after ERROR
    // is an Error with an empty message.
    const std::size_t level_end = rest.find(' ');
    const std::string_view level = rest.substr(0, level_end);
    const std::string_view message =
        level_end == std::string_view::npos ? std::string_view() : rest.substr(level_end + 1);
    if (level == "ERROR") return {LineKind::Error, message};
    if (level == "WARN") return {LineKind::Warn, message};
    if (level == "INFO" || level == "DEBUG" || level == "TRACE") return {LineKind::Info, message};
    // A stamp followed by some other word is treated as unstamped too, so build_excerpt keeps the
    // line as notable instead of passing over it as Info.
    return unstamped;
}

// Reading the logs leaves lines in the launcher's log. build_excerpt drops these from the tail,
// where they would otherwise push out what happened before the operator looked.
bool is_own_read_trace(std::string_view line) {
    const std::string_view message = classify_line(line).message;
    if (!message.starts_with(own_trace_target)) return false;
    return names_command(message, "fetch_log") || names_command(message, "media_status");
}

// Walks from the newest line back, so the oldest notable lines are the ones left out when a budget
// ends. With 250 WARN lines and 10 unstamped ones, the newest 200 WARN lines and all 10 others are
// kept, and notable_left_out is 50.
Excerpt build_excerpt(std::string_view text) {
    const std::vector<std::string> lines = split_log_lines(text);
    Excerpt e;
    e.lines_read = lines.size();
    // Two budgets, so that a long run of unstamped lines, such as a stack trace, cannot crowd out
    // the WARN and ERROR lines, nor the other way round.
    std::size_t loud_left = notable_budget;
    std::size_t plain_left = notable_budget;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const LineKind kind = classify_line(*it).kind;
        if (kind == LineKind::Info) continue;
        // Blank lines are dropped before the budget is touched, so they are not counted as left
        // out either.
        if (kind == LineKind::Unstamped && is_blank(*it)) continue;
        std::size_t& left = kind == LineKind::Unstamped ? plain_left : loud_left;
        if (left > 0) {
            --left;
            e.notable.push_back(*it);
        } else {
            ++e.notable_left_out;
        }
    }
    // The lines were gathered newest first; this puts them back in the log's own order.
    std::reverse(e.notable.begin(), e.notable.end());
    // The tail takes lines of every kind, so a recent WARN can stand in both lists. With 25 lines
    // left after the filter, `from` is 5 and the last 20 are kept.
    std::vector<std::string> kept;
    for (const auto& line : lines)
        if (!is_own_read_trace(line)) kept.push_back(line);
    const std::size_t from = kept.size() > tail_lines ? kept.size() - tail_lines : 0;
    e.tail.assign(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
    // Uses the count and size from before the filter, since the limits apply to what was sent. The
    // size is multiplied by ten to compare without fractions: 235,930 bytes count as capped,
    // 235,929 do not.
    e.capped = e.lines_read >= log_lines || static_cast<std::uint64_t>(text.size()) * 10 >= capped_bytes_x10;
    return e;
}

// A signal that could not be learned stays unset instead of becoming 0, so an unread log is not
// mistaken for one without errors. Of the two durations only the one that fits the connection
// state is filled in.
Signals build_signals(const proto::DeviceView& device, std::int64_t at, const client::PatchRow& patch,
                      const LogFetch& launcher, const LogFetch& app) {
    Signals s;
    s.online = device.online_since.has_value();
    if (s.online)
        s.online_for_s = elapsed_s(at, *device.online_since);
    else
        s.offline_for_s = elapsed_s(at, device.last_seen);
    const proto::LauncherReport* report = last_report(device);
    // The last report of an off-line kiosk describes the past, so it must not be passed off as the
    // app's present state.
    if (s.online && report && report->app) {
        s.app_state = report->app->state;
        s.app_restarts_24h = report->app->restarts_24h;
    }
    // App starts and ends are taken from the application log alone; the same counts from the
    // launcher log are ignored below.
    if (const auto* text = std::get_if<std::string>(&app)) {
        const Counts c = count_lines(*text);
        s.app_started = c.started;
        s.app_died = c.died;
        s.app_warn = c.warn;
        s.app_error = c.error;
    }
    if (const auto* text = std::get_if<std::string>(&launcher)) {
        const Counts c = count_lines(*text);
        s.launcher_warn = c.warn;
        s.launcher_error = c.error;
    }
    s.patch_state = std::string(patch_state_name(patch.state));
    s.patch_problem = patch.detail;
    return s;
}

// Log lines and the refusal's message come from the kiosk, so they pass through escaped_controls
// before they reach the operator's terminal. The counts are worked out by the caller and appear
// only when the log was read and has a tail.
std::string render_log_part(std::string_view title, const LogPart& part, std::string_view counts) {
    if (const auto* unread = std::get_if<LogUnread>(&part))
        return fmt::format("{}: 읽지 못했습니다. {}\n", title, escaped_controls(unread->message));
    const Excerpt& e = std::get<Excerpt>(part);
    if (e.lines_read == 0) return fmt::format("{}: 이 구간에 남은 줄이 없습니다.\n", title);
    // Lines were read but the tail is empty, which happens only when the filter took every one of
    // them.
    if (e.tail.empty()) return fmt::format("{}: 로그를 읽은 흔적 말고는 이 구간에 남은 줄이 없습니다.\n", title);
    std::string out = fmt::format("{}: {}줄을 읽었습니다. {}.\n", title, e.lines_read, counts);
    if (e.capped) out += "  기기가 한 번에 주는 양을 채웠습니다. 구간의 앞쪽 줄은 빠졌을 수 있습니다.\n";
    if (!e.notable.empty()) {
        out += "  눈여겨볼 줄(WARN, ERROR, 시각 없는 줄)";
        if (e.notable_left_out > 0) out += fmt::format(", 오래된 {}줄은 뺐습니다", e.notable_left_out);
        out += "\n";
        for (const auto& line : e.notable) out += "    " + escaped_controls(line) + "\n";
    }
    out += fmt::format("  마지막 {}줄\n", e.tail.size());
    for (const auto& line : e.tail) out += "    " + escaped_controls(line) + "\n";
    return out;
}

// Does no input or output: everything comes in through the arguments. Each log is used twice, in
// full for the signals and cut down to an excerpt for printing. The patch row is made first
// because build_signals needs it.
Diagnosis build_diagnosis(const proto::FleetSnapshot& snapshot, const proto::DeviceView& device, std::uint64_t since_s,
                          const LogFetch& launcher, const LogFetch& app, std::vector<proto::AuditEntry> audit) {
    const client::PatchRow patch = client::patch_row(device);
    Diagnosis d{.kiosk_id = device.kiosk_id,
                .at = snapshot.at,
                .since_s = since_s,
                .signals = build_signals(device, snapshot.at, patch, launcher, app),
                .device = device,
                .patch = {},
                .logs = {part_of(launcher), part_of(app)},
                .audit = std::move(audit)};
    d.patch.channel = device.channel;
    // The first channel with the kiosk's channel name decides. If none matches, the target stays
    // empty.
    for (const auto& c : snapshot.channels) {
        if (c.channel != device.channel) continue;
        d.patch.target = c.target.app;
        break;
    }
    if (const proto::LauncherReport* report = last_report(device)) d.patch.reported = report->patch;
    return d;
}

std::string diagnosis_text(const Diagnosis& d) {
    const Signals& s = d.signals;
    std::string out = fmt::format("{} 진단. 로그와 기록은 최근 {} 것입니다.\n\n", d.kiosk_id.str(),
                                  client::format_duration(d.since_s));
    out += "상태\n" + render_pairs(state_rows(d));
    out += "\n패치\n" + render_pairs(patch_block_rows(d));
    out += "\n에이전트\n" + render_pairs(agent_rows(d));
    out += "\n";
    // The blank line that closes this block is added inside the branch, so a report without media
    // leaves no double gap.
    if (const proto::LauncherReport* report = last_report(d.device); report && report->media)
        out += "음악과 영상\n" + render_pairs({{"미디어", media_sync_text(*report->media)}}) + "\n";
    // The zeros that stand in for unset counts never reach the reader: a log with unset counts is
    // unread, and render_log_part returns before it uses this text.
    const std::string launcher_counts =
        fmt::format("WARN {}줄, ERROR {}줄", s.launcher_warn.value_or(0), s.launcher_error.value_or(0));
    const std::string app_counts =
        fmt::format("WARN {}줄, ERROR {}줄. 앱을 띄운 횟수 {}, 앱이 스스로 끝나거나 멈춘 횟수 {}",
                    s.app_warn.value_or(0), s.app_error.value_or(0), s.app_started.value_or(0), s.app_died.value_or(0));
    out += render_log_part("런처 로그", d.logs.launcher, launcher_counts) + "\n";
    out += render_log_part("앱 로그", d.logs.app, app_counts);
    out += "\n운영자가 이 기기에 한 일\n" + audit_table(d.audit);
    return out;
}

// Connection, snapshot, device and audit entries are all required, and a failure in one ends the
// command. The logs come last because they may be missing without stopping the report.
asio::awaitable<Status> diagnose(const Context& ctx, const cmd::Diagnose& args) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    HV_CO_TRY(snapshot, co_await client::request_fleet(*connection));
    HV_CO_TRY(device, find_device(*snapshot, args.kiosk));
    // Left empty to ask for no particular action. The `false` and 100 below stand where the audit
    // command passes with_log_reads and its line limit.
    const std::optional<std::string> any_action;
    HV_CO_TRY(entries, co_await client::request_audit(*connection, args.kiosk, args.since, any_action, false, 100));
    std::vector<proto::AuditEntry> oldest_first(entries->rbegin(), entries->rend());

    // Starts as unread, so a kiosk that the snapshot shows as off-line is sent no request and both
    // log parts carry this message.
    LogFetch launcher = LogUnread{proto::ErrorCode::Offline, offline_message};
    if (device->online_since) {
        HV_CO_TRY(fetched, co_await fetch_log(*connection, args.kiosk, proto::LogSource::Launcher, args.since));
        launcher = std::move(*fetched);
    }
    // If the launcher log failed with Offline or Timeout, the application log takes over that same
    // refusal and the operator is spared a second wait. After DeviceFailed the kiosk did answer,
    // so its other log is still asked for. When the launcher log was read, this copy is replaced
    // below.
    LogFetch app = launcher;
    const auto* unread = std::get_if<LogUnread>(&launcher);
    if (!unread || unread->code == proto::ErrorCode::DeviceFailed) {
        HV_CO_TRY(fetched, co_await fetch_log(*connection, args.kiosk, proto::LogSource::App, args.since));
        app = std::move(*fetched);
    }

    const Diagnosis d = build_diagnosis(*snapshot, *device, args.since, launcher, app, std::move(oldest_first));
    if (ctx.json) co_return print_json(d);
    print_out(diagnosis_text(d));
    co_return Status{};
}

}  // namespace hv::hvk
