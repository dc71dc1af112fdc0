#pragma once
// Clocks that move only when the test says so: the wall clock for stored times and the steady
// clock for time limits, so a test of a limit of minutes runs in milliseconds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/clock.hpp"
#include "hv/time.hpp"

namespace hv::testing {

// Wall time that starts at a fixed, recent time.
class ManualClock : public hv::Clock {
public:
    explicit ManualClock(std::int64_t start = 1'750'000'000'000) : now_(start) {}
    std::int64_t now_ms() const override { return now_.load(); }
    void advance(std::int64_t ms) { now_ += ms; }
    void set(std::int64_t ms) { now_ = ms; }

private:
    std::atomic<std::int64_t> now_;
};

// Each wait is for a point in time, so a wait that begins after the clock has passed it ends
// at once.
class ManualSteadyClock final : public async::SteadyClock {
public:
    time_point now() const override;
    boost::asio::awaitable<void> sleep_until(time_point at) override;

    // Moves the clock on and wakes every wait that is due.
    void advance(duration by);

    // Blocks until a wait for exactly `at` has begun: the waiter has then taken the time its
    // limit counts from. The limit only guards against a hang.
    void wait_for_sleeper(time_point at);
    // The same for `n` waits in all, for the many connections of one moment.
    void wait_for_sleepers(time_point at, std::size_t n);
    // How many waits for exactly `at` have begun so far.
    std::size_t sleepers_begun(time_point at) const;

    // Waits begun and neither due nor given up by their waiter.
    std::size_t waiting() const;

    // Any fixed point will do; it only has to stay put between the test's own moves.
    static constexpr time_point start{std::chrono::hours(1)};

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    time_point now_ = start;
    std::multimap<time_point, async::OneShotSender<bool>> sleepers_;
    std::map<time_point, std::size_t> begun_;
};

}  // namespace hv::testing
