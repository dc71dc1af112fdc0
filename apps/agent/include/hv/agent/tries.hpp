#pragma once
// Try requests: a launcher or agent release the launcher staged is checked at once, then
// copied and verified on a worker thread of its own, whose copier thread gets a time limit,
// then is cancelled and at last left behind. A launcher try ends on `trial` in
// launcher-slot.json, an agent try in agent-try.json for hv-boot. One copy runs at a time for
// both components.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hv/agent/copy.hpp"
#include "hv/agent/launcher_slots.hpp"
#include "hv/error.hpp"

namespace hv::agent {

// What an accepted try hands to its worker, copied from the seat.
struct CopyOrder {
    fs::path data_dir;
    fs::path agent_dir;
    std::optional<release::ReleaseKey> trusted_key;
};

// The copy a copier thread runs; tests give one that blocks.
using CopyRelease = std::function<Status(const Component&, const CopyOrder&, const ReleaseVersion&)>;
Status copy_staged_release(const Component& component, const CopyOrder& order, const ReleaseVersion& version);

inline constexpr std::chrono::seconds copy_time_limit{300};

struct TrySeams {
    std::chrono::seconds limit = copy_time_limit;
    CopyRelease copy = copy_staged_release;
};

// The copy's outcome; `copier` is set when the copier was given up still running.
struct CopyOutcome {
    std::expected<void, std::string> result;
    CopierEnded copier;
};

// The refusal while a copy runs or a given-up copier has not ended; drops a lingering copy
// whose copier has ended.
std::optional<std::string> copy_busy_note(LauncherSeatState& seat);
// Accepted: `copying` is the launcher job and the order is given.
std::expected<CopyOrder, std::string> check_try_launcher(LauncherSeatState& seat, const TryRequest& request,
                                                         bool allow_older, std::int64_t at);
// The same against hv-boot's agent-slot.json; refusals after the busy check land in
// `agent_refused`.
std::expected<CopyOrder, std::string> handle_try_agent(LauncherSeatState& seat, const TryRequest& request,
                                                       bool allow_older, std::int64_t at);

// Runs the copy on a copier thread and waits up to `limit`, then cancels its blocked I/O 20
// times 100 ms apart; a copier that still runs is left behind.
CopyOutcome copy_with_deadline(std::chrono::seconds limit, const Component& component, const CopyOrder& order,
                               const ReleaseVersion& version, const CopyRelease& copy = copy_staged_release);

// Starts the worker of an accepted try on a detached thread. When no thread can be made the
// job is taken off the seat again and the fault goes on to the caller.
void start_try_worker(std::shared_ptr<SharedLauncherSeat> seat, const Component& component, CopyOrder order,
                      TryRequest request, TrySeams seams);

// The bodies of the worker threads: the copy without the seat's lock, then the booking with it.
void launcher_try_worker(std::shared_ptr<SharedLauncherSeat> seat, CopyOrder order, TryRequest request,
                         TrySeams seams = {});
void agent_try_worker(std::shared_ptr<SharedLauncherSeat> seat, CopyOrder order, TryRequest request,
                      TrySeams seams = {});

// The end of an accepted agent try: agent-try.json for hv-boot, or `agent_refused`.
void finish_agent_try(LauncherSeatState& seat, const TryRequest& request,
                      const std::expected<void, std::string>& copied, CopierEnded copier, std::int64_t at);

// <agent folder>/agent-try.json and agent-confirm.json, through the slot store's writer.
Status write_agent_try(const fs::path& agent_dir, const TryRequest& request);
Status write_agent_confirm(const fs::path& agent_dir, const ReleaseVersion& version);

}  // namespace hv::agent
