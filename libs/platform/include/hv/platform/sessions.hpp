#pragma once
// Windows sessions as the sim root lists them in sessions.json: which session is at the
// console, and each session's number, state and logged-on account ("user" empty when nobody
// is). Connecting a session to the console makes it the console session, or fails with the
// code faults.json gives for "WTSConnectSession".
//   {"console": 1, "sessions": [{"id": 1, "state": "active", "domain": "PC", "user": "kiosk"}]}
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/platform/sim.hpp"

namespace hv::platform {

inline constexpr std::uint32_t no_session = 0xFFFFFFFFu;

// The connection states, numbered as Windows numbers them.
enum class SessionState : std::uint32_t {
    active = 0,
    connected = 1,
    connect_query = 2,
    shadow = 3,
    disconnected = 4,
    idle = 5,
    listen = 6,
    reset = 7,
    down = 8,
    init = 9,
};

struct SessionEntry {
    std::uint32_t id = 0;
    std::string state;  // "active", "disconnected", ... (the names above)
    std::string domain;
    std::string user;
    friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};
HV_RECORD(SessionEntry, "SessionEntry", HV_FIELD(id), HV_FIELD(state), HV_FIELD(domain, hv::json::defaulted),
          HV_FIELD(user, hv::json::defaulted));

struct SessionTable {
    std::optional<std::uint32_t> console;
    std::vector<SessionEntry> sessions;
    friend bool operator==(const SessionTable&, const SessionTable&) = default;
};
HV_RECORD(SessionTable, "SessionTable", HV_FIELD(console), HV_FIELD(sessions, hv::json::defaulted));

inline constexpr const char* sessions_file_name = "sessions.json";

// The table; an empty one when the file does not exist.
Result<SessionTable> load_sessions(const SimRoot& sim);
Status save_sessions(const SimRoot& sim, const SessionTable& table);

struct SessionInfo {
    std::uint32_t id = 0;
    SessionState state = SessionState::active;
};

// The console session's number, `no_session` when there is none (or the table is unreadable).
std::uint32_t active_console_session(const SimRoot& sim);
// Every session in table order; an unknown state name reads as down.
Result<std::vector<SessionInfo>> enumerate_sessions(const SimRoot& sim);
// The user name or the domain name of the session's account; empty when nobody is logged on.
// A session that does not exist fails.
Result<std::string> session_user_name(const SimRoot& sim, std::uint32_t session);
Result<std::string> session_domain_name(const SimRoot& sim, std::uint32_t session);

// Moves `session` to the console `console`: it becomes the console session and active; a
// console session without a user goes, one with a user is left disconnected.
Status connect_session_to_console(const SimRoot& sim, std::uint32_t session, std::uint32_t console);

}  // namespace hv::platform
