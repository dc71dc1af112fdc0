/*
 * Decides which launcher build the agent starts, and carries a new build from its trial to being
 * the one in use or back out again. LauncherSeatState is the shared state: loading fills it,
 * choosing a slot records what is running, and a confirmation, an early exit or a passed deadline
 * then settles the trial. A change to the slots is made between a snapshot and
 * save_launcher_slots, which writes the file only when the two differ. Settling a trial ends with
 * pruning, which must come last because the releases to keep are read from the slots as they then
 * stand. Agent releases are pruned as well, under stricter conditions.
 */
#include "hv/agent/launcher_slots.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hv/log.hpp"
#include "hv/release/folders.hpp"
#include "hv/slots/files.hpp"
#include "hv/slots/folders.hpp"
#include "hv/slots/rules.hpp"

namespace hv::agent {
namespace {

constexpr hv::log::Target log("hv_agent::launcher_slot");

// Null means the slot holds no release. For a launcher that is the installed program, which has no
// version to compare, keep or bar. The pointer points into the slot, so it must not outlive it.
const slots::AppSlotRelease* release_of(const AppSlot& slot) { return std::get_if<slots::AppSlotRelease>(&slot); }

fs::path releases_base(const fs::path& agent_dir) { return slots::agent_releases_folder(agent_dir); }

void add_release(std::set<std::string>& keep, const AppSlot& slot) {
    if (const auto* r = release_of(slot)) keep.insert(r->version.str());
}

// The copy in progress and a copier still writing keep their version for the component.
void add_copies(std::set<std::string>& keep, const LauncherSeatState& seat, std::string_view component) {
    if (seat.copying && seat.copying->component == component) keep.insert(seat.copying->version.str());
    // A copier that has ended stops holding its version here, so nobody has to clear lingering
    // first.
    if (seat.lingering && seat.lingering->component == component && seat.lingering->running())
        keep.insert(seat.lingering->version.str());
}

// A failed prune is only logged: leftover folders cost space, and the caller's own work goes on.
void prune(const LauncherSeatState& seat, std::string_view component, const std::set<std::string>& keep,
           std::string_view removed_text, std::string_view failed_text) {
    auto pruned = release::prune_releases(releases_base(seat.agent_dir), component, keep);
    if (!pruned) {
        log.warn(failed_text, {{"error", pruned.error()}});
        return;
    }
    if (!pruned->removed.empty())
        log.info(removed_text, {{"removed", fmt::format("{}", fmt::join(pruned->removed, ", "))}});
}

// Whether agent-slot.json describes the build that is running now; only then may the agent
// judge which agent releases nothing needs.
bool agrees_with_own_start(const Slots& agent_slots, const LauncherSeatState& seat) {
    // Without a known role there is nothing to compare the file with, so the answer is no and no
    // agent release is deleted.
    if (!seat.own_role) return false;
    const auto* current = release_of(agent_slots.current);
    const auto& own = seat.own_version;
    switch (*seat.own_role) {
        case AgentRole::Trial:
            // The version of a trial start may stand in either slot: an agent started as a trial
            // of 2.0 agrees with a file whose trial is 2.0 and with one whose current is 2.0.
            return own &&
                   ((agent_slots.trial && agent_slots.trial->version == *own) || (current && current->version == *own));
        case AgentRole::Current:
            // An agent without a version of its own does not run from a release, so the current
            // slot must not name one either.
            if (own) return current && current->version == *own;
            return current == nullptr;
        case AgentRole::Previous: {
            const auto* previous = agent_slots.previous ? release_of(*agent_slots.previous) : nullptr;
            return own && previous && previous->version == *own;
        }
        default: return false;
    }
}

// Both go together. With launcher_process empty, check_launcher_sender refuses every sender until
// a new launcher is being watched.
void forget_running(LauncherSeatState& seat) {
    seat.running.reset();
    seat.launcher_process.reset();
}

}  // namespace

fs::path launcher_slot_path(const fs::path& agent_dir) { return agent_dir / launcher_slot_file_name; }

fs::path launcher_release_folder(const fs::path& agent_dir, const ReleaseVersion& version) {
    return release::join_path(releases_base(agent_dir), "launcher", version.str());
}

LauncherSeatState load_launcher_slots(const fs::path& agent_dir, const Config& config,
                                      std::optional<release::ReleaseKey> trusted_key,
                                      std::optional<ReleaseVersion> own_version, std::optional<AgentRole> own_role) {
    LauncherSeatState seat;
    seat.agent_dir = agent_dir;
    seat.installed_launcher = config.launcher;
    seat.data_dir = config.data_dir;
    seat.own_version = std::move(own_version);
    seat.own_role = own_role;
    seat.trusted_key = trusted_key;
    auto read = slots::load_slots_with_backup(launcher_slot_path(agent_dir));
    if (!read) {
        log.error("어느 런처를 쓰는지 적힌 것을 읽지 못했다. 내장 런처를 띄운다", {{"error", read.error()}});
        // Returns before pruning on purpose: the slots do not come from the file here, and a keep
        // set built from them could miss releases that the unreadable file still names.
        return seat;
    }
    seat.slots = std::move(*read);
    prune_launcher_releases(seat);
    prune_agent_releases(seat);
    return seat;
}

Slots launcher_slots_snapshot(const LauncherSeatState& seat) { return seat.slots; }

// The result tells whether the slots changed, not whether they reached the disk. A failed write is
// logged and still gives true, and the seat goes on with the new slots in memory.
bool save_launcher_slots(LauncherSeatState& seat, const Slots& before) {
    if (seat.slots == before) return false;
    static const hv::WriteSeam point = slots::crash_before_replace("launcher-slot-write");
    if (auto saved = slots::write_json_atomic(launcher_slot_path(seat.agent_dir), seat.slots, &point); !saved)
        log.error("어느 런처를 쓰는지 적지 못했다", {{"error", saved.error()}});
    return true;
}

std::optional<Slots> slots_json_value(const Result<Slots>& read) {
    if (!read) return std::nullopt;
    return *read;
}

// No value means the release may be started; otherwise the text is the reason against it. No
// hashes are handed to the strict check, so the files are read again on each call.
std::optional<std::string> verify_launcher_release(const LauncherSeatState& seat, const ReleaseVersion& version) {
    if (!seat.trusted_key) return "이 에이전트에는 믿는 서명 열쇠가 없다";
    const fs::path folder = launcher_release_folder(seat.agent_dir, version);
    if (auto m = release::verify_release_tree_strict(folder, *seat.trusted_key, "launcher", version); !m)
        return m.error().text();
    std::error_code ec;
    // symlink_status does not follow a link, so a link under this name is refused even when it
    // leads to a regular file. A missing file is refused the same way.
    if (!fs::is_regular_file(fs::symlink_status(folder / "files" / "hv-launcher.exe", ec)))
        return "릴리스에 hv-launcher.exe 가 없다";
    return std::nullopt;
}

std::optional<std::string> check_launcher_slot(const LauncherSeatState& seat, const BarredVersions& barred,
                                               const AppSlot& slot) {
    return slots::slot_problem(
        barred, [&seat](const ReleaseVersion& v) { return verify_launcher_release(seat, v); }, slot);
}

// The slots are changed in place and passed apart from the seat, so a caller can work on a copy
// while the callback reads the key and the folder from an unchanged seat.
SlotChoice choose_launcher_slot(Slots& slots, const LauncherSeatState& seat, const BarredVersions& barred,
                                std::int64_t now) {
    return slots::choose_slot(
        slots, barred, [&seat](const ReleaseVersion& v) { return verify_launcher_release(seat, v); }, now);
}

SlotChoice choose_launcher_to_start(LauncherSeatState& seat, std::int64_t now) {
    const Slots before = launcher_slots_snapshot(seat);
    Slots slots = seat.slots;
    SlotChoice choice = choose_launcher_slot(slots, seat, seat.barred, now);
    seat.slots = std::move(slots);
    save_launcher_slots(seat, before);
    // The role kept here later decides whether an exit or a passed deadline counts against a
    // trial, and whether a confirmation is accepted.
    seat.running = RunningLauncher{choice.role, choice.slot, choice.note};
    // The old stamp belongs to an earlier process. Left in place, it would let that process speak
    // for the launcher about to be started.
    seat.launcher_process.reset();
    return choice;
}

bool launcher_try_pending(const LauncherSeatState& seat) {
    if (!seat.slots.trial) return false;
    if (!seat.running || seat.running->role != AgentRole::Trial) return true;
    const auto* r = release_of(seat.running->slot);
    return !r || r->version != seat.slots.trial->version;
}

fs::path launcher_program_path(const LauncherSeatState& seat, const AppSlot& slot) {
    if (const auto* r = release_of(slot))
        return launcher_release_folder(seat.agent_dir, r->version) / "files" / "hv-launcher.exe";
    return seat.installed_launcher;
}

void revert_launcher_trial(LauncherSeatState& seat, std::string why, std::int64_t now) {
    const Slots before = launcher_slots_snapshot(seat);
    // Copied before the revert changes the slots. It stays empty when the installed launcher was
    // on trial and the trial slot holds nothing.
    std::string version = seat.slots.trial ? seat.slots.trial->version.str() : std::string();
    log.error("시험으로 띄운 런처를 되돌린다", {{"version", version}, {"why", why}});
    slots::revert_trial(seat.slots, std::move(why), now);
    forget_running(seat);
    save_launcher_slots(seat, before);
    prune_launcher_releases(seat);
}

std::optional<std::string> check_launcher_sender(const LauncherSeatState& seat, std::uint32_t sender) {
    const auto& watched = seat.launcher_process;
    // A process number can be reused after its owner ends, so the number alone is not enough: the
    // stamp taken now must equal the one kept for the watched launcher. Zero is turned away before
    // any lookup.
    if (sender != 0 && watched && watched->pid == sender &&
        platform::process_stamp(static_cast<pid_t>(sender)) == watched)
        return std::nullopt;
    return fmt::format("에이전트가 띄워 지켜보는 런처만 시킬 수 있다(보낸 프로세스 {}, 런처 {})", sender,
                       watched ? fmt::format("{}", watched->pid) : std::string("없음"));
}

std::expected<std::string, std::string> confirm_launcher_trial(LauncherSeatState& seat, const ReleaseVersion& version,
                                                               std::uint32_t sender, std::int64_t now) {
    if (auto refused = check_launcher_sender(seat, sender)) return std::unexpected(std::move(*refused));
    const auto* running =
        seat.running && seat.running->role == AgentRole::Trial ? release_of(seat.running->slot) : nullptr;
    // The running trial, the trial slot and the version in the message must all agree. If 2.0 runs
    // on trial and the slot has since moved to 2.1, a confirmation of 2.0 is refused.
    if (!running || !seat.slots.trial || running->version != seat.slots.trial->version || running->version != version)
        return std::unexpected(fmt::format("{} 은 지금 시험으로 띄운 런처가 아니다", version.str()));
    const Slots before = launcher_slots_snapshot(seat);
    slots::confirm_trial(seat.slots, version, now);
    // From here on the same process is no longer a trial, so its later exit or a long run does not
    // revert the version just confirmed.
    seat.running->role = AgentRole::Current;
    save_launcher_slots(seat, before);
    prune_launcher_releases(seat);
    log.info("시험으로 띄운 런처가 확인했다. 이 런처를 쓴다", {{"version", version.str()}});
    return fmt::format("{} 을 쓰는 런처로 정했다", version.str());
}

void record_launcher_refusal(LauncherSeatState& seat, const ReleaseVersion& version, std::string detail,
                             std::int64_t now) {
    Slots with_refusal = launcher_slots_snapshot(seat);
    with_refusal.refused = Refusal{version, std::move(detail), now};
    keep_launcher_refusal(seat, with_refusal);
}

void keep_launcher_refusal(LauncherSeatState& seat, const Slots& with_refusal) {
    const Slots before = launcher_slots_snapshot(seat);
    // Takes over the refusal alone. The other slots in with_refusal may be older than those in the
    // seat and must not overwrite them.
    seat.slots.refused = with_refusal.refused;
    save_launcher_slots(seat, before);
}

void finish_launcher_try(LauncherSeatState& seat, const TryRequest& request,
                         const std::expected<void, std::string>& copied, CopierEnded copier, std::int64_t now) {
    // Cleared before the prune at the end, so a copy that was refused is no longer held by it.
    seat.copying.reset();
    // A false flag means the copier has not finished. Its version is remembered as lingering,
    // which keeps the prune from deleting a folder that is still being written.
    if (copier && !copier->load()) seat.lingering = LingeringCopy{"launcher", request.version, std::move(copier)};
    auto refuse = [&](std::string detail) {
        log.error("런처 시험 요청을 받아들이지 않았다", {{"version", request.version.str()}, {"why", detail}});
        record_launcher_refusal(seat, request.version, std::move(detail), now);
    };
    if (!copied) {
        refuse(fmt::format("런처가 받아 둔 것을 옮겨 적거나 확인하지 못했다: {}", copied.error()));
    } else {
        const Slots before = launcher_slots_snapshot(seat);
        // The check works on seat.slots itself, and both outcomes reach the save below. The
        // launcher is not switched here; launcher_try_pending reports a trial that still has to be
        // started.
        if (auto refused = slots::check_try_request(seat.slots, request, now)) {
            log.error("런처 시험 요청을 받아들이지 않았다", {{"version", request.version.str()}, {"why", *refused}});
        } else {
            log.info("런처를 옮겨 적고 확인했다. 지금 런처를 끄고 새 런처를 시험으로 띄운다",
                     {{"version", request.version.str()}});
        }
        save_launcher_slots(seat, before);
    }
    prune_launcher_releases(seat);
}

// True only when this exit ended a trial and the slots were reverted.
bool on_launcher_exit(LauncherSeatState& seat, std::string_view detail, bool repeated_quick_exit, std::uint64_t at) {
    // The launcher was already forgotten, for instance by a revert at the deadline, so its late
    // exit is not counted a second time.
    if (!seat.running) {
        seat.launcher_process.reset();
        return false;
    }
    const auto* r = release_of(seat.running->slot);
    // The versions must match: if trial 2.0 ends after the slot has moved to 2.1, the exit says
    // nothing about 2.1 and must not revert it.
    if (seat.running->role == AgentRole::Trial && r && seat.slots.trial && seat.slots.trial->version == r->version) {
        revert_launcher_trial(seat, fmt::format("확인하기 전에 끝났다({})", detail), static_cast<std::int64_t>(at));
        return true;
    }
    // The installed launcher is never barred: there is nothing to fall back to.
    if (repeated_quick_exit && r) {
        log.error("런처가 거듭 바로 끝난다. 이번 실행에서는 이 버전을 쓰지 않는다", {{"version", r->version.str()}});
        // The bar lives in the seat and not in the slots, so it is not written to the slot file
        // and a newly loaded seat starts without it.
        seat.barred.insert(r->version.str());
    }
    forget_running(seat);
    return false;
}

bool trial_deadline_passed(LauncherSeatState& seat, std::uint64_t running_secs, std::uint64_t window_secs,
                           std::int64_t now) {
    if (!seat.running || seat.running->role != AgentRole::Trial) return false;
    const auto* r = release_of(seat.running->slot);
    // With the trial slot empty, only the installed launcher, which has no release, can still be
    // on trial.
    const bool on_trial = seat.slots.trial ? r && r->version == seat.slots.trial->version : r == nullptr;
    // Reaching the window is enough: 600 seconds of a 600 second window count as passed, 599 do
    // not.
    if (!on_trial || running_secs < window_secs) return false;
    // Whole minutes are shown as minutes and the rest as seconds: 600 becomes 10분, 90 becomes 90초.
    std::string window =
        window_secs % 60 == 0 ? fmt::format("{}분", window_secs / 60) : fmt::format("{}초", window_secs);
    revert_launcher_trial(seat, fmt::format("{} 안에 확인하지 않았다", window), now);
    return true;
}

void prune_launcher_releases(LauncherSeatState& seat) {
    std::set<std::string> keep;
    add_release(keep, seat.slots.current);
    if (seat.slots.previous) add_release(keep, *seat.slots.previous);
    if (seat.slots.trial) keep.insert(seat.slots.trial->version.str());
    add_copies(keep, seat, "launcher");
    prune(seat, "launcher", keep, "쓸 일이 없어진 런처 릴리스를 지웠다", "쓸 일이 없어진 런처 릴리스를 지우지 못했다");
}

void prune_agent_releases(LauncherSeatState& seat) {
    auto agent_slots = slots::load_agent_slots(seat.agent_dir);
    // An unreadable file gives no list of what is needed, so nothing is deleted.
    if (!agent_slots) {
        log.warn("hv-boot 가 적은 것을 읽지 못해 에이전트 릴리스를 지우지 않는다", {{"error", agent_slots.error()}});
        return;
    }
    if (!agrees_with_own_start(*agent_slots, seat)) {
        log.info("hv-boot 가 적은 것이 이 에이전트를 띄운 자리와 맞지 않는다. 에이전트 릴리스를 지우지 않는다");
        return;
    }
    std::set<std::string> keep;
    add_release(keep, agent_slots->current);
    if (agent_slots->previous) add_release(keep, *agent_slots->previous);
    if (agent_slots->trial) keep.insert(agent_slots->trial->version.str());
    add_copies(keep, seat, "agent");
    // The running agent's own release is kept by name, whichever slot the file puts it in.
    if (seat.own_version) keep.insert(seat.own_version->str());
    // A try hv-boot has not taken yet names a copied release that its slots do not name yet.
    if (auto pending = hv::read_file(seat.agent_dir / slots::try_file_name, hv::state_file_limit)) {
        // A request that cannot be decoded names no version and adds nothing; the prune still goes
        // ahead with the rest of the set.
        if (auto request = json::decode<TryRequest>(*pending)) keep.insert(request->version.str());
    }
    prune(seat, "agent", keep, "쓸 일이 없어진 에이전트 릴리스를 지웠다",
          "쓸 일이 없어진 에이전트 릴리스를 지우지 못했다");
}

}  // namespace hv::agent
