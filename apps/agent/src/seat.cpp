/*
 * Keeps one launcher running in the kiosk account's console session. supervise_launcher_seat is a
 * state machine: it takes the current phase and the kiosk user, if one is logged on, and returns
 * the next phase, calling start_launcher when a launcher is due. start_launcher picks a slot, ends
 * launchers of other slots, then adopts a running launcher of its own or spawns a new one. The
 * caller must carry the returned phase and the quick_exits count into the next call, since backoff
 * depends on both. The seat behind context.seat is shared and is touched only under its lock.
 */
#include "hv/agent/seat.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hv/agent/launcher_start.hpp"
#include "hv/agent/session.hpp"
#include "hv/atomic_file.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/platform/process_table.hpp"
#include "hv/slots/files.hpp"
#include "hv/slots/folders.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using seat_phase::Idle;
using seat_phase::Preview;
using seat_phase::Running;
using seat_phase::Waiting;

constexpr hv::log::Target log("hv_agent::run");

// The text goes to the launcher in HV_LAUNCHER_ROLE as well as into the log, so changing a string
// changes what the launcher is told.
const char* role_name(AgentRole role) {
    switch (role) {
        case AgentRole::Trial: return "trial";
        case AgentRole::Current: return "current";
        case AgentRole::Previous: return "previous";
        case AgentRole::Bundled: return "bundled";
        default: return "unknown";
    }
}

std::string joined(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

// 2 s shifted left by the count so far (at most 5 places), at most 60 s.
std::uint64_t backoff_secs(std::uint32_t n) {
    // Counts 0, 1 and 2 give 2, 4 and 8 s; 4 gives 32 s; 5 gives 64, cut to 60. The inner min also
    // keeps the shift within the width of the type, however large the count grows.
    return std::min<std::uint64_t>(2ull << std::min<std::uint32_t>(n, 5), 60);
}

std::uint64_t whole_secs(Instant from, Instant to) {
    // Without this test, a negative span would turn into a huge number in the unsigned cast.
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

fs::path pid_record_path(const fs::path& agent_dir) { return agent_dir / launcher_pid_file_name; }

// The backup is read only if the main record is absent or cannot be read. No usable record is not
// an error; it just means that no running launcher is taken as the agent's own.
std::optional<LauncherPidRecord> read_pid_record(const fs::path& agent_dir) {
    auto text = read_file_if_present(pid_record_path(agent_dir), hv::small_file_limit);
    if (!text || !*text) {
        text = read_file_if_present(backup_path(pid_record_path(agent_dir)), hv::small_file_limit);
        if (!text || !*text) return std::nullopt;
    }
    auto record = json::decode<LauncherPidRecord>(**text);
    if (!record) return std::nullopt;
    return *record;
}

// The system reuses process ids, so an equal pid is not enough. The start time must match too
// before a process is adopted.
bool is_own_launcher(const std::optional<LauncherPidRecord>& record, pid_t pid) {
    if (!record || record->pid != static_cast<std::uint32_t>(pid)) return false;
    auto stamp = platform::process_stamp(pid);
    return stamp && stamp->start_time == record->start_time;
}

// Every instance of the program in the session, the one this agent started excepted, is
// ended; that one, if it runs, is given back.
std::optional<platform::ProcessHandle> stop_others(const SeatContext& context, const fs::path& program,
                                                   std::uint32_t session, const std::optional<LauncherPidRecord>& own,
                                                   std::string_view message) {
    // Each pass searches afresh and ends one process, until nothing is found or the agent's own
    // launcher turns up. If a failed terminate did not leave the loop, the same process would be
    // found again and again.
    while (auto found = list_processes(context.sim, program, session)) {
        if (is_own_launcher(own, found->pid())) return std::move(*found);
        log.info(message, {{"pid", found->pid()}, {"launcher", program.string()}});
        // One that does not end is found again at the next start.
        if (!found->terminate()) break;
    }
    return std::nullopt;
}

// Both fields are cleared under one lock, so a reader does not see one without the other.
void forget_running(const SeatContext& context) {
    auto seat = context.seat->lock();
    seat->running.reset();
    seat->launcher_process.reset();
}

}  // namespace

std::optional<ConsoleUser> kiosk_console_session(const std::optional<ConsoleUser>& console,
                                                 std::string_view kiosk_sid) {
    if (console && ascii_case_equal(console->sid, kiosk_sid)) return console;
    return std::nullopt;
}

std::vector<fs::path> known_launcher_programs(const LauncherSeatState& seat) {
    std::vector<fs::path> out;
    auto add = [&](const AppSlot& slot) {
        fs::path p = launcher_program_path(seat, slot);
        // Only the entry just before is compared, which covers a current slot that is the bundled
        // one. A repeat further apart stays in the list, and start_launcher then merely searches
        // for that program twice.
        if (out.empty() || out.back() != p) out.push_back(std::move(p));
    };
    add(AppSlot(slots::AppSlotBundled{}));
    add(seat.slots.current);
    if (seat.slots.previous) add(*seat.slots.previous);
    if (seat.slots.trial) add(AppSlot(slots::AppSlotRelease{seat.slots.trial->version}));
    return out;
}

// Walks up to the first folder that exists, then creates the missing ones from the top down. With
// /a present, /a/b/c collects /a/b/c and /a/b and makes them in reverse. Parents that were already
// there keep their owner.
Status create_owned_folder(const fs::path& folder, std::optional<std::pair<uid_t, gid_t>> owner) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent, so without this the walk would not end if even the root did
        // not seem to exist.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because something else may have made the folder since the walk above.
        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
            return fail(os_error(errno).context(fmt::format("{} 폴더를 만들지 못했다", it->string())));
        // Giving a folder to another account needs root, so for any other user the step is skipped
        // and not reported as a failure.
        if (owner && ::geteuid() == 0 && ::chown(it->c_str(), owner->first, owner->second) != 0)
            return fail(os_error(errno).context(fmt::format("{} 폴더를 계정에 넘기지 못했다", it->string())));
    }
    return {};
}

SeatPhase start_launcher(const SeatContext& context, const ConsoleUser& kiosk, std::uint32_t& quick_exits) {
    const Config& config = context.config;
    const std::vector<std::string> args = launcher_arguments(config);
    // This comes before the slot is chosen and before any process is ended, so a preview changes
    // nothing in the seat or the session.
    if (context.preview) {
        log.info("미리보기라 런처를 띄우지 않는다",
                 {{"user", kiosk.name}, {"launcher", config.launcher}, {"args", joined(args)}});
        return Preview{};
    }
    SlotChoice choice;
    fs::path program;
    std::vector<fs::path> others;
    fs::path agent_dir;
    {
        // The lock covers only the choice and the copying of paths. Ending and spawning processes
        // can take time and work on the copies after it is released.
        auto seat = context.seat->lock();
        choice = choose_launcher_to_start(*seat, context.wall->now_ms());
        program = launcher_program_path(*seat, choice.slot);
        for (auto& p : known_launcher_programs(*seat))
            if (p != program) others.push_back(std::move(p));
        agent_dir = seat->agent_dir;
    }
    for (const auto& other : others)
        stop_others(context, other, kiosk.session, std::nullopt, "다른 자리의 런처가 떠 있다. 끈다");

    // The record lets a restarted agent recognise the launcher it had spawned before and keep it
    // running.
    const auto own = read_pid_record(agent_dir);
    if (auto adopted =
            stop_others(context, program, kiosk.session, own, "에이전트가 띄우지 않은 런처가 떠 있다. 끈다")) {
        const auto pid = static_cast<std::uint32_t>(adopted->pid());
        context.seat->lock()->launcher_process = platform::process_stamp(adopted->pid());
        log.info("이미 떠 있는 런처를 지켜본다", {{"pid", pid}, {"launcher", program.string()}});
        // The running time counts from the adoption, not from the real start, so the 120 second
        // and trial limits begin anew for an adopted launcher.
        return Running{kiosk.session, std::move(*adopted), pid, context.clock->now()};
    }

    // The launcher writes into its data folder as the kiosk account.
    std::optional<std::pair<uid_t, gid_t>> owner;
    // Without a token the owner stays empty and the folder is still created, but it is not handed
    // to the account.
    if (auto token = platform::query_user_token(context.sim, kiosk.session)) owner.emplace(token->uid, token->gid);
    if (auto made = create_owned_folder(config.data_dir, owner); !made)
        log.warn("런처의 데이터 폴더를 만들지 못했다", {{"error", made.error()}, {"data_dir", config.data_dir}});

    std::vector<EnvOverride> env = launcher_environment(config, slots::kiosk_root());
    env.push_back({"HV_LAUNCHER_ROLE", std::string(role_name(choice.role))});
    const auto* release = std::get_if<slots::AppSlotRelease>(&choice.slot);
    // Only a release slot has a version. For other slots the variable is passed without a value.
    env.push_back({"HV_LAUNCHER_VERSION", release ? std::optional(release->version.str()) : std::nullopt});

    auto started = spawn_as_session_user(context.sim, kiosk.session, program, args, env, config.data_dir);
    if (!started) {
        // The delay is taken before the count goes up: the first failure waits 2 s, the next 4 s.
        // The count is shared with quick exits, so both kinds of failure add up.
        const std::uint64_t delay = backoff_secs(quick_exits);
        ++quick_exits;
        on_launcher_exit(*context.seat->lock(), fmt::format("띄우지 못했다: {}", started.error().text()), false,
                         static_cast<std::uint64_t>(context.wall->now_ms()));
        log.error("런처를 띄우지 못했다",
                  {{"error", started.error()}, {"launcher", program.string()}, {"wait_secs", delay}});
        return Waiting{context.clock->now() + std::chrono::seconds(delay)};
    }
    const auto pid = static_cast<std::uint32_t>(started->pid());
    const auto stamp = platform::process_stamp(started->pid());
    context.seat->lock()->launcher_process = stamp;
    // The start time is 0 if the process could not be stamped.
    const LauncherPidRecord record{pid, stamp ? stamp->start_time : 0};
    static const hv::WriteSeam point = slots::crash_before_replace("launcher-pid-write");
    // A failed save is only logged, as the launcher is already running. A later agent process may
    // then not recognise it and would end it as foreign.
    if (auto saved = slots::write_json_atomic(pid_record_path(agent_dir), record, &point); !saved)
        log.error("띄운 런처를 적어 두지 못했다", {{"error", saved.error()}});
    log.info("키오스크 계정으로 런처를 띄웠다", {{"pid", pid},
                                                 {"user", kiosk.name},
                                                 {"role", role_name(choice.role)},
                                                 {"launcher", program.string()},
                                                 {"note", choice.note.value_or("")},
                                                 {"args", joined(args)}});
    return Running{kiosk.session, std::move(*started), pid, context.clock->now()};
}

// Must be called repeatedly, since each call takes one look and does not wait for the launcher.
// With nobody logged on, every phase falls back to Idle; with a user present, Idle leads straight
// to a start.
SeatPhase supervise_launcher_seat(SeatPhase phase, const std::optional<ConsoleUser>& kiosk, const SeatContext& context,
                                  std::uint32_t& quick_exits) {
    if (!kiosk) {
        if (auto* r = std::get_if<Running>(&phase)) {
            log.info("키오스크 계정이 로그인해 있지 않다. 런처를 끝낸다", {{"pid", r->pid}});
            (void)r->process.terminate();
        }
        forget_running(context);
        return Idle{};
    }
    if (auto* r = std::get_if<Running>(&phase)) {
        if (r->session != kiosk->session) {
            log.info("키오스크 계정의 세션이 바뀌었다. 런처를 새로 띄운다", {{"pid", r->pid}});
            (void)r->process.terminate();
            return start_launcher(context, *kiosk, quick_exits);
        }
        // The guard sits in an optional so that it can be released before the end of the block.
        std::optional<SharedLauncherSeat::Guard> seat;
        seat.emplace(context.seat->lock());
        const Instant now = context.clock->now();
        auto ended = r->process.poll();
        if (!ended || !*ended) {
            // A wait that fails says nothing about the launcher: it is taken as running.
            if (trial_deadline_passed(**seat, whole_secs(r->started, now), context.trial_deadline_secs,
                                      context.wall->now_ms())) {
                (void)r->process.terminate();
                // The wait is already over when it is returned, so the next call starts a launcher
                // without delay.
                return Waiting{now};
            }
            if (launcher_try_pending(**seat)) {
                // start_launcher locks the seat itself, so the guard must be gone before the call.
                seat.reset();
                log.info("런처 시험 요청을 받았다. 지금 런처를 끄고 새 런처를 띄운다", {{"pid", r->pid}});
                (void)r->process.terminate();
                return start_launcher(context, *kiosk, quick_exits);
            }
            return phase;
        }
        const std::uint32_t code = **ended;
        std::uint64_t delay = 2;
        // An exit within 120 s counts as quick. Five in a row wait 2, 4, 8, 16 and 32 s, and the
        // fifth raises the count to 5, which on_launcher_exit is told below. A longer run resets
        // the count and waits 2 s.
        if (whole_secs(r->started, now) < 120) {
            delay = backoff_secs(quick_exits);
            ++quick_exits;
        } else {
            quick_exits = 0;
        }
        // If on_launcher_exit returns true, the backoff is dropped and the next start is due at
        // once.
        if (on_launcher_exit(**seat, fmt::format("exit code: {}", code), quick_exits >= 5,
                             static_cast<std::uint64_t>(context.wall->now_ms())))
            delay = 0;
        log.warn("런처가 끝났다. 다시 띄운다", {{"code", code}, {"wait_secs", delay}});
        return Waiting{now + std::chrono::seconds(delay)};
    }
    if (auto* w = std::get_if<Waiting>(&phase)) {
        if (context.clock->now() < w->until) return phase;
        return start_launcher(context, *kiosk, quick_exits);
    }
    // Preview stays as it is while the user is logged on, so the preview message is logged once
    // per logon and not on every call.
    if (std::holds_alternative<Preview>(phase)) return phase;
    return start_launcher(context, *kiosk, quick_exits);
}

}  // namespace hv::agent
