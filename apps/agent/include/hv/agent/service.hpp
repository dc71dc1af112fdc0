#pragma once
// The default run, as hv-boot starts the agent: the folder check, the configuration read with
// retries, the agent pipe, then 2-second cycles of console return, settings passes, launcher
// seat supervision and, for a build on trial, its confirmation to hv-boot.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/agent/config.hpp"
#include "hv/agent/console_return.hpp"
#include "hv/agent/machine.hpp"
#include "hv/agent/pipe.hpp"
#include "hv/agent/run.hpp"
#include "hv/agent/seat.hpp"
#include "hv/agent/settings.hpp"
#include "hv/async/clock.hpp"
#include "hv/platform/sim.hpp"
#include "hv/time.hpp"

namespace hv::agent {

// How the service tells time, waits and reaches the machine; tests give their own.
struct ServiceSeams {
    platform::SimRoot sim = platform::SimRoot::from_env();
    async::SteadyClock* clock = &async::SteadyClock::real();
    const hv::Clock* wall = &hv::Clock::system();
    std::function<void(std::chrono::milliseconds)> sleep = MachineSeams::default_sleep;
    MachineSeams machine;
    // Run once on a thread of its own after the first pass.
    std::function<void()> resync;
    // Starts the pipe thread; tests may keep the pipe off.
    std::function<void(AgentPipeContext)> start_pipe = default_start_pipe;

    static void default_start_pipe(AgentPipeContext context);
};

// The larger of HV_AGENT_LAUNCHER_TRIAL_SECS (default 600) and HV_APPLY_CHECK_SECS (default
// 300) plus 180, in seconds. A value counts only as decimal digits after at most one "+".
std::uint64_t launcher_trial_deadline();
std::optional<std::uint64_t> read_env_secs(const char* value);

// Returns once config.json has been read; the same failure is logged once.
Config read_config_with_retry(const std::filesystem::path& agent_dir, const ServiceSeams& seams);

// Whether the launcher has come back to this agent, so that its trial may be confirmed.
bool agent_trial_confirmable(bool preview, const AgentShared& shared, std::string_view kiosk_sid,
                             const platform::SimRoot& sim);
void confirm_agent_trial(const std::filesystem::path& agent_dir, const AgentIdentity& identity);

// One settings pass with its log lines; `state` none: the pass only reads.
void run_settings_pass(Machine& machine, const std::vector<DesiredSetting>& rows, std::optional<State>& state,
                       std::string_view kiosk_sid, const std::filesystem::path& agent_dir, bool preview,
                       bool first_pass);

class Service {
public:
    // The start-up; in the untrusted mode only the pipe runs and `cycle` does nothing.
    static Service start(const std::filesystem::path& root, const AgentIdentity& identity, bool preview,
                         ServiceSeams seams = {});

    void cycle();
    bool untrusted() const { return !config_; }
    const std::shared_ptr<AgentShared>& shared() const { return shared_; }
    const SeatPhase& seat_phase() const { return phase_; }
    std::uint32_t quick_exits() const { return quick_exits_; }

private:
    Service() = default;

    ServiceSeams seams_;
    bool preview_ = false;
    std::shared_ptr<AgentShared> shared_;
    std::optional<Config> config_;
    std::optional<KioskUser> kiosk_user_;
    std::vector<DesiredSetting> rows_;
    std::optional<State> state_;
    SeatContext seat_context_;
    // The loop's own state, kept between cycles.
    bool first_pass_pending_ = true;
    std::optional<Instant> last_pass_;
    bool logon_pending_ = false;
    bool kiosk_present_before_ = false;
    bool waiting_told_ = false;  // the wait for the kiosk account at the console has been logged
    bool confirm_pending_ = false;
    ConsoleReturnTracker tracker_;
    SeatPhase phase_;
    std::uint32_t quick_exits_ = 0;
};

// Never returns.
[[noreturn]] void run_service(const std::filesystem::path& root, const AgentIdentity& identity, bool preview,
                              ServiceSeams seams = {});

}  // namespace hv::agent
