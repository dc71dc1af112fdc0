#pragma once
// The launcher seat: which launcher build the agent starts (installed, current, previous or
// on trial), how each exit and trial ends, and which stored releases may be removed. The
// slots survive restarts in launcher-slot.json, the slot store's record; everything else
// lasts for the run. Every operation here runs with the seat's lock held.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hv/agent/config.hpp"
#include "hv/async/locked.hpp"
#include "hv/error.hpp"
#include "hv/platform/process_table.hpp"
#include "hv/proto/agent_status.hpp"
#include "hv/release/verify.hpp"
#include "hv/slots/choice.hpp"
#include "hv/slots/records.hpp"

namespace hv::agent {

namespace fs = std::filesystem;
using proto::AgentRole;
using proto::ReleaseVersion;
using proto::RunningLauncher;
using slots::AppSlot;
using slots::BarredVersions;
using slots::Refusal;
using slots::SlotChoice;
using slots::Slots;
using slots::TryRequest;

inline constexpr std::string_view launcher_slot_file_name = "launcher-slot.json";

// Set by a copier when it has returned, so a seat can tell a live one without waiting.
using CopierEnded = std::shared_ptr<const std::atomic<bool>>;

// The copy a try request started and that has not finished; component "launcher" or "agent".
struct ReleaseCopyJob {
    std::string component;
    ReleaseVersion version;
    friend bool operator==(const ReleaseCopyJob&, const ReleaseCopyJob&) = default;
};

// A copier given up after its time limit that may still write into its release folder.
struct LingeringCopy {
    std::string component;
    ReleaseVersion version;
    CopierEnded ended;
    bool running() const { return ended && !ended->load(); }
};

struct LauncherSeatState {
    fs::path agent_dir;
    fs::path installed_launcher;  // the configuration's `launcher`
    fs::path data_dir;            // the launcher's data folder; its releases/ is the staging folder
    Slots slots;
    std::optional<LingeringCopy> lingering;
    std::optional<Refusal> agent_refused;
    std::optional<ReleaseVersion> own_version;
    std::optional<AgentRole> own_role;
    std::optional<ReleaseCopyJob> copying;
    std::optional<RunningLauncher> running;
    // The launcher the seat started or took over and watches, by id and start time: a request
    // is the launcher's only when both match, since an id alone is handed to the next process
    // as soon as the launcher ends. Cleared whenever `running` is replaced or cleared.
    std::optional<platform::ProcessStamp> launcher_process;
    BarredVersions barred;
    std::optional<release::ReleaseKey> trusted_key;
};

using SharedLauncherSeat = async::Locked<LauncherSeatState>;

fs::path launcher_slot_path(const fs::path& agent_dir);
// <agent folder>/releases/launcher/<version>
fs::path launcher_release_folder(const fs::path& agent_dir, const ReleaseVersion& version);

// Reads launcher-slot.json (or its backup) and prunes both release stores. When neither file
// can be read the installed launcher runs and nothing is pruned: empty slots name no
// release, and one damaged file must not delete the launcher that worked.
LauncherSeatState load_launcher_slots(const fs::path& agent_dir, const Config& config,
                                      std::optional<release::ReleaseKey> trusted_key,
                                      std::optional<ReleaseVersion> own_version, std::optional<AgentRole> own_role);

Slots launcher_slots_snapshot(const LauncherSeatState& seat);
// Writes the slots only when they differ from `before`; a failed write is logged and the
// change stays in memory. True when a write was tried.
bool save_launcher_slots(LauncherSeatState& seat, const Slots& before);
// The check report's value: the record, the default one for missing files, none (null) only
// when the files could not be read.
std::optional<Slots> slots_json_value(const Result<Slots>& read);

// The strict tree check of the stored release and its program file.
std::optional<std::string> verify_launcher_release(const LauncherSeatState& seat, const ReleaseVersion& version);
std::optional<std::string> check_launcher_slot(const LauncherSeatState& seat, const BarredVersions& barred,
                                               const AppSlot& slot);
SlotChoice choose_launcher_slot(Slots& slots, const LauncherSeatState& seat, const BarredVersions& barred,
                                std::int64_t now);
// The choice made on the seat's slots, saved, and recorded as the running launcher.
SlotChoice choose_launcher_to_start(LauncherSeatState& seat, std::int64_t now);
// A trial waits and the running launcher is not it.
bool launcher_try_pending(const LauncherSeatState& seat);
fs::path launcher_program_path(const LauncherSeatState& seat, const AppSlot& slot);

void revert_launcher_trial(LauncherSeatState& seat, std::string why, std::int64_t now);
// Refusal text when the sender is not the launcher this seat watches: its id must be the
// watched one and the process of that id must have started when the watched one did.
std::optional<std::string> check_launcher_sender(const LauncherSeatState& seat, std::uint32_t sender);
// The done text, or the refusal text with nothing changed.
std::expected<std::string, std::string> confirm_launcher_trial(LauncherSeatState& seat, const ReleaseVersion& version,
                                                               std::uint32_t sender, std::int64_t now);
void record_launcher_refusal(LauncherSeatState& seat, const ReleaseVersion& version, std::string detail,
                             std::int64_t now);
// Takes `refused` of a copy of the slots into the live ones.
void keep_launcher_refusal(LauncherSeatState& seat, const Slots& with_refusal);
// The end of an accepted launcher try: `copied` is the copy's outcome, `copier` the handle of
// a copier that did not end in time.
void finish_launcher_try(LauncherSeatState& seat, const TryRequest& request,
                         const std::expected<void, std::string>& copied, CopierEnded copier, std::int64_t now);

// Books the end of the running launcher; true when that ended its trial.
bool on_launcher_exit(LauncherSeatState& seat, std::string_view detail, bool repeated_quick_exit, std::uint64_t at);
// Reverts a running trial that has had `window_secs`; true when it did.
bool trial_deadline_passed(LauncherSeatState& seat, std::uint64_t running_secs, std::uint64_t window_secs,
                           std::int64_t now);

void prune_launcher_releases(LauncherSeatState& seat);
void prune_agent_releases(LauncherSeatState& seat);

}  // namespace hv::agent
