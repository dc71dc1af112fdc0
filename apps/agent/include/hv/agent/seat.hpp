#pragma once
// One launcher, as the kiosk account, in the kiosk account's session at the console: started
// when the account holds the console, restarted with a growing delay when it ends, stopped
// when the account leaves, replaced for a waiting trial or one past its deadline, taken over
// when this agent started it before, and launchers of other builds in the session stopped.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hv/agent/config.hpp"
#include "hv/agent/console_return.hpp"
#include "hv/agent/launcher_slots.hpp"
#include "hv/async/clock.hpp"
#include "hv/json/codec.hpp"
#include "hv/platform/sim.hpp"
#include "hv/platform/user_process.hpp"
#include "hv/time.hpp"

namespace hv::agent {

using Instant = async::SteadyClock::time_point;

namespace seat_phase {
struct Idle {};
struct Running {
    std::uint32_t session = 0;
    platform::ProcessHandle process;
    std::uint32_t pid = 0;
    Instant started;
};
struct Waiting {
    Instant until;
};
// In preview no launcher is started while the kiosk session lasts.
struct Preview {};
}  // namespace seat_phase
using SeatPhase = std::variant<seat_phase::Idle, seat_phase::Running, seat_phase::Waiting, seat_phase::Preview>;

struct SeatContext {
    std::uint64_t trial_deadline_secs = 600;
    Config config;
    std::shared_ptr<SharedLauncherSeat> seat;
    bool preview = false;
    platform::SimRoot sim = platform::SimRoot::from_env();
    async::SteadyClock* clock = &async::SteadyClock::real();
    const hv::Clock* wall = &hv::Clock::system();
};

// Every launcher this agent starts, so that a later run takes over only its own: a process of
// the launcher's program in the kiosk session may be one the kiosk account started itself,
// and that one must not be obeyed as the watched launcher.
struct LauncherPidRecord {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;  // platform::process_stamp
    friend bool operator==(const LauncherPidRecord&, const LauncherPidRecord&) = default;
};
HV_RECORD(LauncherPidRecord, "LauncherPidRecord", HV_FIELD(pid), HV_FIELD(start_time));
inline constexpr std::string_view launcher_pid_file_name = "launcher-pid.json";

// The console user when it is the kiosk account.
std::optional<ConsoleUser> kiosk_console_session(const std::optional<ConsoleUser>& console, std::string_view kiosk_sid);

SeatPhase supervise_launcher_seat(SeatPhase phase, const std::optional<ConsoleUser>& kiosk, const SeatContext& context,
                                  std::uint32_t& quick_exits);
SeatPhase start_launcher(const SeatContext& context, const ConsoleUser& kiosk, std::uint32_t& quick_exits);

// The installed launcher, current, previous and a trial's program, each once in a row.
std::vector<std::filesystem::path> known_launcher_programs(const LauncherSeatState& seat);

// Creates the folder and its missing parents; each folder made here belongs to `uid`/`gid`
// when this process may give it away, since the launcher running as that account writes
// there.
Status create_owned_folder(const std::filesystem::path& folder, std::optional<std::pair<uid_t, gid_t>> owner);

}  // namespace hv::agent
