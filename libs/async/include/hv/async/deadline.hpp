#pragma once
// A task raced against a time limit on a SteadyClock. Whichever ends first wins; the other is
// cancelled and awaited, so nothing of the race outlives the call, and a cancellation never
// comes out of it as an exception. Whatever else a task throws is a program fault and is
// thrown on.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/detail/parked.hpp"

namespace hv::async {

// What with_deadline gives: the task's value, none when the time came first; for a task
// without a value, whether it ended in time.
template <class T>
using DeadlineResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace deadline_detail {

struct NoAction {
    void operator()() const noexcept {}
};

template <class T>
struct Outcome {
    std::optional<T> value;
    bool done() const { return value.has_value(); }
};
template <>
struct Outcome<void> {
    bool value = false;
    bool done() const { return value; }
};

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> task, Outcome<T>& out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out.value = true;
    } else {
        out.value.emplace(co_await std::move(task));
    }
}

template <class OnExpiry>
boost::asio::awaitable<void> run_deadline(SteadyClock& clock, SteadyClock::time_point at, OnExpiry& on_expiry) {
    co_await clock.sleep_until(at);
    // A wait cancelled because the task won may end without an exception.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return;
    on_expiry();
}

inline void rethrow_unless_cancelled(const std::exception_ptr& e) {
    if (e && !detail::is_cancellation(e)) std::rethrow_exception(e);
}

}  // namespace deadline_detail

// Runs `task` until it ends or `clock` reaches `at`. `on_expiry` runs once the time has come,
// before the task is cancelled: where a task's cancellation can be lost (a WebSocket read
// cancelled between two of its steps), it ends the task for sure, say by shutting its socket.
// A value the task produces after losing is dropped.
template <class T, class OnExpiry = deadline_detail::NoAction>
boost::asio::awaitable<DeadlineResult<T>> with_deadline(SteadyClock& clock, SteadyClock::time_point at,
                                                        boost::asio::awaitable<T> task, OnExpiry on_expiry = {}) {
    namespace asio = boost::asio;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    auto ex = co_await asio::this_coro::executor;
    deadline_detail::Outcome<T> outcome;
    auto [order, task_error, deadline_error] =
        co_await make_parallel_group(
            asio::co_spawn(ex, deadline_detail::run_task(std::move(task), outcome), asio::deferred),
            asio::co_spawn(ex, deadline_detail::run_deadline(clock, at, on_expiry), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (task_error) std::rethrow_exception(task_error);
        deadline_detail::rethrow_unless_cancelled(deadline_error);
        co_return std::move(outcome.value);
    }
    // The time came, or this whole wait was cancelled from outside.
    deadline_detail::rethrow_unless_cancelled(task_error);
    deadline_detail::rethrow_unless_cancelled(deadline_error);
    co_return DeadlineResult<T>{};
}

// The same with the limit counted from now.
template <class T, class OnExpiry = deadline_detail::NoAction>
boost::asio::awaitable<DeadlineResult<T>> with_deadline(SteadyClock& clock, SteadyClock::duration limit,
                                                        boost::asio::awaitable<T> task, OnExpiry on_expiry = {}) {
    return with_deadline(clock, clock.now() + limit, std::move(task), std::move(on_expiry));
}

}  // namespace hv::async
