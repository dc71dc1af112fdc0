#pragma once
// The supervision loop: takes the agent's requests, chooses the build to run (trial, current,
// previous or built-in), verifies a release before starting it, runs hv-agent.exe with its
// role in the environment, ends trials that do not confirm in time, and starts the agent
// again at once or after a back-off. Every decision about a trial goes to agent-slot.json.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "hv/boot/stop.hpp"
#include "hv/error.hpp"
#include "hv/platform/process.hpp"
#include "hv/proto/agent_status.hpp"
#include "hv/release/verify.hpp"
#include "hv/slots/choice.hpp"
#include "hv/slots/records.hpp"

namespace hv::boot {

namespace fs = std::filesystem;
using proto::AgentRole;
using slots::AppSlot;
using slots::Slots;

struct BootContext {
    fs::path root = {};
    fs::path agent_dir = {};      // <root>/agent
    fs::path builtin_agent = {};  // hv-agent.exe beside hv-boot
    // Present: the agent folder is not trusted; nothing in it is read or written and only the
    // built-in agent runs.
    std::optional<std::string> untrusted = std::nullopt;
    std::uint64_t trial_time = 420;  // seconds a trial may run without confirming
    std::optional<release::ReleaseKey> trusted_key = std::nullopt;
    bool console = false;
};

using AgentChoice = slots::SlotChoice;
using slots::BarredVersions;

// "내장", the version, or "?".
std::string slot_text(const AppSlot& slot);
// "{}분" when the seconds divide by 60, else "{}초".
std::string trial_time_text(std::uint64_t seconds);
// <agent_dir>/releases/agent/<version>
fs::path agent_release_folder(const BootContext& ctx, const proto::ReleaseVersion& version);
// The program a choice starts.
fs::path agent_program(const BootContext& ctx, const AppSlot& slot);

std::optional<std::string> verify_agent_release(const BootContext& ctx, const proto::ReleaseVersion& version);
std::optional<std::string> agent_slot_problem(const BarredVersions& barred, const BootContext& ctx,
                                              const AppSlot& slot);
AgentChoice choose_agent_slot(Slots& slots, const BootContext& ctx, const BarredVersions& barred, std::int64_t now);
// Saves `after` when it differs from `before`; true when it differed.
bool record_agent_slots(const BootContext& ctx, const Slots& before, const Slots& after);
// Takes agent-confirm.json and agent-try.json; true when the record changed.
bool take_agent_requests(const BootContext& ctx, Slots& slots, const AgentChoice* running, std::int64_t now);

// A started agent as the loop sees it.
class RunningAgent {
public:
    virtual ~RunningAgent() = default;
    // None while it runs; the system error when the state cannot be read.
    virtual Result<std::optional<platform::Exit>> poll() = 0;
    // Kills it and waits until it has ended; failures are ignored.
    virtual void terminate() = 0;
};
// Terminates the agent and waits for its end.
void end_agent(RunningAgent& agent);

// Where the agent's standard output and error go.
enum class AgentOutput { discard, console, log_file };

// What the loop waits on and starts through; tests put in a clock they step and agents of
// their own.
struct Seams {
    // Wall time for the slot records.
    std::function<std::int64_t()> now_ms;
    // The steady time that trial times and quick exits are measured on.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Waits up to `limit` for a stop; true on a stop.
    std::function<bool(StopReceiver&, std::chrono::seconds limit)> wait_stop;
    // Sets up the kill-on-close job once, at the start; the system error when it cannot.
    std::function<Status()> prepare;
    // Starts the agent in the job; `log` is agent.log for AgentOutput::log_file.
    std::function<Result<std::unique_ptr<RunningAgent>>(const platform::Launch&, AgentOutput, const fs::path& log)>
        start;
    // The system log's error entries.
    std::function<void(const std::string&)> report_event;
};
// The real clocks, the stop channel's own wait, agents in a kill-on-close job (without one,
// plain children), agent.log fed through a pipe and rotated past 5 MiB, and the system log.
Seams real_seams();

// Runs until the stop channel says stop; a running agent is ended first.
void supervise(const BootContext& ctx, StopReceiver& stop, Seams seams = real_seams());

}  // namespace hv::boot
