#pragma once
// The agent pipe: one thread creates it, serves one client at a time, one request line in and
// one answer line out per connection, and makes it again 5 seconds after it fails.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hv/agent/run.hpp"
#include "hv/async/clock.hpp"
#include "hv/error.hpp"
#include "hv/platform/pipe.hpp"
#include "hv/platform/sim.hpp"
#include "hv/proto/agent_pipe.hpp"

namespace hv::agent {

// How the pipe thread tells time and waits; tests give their own.
struct PipeSeams {
    async::SteadyClock* clock = &async::SteadyClock::real();
    std::function<void(std::chrono::milliseconds)> sleep = default_sleep;
    platform::SimRoot sim = platform::SimRoot::from_env();
    // Told of each instance made, which a test may shut down to end its serving.
    std::function<void(platform::PipeInstance&)> opened;

    static void default_sleep(std::chrono::milliseconds d);
};

struct AgentPipeContext {
    std::string name;  // proto::agent_pipe_name
    std::string sddl;
    std::shared_ptr<std::atomic<bool>> pipe_open;
    std::shared_ptr<AgentShared> shared;
    PipeSeams seams;
};

// The body of the pipe thread; returns only by an exception out of its sleep, which only a
// test's sleep throws.
[[noreturn]] void agent_pipe_thread(AgentPipeContext context);

// One instance of the pipe with the access list of the SDDL text.
Result<platform::PipeInstance> create_agent_pipe(std::string_view name, std::string_view sddl,
                                                 const platform::SimRoot& sim = platform::SimRoot::from_env());

// Serves connections one after another; the error once it can no longer wait for a client.
[[nodiscard]] Error serve_agent_pipe(platform::PipeInstance& pipe, AgentShared& shared, const PipeSeams& seams = {});

}  // namespace hv::agent
