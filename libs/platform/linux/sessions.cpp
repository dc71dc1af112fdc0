/*
 * Answers session queries from a table stored as JSON under the sim root, and rewrites that table
 * when the console moves. Listing sessions, looking up a user or domain and switching the console
 * first ask sim_fault, so a matching fault is returned before the table is read. After that each
 * call goes through load_sessions, which reuses the last decoded table while the file's text is
 * unchanged. A switch edits its own copy and saves it whole.
 */
#include "hv/platform/sessions.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "hv/atomic_file.hpp"
#include "sim_file.hpp"

namespace hv::platform {
namespace {

// State names as they are spelled in the table file; state_of compares them without regard to
// ASCII case.
constexpr std::array<std::pair<std::string_view, SessionState>, 10> state_names{{
    {"active", SessionState::active},
    {"connected", SessionState::connected},
    {"connect_query", SessionState::connect_query},
    {"shadow", SessionState::shadow},
    {"disconnected", SessionState::disconnected},
    {"idle", SessionState::idle},
    {"listen", SessionState::listen},
    {"reset", SessionState::reset},
    {"down", SessionState::down},
    {"init", SessionState::init},
}};

// A name outside the list gives down rather than an error, so a misspelt state does not make the
// whole listing fail.
SessionState state_of(std::string_view name) {
    for (const auto& [n, s] : state_names)
        if (same_name(n, name)) return s;
    return SessionState::down;
}

// The pointer reaches into the caller's table, so that table must outlive it; the callers keep it
// in a local until they have taken the field they want.
Result<const SessionEntry*> entry_of(const SessionTable& table, std::uint32_t session) {
    for (const auto& e : table.sessions)
        if (e.id == session) return &e;
    return fail(windows_error(error_file_not_found));
}

}  // namespace

Result<SessionTable> load_sessions(const SimRoot& sim) {
    const auto path = sim.root / sessions_file_name;
    auto text =
        HV_TRY(with_context(detail::read_sim_text(path, hv::state_file_limit), path.string() + " 을 읽지 못했다"));
    // A missing file counts as a machine without sessions, not as a failure.
    if (!text.text) return SessionTable{};
    // One slot serves every sim root. That works because serials come from a single counter for
    // all paths, so another root's text has another serial and is decoded anew.
    static detail::Decoded<SessionTable> decoded;
    return decoded.get(text, [&](const std::string& t) {
        return with_context(json::decode<SessionTable>(t), path.string() + " 을 해석하지 못했다");
    });
}

Status save_sessions(const SimRoot& sim, const SessionTable& table) {
    const auto path = sim.root / sessions_file_name;
    if (auto w = write_file_atomic(path, json::encode_pretty(table)); !w)
        return fail(std::move(w.error().cause).context(path.string() + " 를 쓰지 못했다"));
    return {};
}

// A table that cannot be read or decoded gives no_session too, the same answer as a table with no
// console set.
std::uint32_t active_console_session(const SimRoot& sim) {
    auto table = load_sessions(sim);
    if (!table || !table->console) return no_session;
    return *table->console;
}

Result<std::vector<SessionInfo>> enumerate_sessions(const SimRoot& sim) {
    if (auto code = sim_fault(sim, "WTSEnumerateSessions")) return fail(windows_error(*code));
    auto table = HV_TRY(load_sessions(sim));
    std::vector<SessionInfo> out;
    for (const auto& e : table.sessions) out.push_back({e.id, state_of(e.state)});
    return out;
}

Result<std::string> session_user_name(const SimRoot& sim, std::uint32_t session) {
    if (auto code = sim_fault(sim, "WTSQuerySessionInformation", std::to_string(session), "user"))
        return fail(windows_error(*code));
    auto table = HV_TRY(load_sessions(sim));
    return HV_TRY(entry_of(table, session))->user;
}

Result<std::string> session_domain_name(const SimRoot& sim, std::uint32_t session) {
    if (auto code = sim_fault(sim, "WTSQuerySessionInformation", std::to_string(session), "domain"))
        return fail(windows_error(*code));
    auto table = HV_TRY(load_sessions(sim));
    return HV_TRY(entry_of(table, session))->domain;
}

// Makes the session active and records it as the console. The session that held the console is
// removed if nobody is signed in there, otherwise it stays as disconnected. With console 1 without
// a user and session 2 signed in, connecting 2 to 1 leaves 2 active and drops 1.
Status connect_session_to_console(const SimRoot& sim, std::uint32_t session, std::uint32_t console) {
    if (auto code = sim_fault(sim, "WTSConnectSession", std::to_string(session))) return fail(windows_error(*code));
    auto table = HV_TRY(load_sessions(sim));
    auto moved = std::find_if(table.sessions.begin(), table.sessions.end(),
                              [&](const SessionEntry& e) { return e.id == session; });
    if (moved == table.sessions.end()) return fail(windows_error(error_file_not_found));
    // Changed before the erase below, which may invalidate this iterator.
    moved->state = "active";
    // Connecting a session to itself must not disconnect or erase the entry just made active.
    if (session != console) {
        auto old = std::find_if(table.sessions.begin(), table.sessions.end(),
                                [&](const SessionEntry& e) { return e.id == console; });
        if (old != table.sessions.end()) {
            if (old->user.empty())
                table.sessions.erase(old);
            else
                old->state = "disconnected";
        }
    }
    table.console = session;
    return save_sessions(sim, table);
}

}  // namespace hv::platform
