#pragma once
// A wait that only cancellation ends: the side of a race that has nothing to wait for.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "hv/async/use_tuple.hpp"

namespace hv::async {

inline boost::asio::awaitable<void> never() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
}

}  // namespace hv::async
