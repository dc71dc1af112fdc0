#pragma once
// The steady clock that time limits, silences and back-offs run on. Programs use the real
// one; tests put in one they move by hand, so a limit keeps its real length and log texts
// while the test takes milliseconds. hv::Clock (hv/time.hpp) is the wall clock beside it.
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace hv::async {

class SteadyClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~SteadyClock() = default;
    virtual time_point now() const = 0;
    // Completes once now() has reached `at`, at once when it already has. A cancelled wait
    // ends early, by an exception or not; a caller that must tell the two apart looks at its
    // cancellation state.
    virtual boost::asio::awaitable<void> sleep_until(time_point at) = 0;

    // std::chrono::steady_clock and Asio's steady timer.
    static SteadyClock& real();
};

}  // namespace hv::async
