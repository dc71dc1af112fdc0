#pragma once
// Runs one coroutine on a test's own loop, on the calling thread, until it is done.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace hv::testing {

// The task's result; what it threw is thrown here. The limit only guards against a hang.
template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        out.emplace(std::move(value));
        done = true;
    });
    while (!done)
        if (io.run_one_for(std::chrono::seconds(20)) == 0) throw std::runtime_error("the test's loop stalled");
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace hv::testing
