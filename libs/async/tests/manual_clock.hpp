#pragma once
// A steady clock that moves only when the test says so; a wait for a point the clock has
// passed ends at once.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/clock.hpp"

namespace hv::async::testing {

class ManualClock final : public SteadyClock {
public:
    time_point now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }

    boost::asio::awaitable<void> sleep_until(time_point at) override {
        OneShotReceiver<bool> woken;
        {
            std::lock_guard lock(mu_);
            if (now_ >= at) co_return;
            auto [sender, receiver] = one_shot<bool>();
            sleepers_.emplace(at, std::move(sender));
            woken = std::move(receiver);
        }
        auto [ec, fired] = co_await woken.async_receive();
        (void)ec;
        (void)fired;
    }

    void advance(duration by) {
        std::multimap<time_point, OneShotSender<bool>> due;
        {
            std::lock_guard lock(mu_);
            now_ += by;
            auto end = sleepers_.upper_bound(now_);
            due.insert(std::make_move_iterator(sleepers_.begin()), std::make_move_iterator(end));
            sleepers_.erase(sleepers_.begin(), end);
        }
        for (auto& [at, s] : due) std::move(s).send(true);
    }

    // Waits begun and neither due nor given up by their waiter.
    std::size_t waiting() const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& [at, s] : sleepers_)
            if (!s.receiver_gone()) ++n;
        return n;
    }

    static constexpr time_point start{std::chrono::hours(1)};

private:
    mutable std::mutex mu_;
    time_point now_ = start;
    std::multimap<time_point, OneShotSender<bool>> sleepers_;
};

}  // namespace hv::async::testing
