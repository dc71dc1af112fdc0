#pragma once
// A wait on a SteadyClock that reports to a callback, for an object that serves a connection
// through callbacks rather than a coroutine per wait: on the real clock it is a bare Asio timer
// and costs no task at all; on any other clock (a test's, moved by hand) the clock's own
// sleep_until runs as a small task of its own, so the test sees the wait begin as it would.
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "hv/async/clock.hpp"

namespace hv::async {

namespace alarm_detail {
// True when the time came, false when the wait was cancelled first.
inline boost::asio::awaitable<bool> sleep(SteadyClock& clock, SteadyClock::time_point at) {
    co_await clock.sleep_until(at);
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    co_return cs.cancelled() == boost::asio::cancellation_type::none;
}
}  // namespace alarm_detail

// One wait at a time, on one executor: a new wait cancels the one before. `done` runs even
// when the alarm has gone meanwhile (as cancelled), so it holds whatever it touches.
class Alarm {
public:
    Alarm(SteadyClock& clock, const boost::asio::any_io_executor& ex) : clock_(clock), timer_(ex) {}
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    SteadyClock& clock() const { return clock_; }

    // Runs `done(true)` on the executor once the clock has reached `at` (soon when it already
    // has), `done(false)` when cancel() or a later wait came first; exactly once either way. A
    // wait that was due just as it was cancelled may still report true.
    template <class Done>
    void wait_until(SteadyClock::time_point at, Done done) {
        if (&clock_ == &SteadyClock::real()) {
            timer_.expires_at(at);
            timer_.async_wait([done = std::move(done)](const boost::system::error_code& ec) mutable { done(!ec); });
            return;
        }
        // A signal of its own per wait: the spawn leaves its handler in the slot, which must
        // be cleared once the task has ended and never reach a later wait's task.
        if (auto earlier = std::move(current_)) earlier->emit(boost::asio::cancellation_type::terminal);
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        current_ = signal;
        boost::asio::co_spawn(
            timer_.get_executor(), alarm_detail::sleep(clock_, at),
            boost::asio::bind_cancellation_slot(
                signal->slot(), [signal, done = std::move(done)](std::exception_ptr e, bool fired) mutable {
                    signal->slot().clear();
                    done(!e && fired);
                }));
    }

    void cancel() {
        timer_.cancel();
        if (auto signal = std::move(current_)) signal->emit(boost::asio::cancellation_type::terminal);
    }

private:
    SteadyClock& clock_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<boost::asio::cancellation_signal> current_;  // the test clock's wait
};

}  // namespace hv::async
