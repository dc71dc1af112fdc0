/*
 * A clock that moves when a test advances it, so timed code runs without real waiting. A sleeper
 * waits on a one-shot channel filed under its deadline, and advance() fires those that are due.
 * Waiting for a sleeper first keeps a test from advancing before the code has gone to sleep.
 */
#include "hv/testing/clocks.hpp"

#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace hv::testing {

namespace {
// Only a guard against a hang: no test depends on it.
constexpr std::chrono::seconds guard{20};
}  // namespace

ManualSteadyClock::time_point ManualSteadyClock::now() const {
    std::lock_guard lock(mu_);
    return now_;
}

boost::asio::awaitable<void> ManualSteadyClock::sleep_until(time_point at) {
    async::OneShotReceiver<bool> woken;
    {
        std::lock_guard lock(mu_);
        // Checked under the lock that also files the sender, so no advance can slip between and
        // leave this sleep unwoken. A deadline already reached is not counted in begun_.
        if (now_ >= at) co_return;
        auto [sender, receiver] = async::one_shot<bool>();
        sleepers_.emplace(at, std::move(sender));
        woken = std::move(receiver);
        ++begun_[at];
    }
    cv_.notify_all();
    auto [ec, fired] = co_await woken.async_receive();
    (void)ec;
    (void)fired;
}

void ManualSteadyClock::advance(duration by) {
    std::vector<async::OneShotSender<bool>> due;
    {
        std::lock_guard lock(mu_);
        now_ += by;
        // A deadline equal to the new time is due too: moving from 0 to 5 wakes a sleeper at 5.
        auto end = sleepers_.upper_bound(now_);
        for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
        sleepers_.erase(sleepers_.begin(), end);
    }
    for (auto& s : due) std::move(s).send(true);
}

// A wait that has already ended still counts, since waking does not lower begun_.
void ManualSteadyClock::wait_for_sleeper(time_point at) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, guard, [&] { return begun_.contains(at); }))
        throw std::runtime_error("no wait began for the expected deadline");
}

void ManualSteadyClock::wait_for_sleepers(time_point at, std::size_t n) {
    std::unique_lock lock(mu_);
    auto enough = [&] {
        auto it = begun_.find(at);
        return it != begun_.end() && it->second >= n;
    };
    if (!cv_.wait_for(lock, guard, enough))
        throw std::runtime_error("fewer waits began for the expected deadline than expected");
}

std::size_t ManualSteadyClock::sleepers_begun(time_point at) const {
    std::lock_guard lock(mu_);
    auto it = begun_.find(at);
    return it == begun_.end() ? 0 : it->second;
}

std::size_t ManualSteadyClock::waiting() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    // An abandoned sleep stays in the map until its deadline is reached, so it is passed over
    // here.
    for (const auto& [at, s] : sleepers_)
        if (!s.receiver_gone()) ++n;
    return n;
}

}  // namespace hv::testing
