#pragma once
// Bringing the kiosk session back to the PC's own screen after a remote desktop connection
// left it disconnected, and the session queries the rest of the agent relies on: which
// session is the kiosk account's and in which state, who is at the console, whether an
// account has any session, whether a program runs. Every query narrows its answer instead of
// failing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hv/agent/run.hpp"
#include "hv/async/clock.hpp"
#include "hv/error.hpp"
#include "hv/platform/sessions.hpp"
#include "hv/platform/sim.hpp"

namespace hv::agent {

enum class KioskSessionState { none, at_console, remote, disconnected };

struct KioskSession {
    bool console_free = false;  // a console session exists and nobody is logged on there
    std::uint32_t console_session = platform::no_session;
    KioskSessionState state = KioskSessionState::none;
    std::uint32_t session = 0;  // meaningful unless `state` is none
    friend bool operator==(const KioskSession&, const KioskSession&) = default;
};

struct ConsoleReturnTracker {
    using time_point = async::SteadyClock::time_point;
    bool watching = false;  // seen remote, not since at the console or gone
    std::uint32_t session = 0;
    std::optional<time_point> disconnected_since;
    std::optional<time_point> next_attempt;
    std::uint32_t attempts = 0;
};

struct RemoteAttached {
    std::uint32_t session = 0;
    friend bool operator==(const RemoteAttached&, const RemoteAttached&) = default;
};
struct Returned {
    std::uint32_t session = 0;
    std::uint32_t attempt = 0;
    friend bool operator==(const Returned&, const Returned&) = default;
};
struct ReturnFailed {
    std::string error;
    std::uint64_t retry_secs = 0;
    std::uint32_t session = 0;
    std::uint32_t attempt = 0;
    friend bool operator==(const ReturnFailed&, const ReturnFailed&) = default;
};
using ConsoleReturnEvent = std::variant<RemoteAttached, Returned, ReturnFailed>;

struct ConsoleUser {
    std::string sid;
    std::string name;  // "domain\user", or the user alone
    std::uint32_t session = 0;
    friend bool operator==(const ConsoleUser&, const ConsoleUser&) = default;
};

// Equal when every byte matches after A-Z are lower-cased; the lengths must be equal.
bool ascii_case_equal(std::string_view a, std::string_view b);

Result<std::string> account_sid_text(const platform::SimRoot& sim, std::string_view account);
std::optional<std::string> session_user_sid(const platform::SimRoot& sim, std::uint32_t session);
std::optional<ConsoleUser> query_console_user(const platform::SimRoot& sim);
KioskSession find_kiosk_session(const platform::SimRoot& sim, std::string_view kiosk_sid);
// True also when the sessions cannot be listed.
bool user_has_session(const platform::SimRoot& sim, std::string_view sid);
// Whether any running process's program has this file name (ASCII letters without case).
bool process_running(std::string_view file_name);

Status connect_session_to_console(const platform::SimRoot& sim, std::uint32_t session, std::uint32_t console);

// One cycle's step. Unless in preview, a due attempt connects the session to the console.
std::optional<ConsoleReturnEvent> console_return_step(const platform::SimRoot& sim, ConsoleReturnTracker& tracker,
                                                      const KioskSession& kiosk, ConsoleReturnTracker::time_point now,
                                                      bool preview);
// Logs the event; a real attempt's outcome becomes the shared `ConsoleReturn` at `now_ms`.
void report_console_return(AgentShared& shared, const ConsoleReturnEvent& event, bool preview, std::int64_t now_ms);

}  // namespace hv::agent
