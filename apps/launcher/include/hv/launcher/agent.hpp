#pragma once
// The launcher's side of the session agent's pipe: one exchange per connection, the check that
// the pipe's server is the agent service and not a program that took its name, and the status
// poll whose latest result the report carries.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/watch.hpp"
#include "hv/error.hpp"
#include "hv/proto/agent_pipe.hpp"

namespace hv::launcher {

// Accepts the pipe's server process by its id, or refuses it with the text the caller reports.
using ServerCheck = std::function<Status(pid_t)>;

// The agent service: the system account, whose owner can be read; anything else, an owner that
// cannot be read included, is a program that took the pipe's name.
Status check_agent_service(pid_t pid);

// The texts of a missing pipe and of a pipe this account may not open; callers decide by them.
inline constexpr std::string_view agent_pipe_missing_text =
    "에이전트의 파이프가 없다. 에이전트가 떠 있지 않거나 파이프를 모르는 옛 에이전트다";
inline constexpr std::string_view agent_pipe_denied_text =
    "에이전트의 파이프를 열 권한이 없다. 에이전트 설정의 키오스크 계정과 런처를 띄운 계정이 다르다";

struct AgentCallContext {
    std::chrono::nanoseconds limit{};
    std::string pipe = std::string(proto::agent_pipe_name);
    ServerCheck check = check_agent_service;
    proto::AgentAsk ask;
    async::SteadyClock* clock = &async::SteadyClock::real();
};

// One exchange without a limit of its own: open (again every 50 ms while every instance is
// busy), check the server, one request line, one answer line of at most 65,536 bytes.
boost::asio::awaitable<Result<proto::AgentAnswer>> agent_exchange(std::string pipe, ServerCheck check,
                                                                  proto::AgentAsk ask, async::SteadyClock& clock);

// The exchange within the context's limit; the connection is dropped when the limit passes.
boost::asio::awaitable<Result<proto::AgentAnswer>> ask_agent(AgentCallContext context);

// What the report carries for one status exchange.
proto::AgentReport agent_report_of(const Result<proto::AgentAnswer>& outcome);

struct AgentPollSettings {
    std::string pipe = std::string(proto::agent_pipe_name);
    std::chrono::nanoseconds period = std::chrono::seconds(30);
    ServerCheck check = check_agent_service;
    async::SteadyClock* clock = &async::SteadyClock::real();
};

// Asks at once and then a period after each exchange ends; the value holds no report until the
// first exchange has ended. Runs while the run time does.
async::WatchReceiver<std::optional<proto::AgentReport>> spawn_agent_poll(const boost::asio::any_io_executor& executor,
                                                                         AgentPollSettings settings);

}  // namespace hv::launcher
