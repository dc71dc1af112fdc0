/*
 * Works out where the kiosk account's session is and brings it back to the console after remote
 * use. `find_kiosk_session` takes a snapshot, `console_return_step` weighs it against a tracker
 * the caller keeps between calls and gives at most one event, and `report_console_return` logs
 * that event and stores the outcome of an attempt in the shared state. An attempt needs a session
 * that was seen remote, has been disconnected for 10 seconds and finds nobody at the console.
 * Sessions are matched to accounts by turning their user name into a SID.
 */
#include "hv/agent/console_return.hpp"

#include <algorithm>
#include <filesystem>

#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/platform/accounts.hpp"
#include "hv/platform/process_table.hpp"
#include "hv/platform/user_process.hpp"

namespace hv::agent {
namespace {

constexpr hv::log::Target log("hv_agent::run");

using platform::SessionState;

// The account logged on in the session as "domain\user" (or the user alone); none when
// nobody is or the query fails.
std::optional<std::string> session_account_name(const platform::SimRoot& sim, std::uint32_t session) {
    auto user = platform::session_user_name(sim, session);
    if (!user || user->empty()) return std::nullopt;
    // The domain tells accounts with the same user name apart when the name is turned into a SID.
    // If it can't be had, the lookup goes by the user name alone.
    auto domain = platform::session_domain_name(sim, session);
    if (domain && !domain->empty()) return *domain + "\\" + *user;
    return *user;
}

int rank(KioskSessionState s) {
    switch (s) {
        case KioskSessionState::at_console: return 3;
        case KioskSessionState::remote: return 2;
        case KioskSessionState::disconnected: return 1;
        case KioskSessionState::none: return 0;
    }
    return 0;
}

// Clears the timing and the attempt count but keeps `watching` and `session`, unlike assigning a
// fresh tracker, which forgets the session as well.
void reset(ConsoleReturnTracker& t) {
    t.disconnected_since.reset();
    t.next_attempt.reset();
    t.attempts = 0;
}

}  // namespace

// Folds only A to Z, whatever the locale; other bytes, such as those of a Korean file name, must
// match exactly.
bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

Result<std::string> account_sid_text(const platform::SimRoot& sim, std::string_view account) {
    return platform::account_sid_of_name(sim, account);
}

// None covers an empty session, a failed query and a name without a SID alike; callers can't tell
// these apart.
std::optional<std::string> session_user_sid(const platform::SimRoot& sim, std::uint32_t session) {
    auto name = session_account_name(sim, session);
    if (!name) return std::nullopt;
    auto sid = account_sid_text(sim, *name);
    if (!sid) return std::nullopt;
    return *sid;
}

std::optional<ConsoleUser> query_console_user(const platform::SimRoot& sim) {
    // Read once and used for both the lookup and the result, so the name and the session number
    // belong together even if the console changes meanwhile.
    const std::uint32_t console = platform::active_console_session(sim);
    if (console == platform::no_session) return std::nullopt;
    auto name = session_account_name(sim, console);
    if (!name) return std::nullopt;
    auto sid = account_sid_text(sim, *name);
    if (!sid) return std::nullopt;
    return ConsoleUser{*sid, *name, console};
}

KioskSession find_kiosk_session(const platform::SimRoot& sim, std::string_view kiosk_sid) {
    KioskSession out;
    out.console_session = platform::active_console_session(sim);
    if (out.console_session != platform::no_session) {
        auto user = platform::session_user_name(sim, out.console_session);
        // Free only when the query succeeded and gave an empty name. A failed query counts as
        // occupied, which holds back the return.
        out.console_free = user && user->empty();
    }
    auto sessions = platform::enumerate_sessions(sim);
    if (!sessions) return out;
    for (const auto& s : *sessions) {
        auto sid = session_user_sid(sim, s.id);
        if (!sid || !ascii_case_equal(*sid, kiosk_sid)) continue;
        KioskSessionState state;
        if (s.state == SessionState::active)
            state = s.id == out.console_session ? KioskSessionState::at_console : KioskSessionState::remote;
        else if (s.state == SessionState::disconnected)
            state = KioskSessionState::disconnected;
        else
            continue;
        // The account may have several sessions; the highest rank wins, so a remote one (2)
        // replaces a disconnected one (1). Among equals the first listed stays.
        if (rank(state) > rank(out.state)) {
            out.state = state;
            out.session = s.id;
        }
    }
    return out;
}

bool user_has_session(const platform::SimRoot& sim, std::string_view sid) {
    auto sessions = platform::enumerate_sessions(sim);
    // Without a listing the answer is yes, so a failed query is not taken for the user having
    // logged off.
    if (!sessions) return true;
    return std::any_of(sessions->begin(), sessions->end(), [&](const platform::SessionInfo& s) {
        auto user = session_user_sid(sim, s.id);
        return user && ascii_case_equal(*user, sid);
    });
}

// Compares the file name without its folder. A process whose program can't be read is passed over.
bool process_running(std::string_view file_name) {
    const auto pids = platform::list_process_ids();
    if (pids.empty()) return true;  // no listing to go by
    return std::any_of(pids.begin(), pids.end(), [&](pid_t pid) {
        auto image = platform::process_program(pid);
        return image && ascii_case_equal(std::filesystem::path(*image).filename().string(), file_name);
    });
}

Status connect_session_to_console(const platform::SimRoot& sim, std::uint32_t session, std::uint32_t console) {
    return platform::connect_session_to_console(sim, session, console);
}

std::optional<ConsoleReturnEvent> console_return_step(const platform::SimRoot& sim, ConsoleReturnTracker& tracker,
                                                      const KioskSession& kiosk, ConsoleReturnTracker::time_point now,
                                                      bool preview) {
    switch (kiosk.state) {
        case KioskSessionState::none:
        // At the console or gone, the session is forgotten: a later disconnect counts only after
        // it has been seen remote again.
        case KioskSessionState::at_console: tracker = ConsoleReturnTracker{}; return std::nullopt;
        case KioskSessionState::remote:
            // The same session is still remote, or is again: the event is not repeated, and the
            // next disconnect starts with a full wait and a first attempt.
            if (tracker.watching && tracker.session == kiosk.session) {
                reset(tracker);
                return std::nullopt;
            }
            tracker = ConsoleReturnTracker{};
            tracker.watching = true;
            tracker.session = kiosk.session;
            return RemoteAttached{kiosk.session};
        case KioskSessionState::disconnected: break;
    }
    // A session never seen remote is left alone: it may have been left so on purpose.
    if (!tracker.watching || tracker.session != kiosk.session) {
        tracker = ConsoleReturnTracker{};
        return std::nullopt;
    }
    // The wait runs from the first step that sees the disconnect: noticed at second 100, the
    // session is left alone until second 110.
    if (!tracker.disconnected_since) tracker.disconnected_since = now;
    if (now - *tracker.disconnected_since < std::chrono::seconds(10)) return std::nullopt;
    if (tracker.next_attempt && now < *tracker.next_attempt) return std::nullopt;
    // Someone at the console keeps it: the attempt would take their screen away.
    if (!kiosk.console_free) return std::nullopt;
    // Reached only with a free console, so time spent waiting for someone to leave uses up no
    // attempts and does not lengthen the delay.
    const std::uint32_t n = tracker.attempts;
    tracker.attempts = n + 1;
    // Doubles from 30 seconds: 30, 60, 120, 240, 480, then 600, since 30 << 5 is 960 and gets
    // capped. Limiting the shift to 5 keeps it from overflowing as the attempts grow.
    const std::uint64_t delay = std::min<std::uint64_t>(30ull << std::min<std::uint32_t>(n, 5), 600);
    // Set before the attempt and whatever its outcome, so a session that still shows as
    // disconnected after a success is not tried again at once.
    tracker.next_attempt = now + std::chrono::seconds(delay);
    // A preview advances the count and the delay as a real run does but connects nothing. Its
    // event looks like a success, so `report_console_return` must be given the same `preview`.
    if (preview) return Returned{kiosk.session, n + 1};
    if (auto connected = agent::connect_session_to_console(sim, kiosk.session, kiosk.console_session); !connected)
        return ReturnFailed{connected.error().text(), delay, kiosk.session, n + 1};
    return Returned{kiosk.session, n + 1};
}

// A remote attach is only logged. A real attempt also replaces the shared record, with no error on
// success and the error text on failure; a preview returns before that, so the record never claims
// a return that was not made.
void report_console_return(AgentShared& shared, const ConsoleReturnEvent& event, bool preview, std::int64_t now_ms) {
    std::visit(
        Overloaded{
            [&](const RemoteAttached& e) {
                log.info(
                    "키오스크 계정이 원격 데스크톱으로 붙었다. 그동안 런처를 끄고, 원격이 끝나면 화면 "
                    "앞으로 돌려놓는다",
                    {{"session", e.session}});
            },
            [&](const Returned& e) {
                if (preview) {
                    log.info("미리보기라 끊긴 세션을 화면 앞으로 돌려놓지 않는다", {{"session", e.session}});
                    return;
                }
                log.info("원격 데스크톱이 끝나 끊긴 세션을 화면 앞으로 돌려놓았다",
                         {{"session", e.session}, {"attempt", e.attempt}});
                *shared.console_return.lock() = proto::ConsoleReturn{now_ms, e.session, e.attempt, std::nullopt};
            },
            [&](const ReturnFailed& e) {
                log.error(
                    "끊긴 세션을 화면 앞으로 돌려놓지 못했다. 나중에 다시 한다",
                    {{"session", e.session}, {"attempt", e.attempt}, {"error", e.error}, {"retry_secs", e.retry_secs}});
                *shared.console_return.lock() = proto::ConsoleReturn{now_ms, e.session, e.attempt, e.error};
            },
        },
        event);
}

}  // namespace hv::agent
