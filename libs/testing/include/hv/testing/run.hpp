#pragma once
// Runs coroutines on a test's own loop, on the calling thread: one until it is done, or several
// side by side while the test steps the loop until what it waits for holds.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// Runs the loop until `done()` holds. The limit only guards against a hang.
template <class Pred>
void run_until(boost::asio::io_context& io, Pred&& done) {
    io.restart();
    while (!done())
        if (io.run_one_for(std::chrono::seconds(20)) == 0) throw std::runtime_error("the test's loop stalled");
}

// A task started on the loop and left to run beside others; its value is kept once it ends.
template <class T>
class Started {
public:
    Started(boost::asio::io_context& io, boost::asio::awaitable<T> task) : out_(std::make_shared<Out>()) {
        boost::asio::co_spawn(io, wrap(std::move(task), out_), boost::asio::detached);
    }
    bool done() const { return out_->value.has_value() || out_->failure; }
    // What the task gave; what it threw is thrown here.
    T& value() {
        if (out_->failure) std::rethrow_exception(out_->failure);
        return *out_->value;
    }

private:
    struct Out {
        std::optional<T> value;
        std::exception_ptr failure;
    };
    static boost::asio::awaitable<void> wrap(boost::asio::awaitable<T> task, std::shared_ptr<Out> out) {
        try {
            out->value.emplace(co_await std::move(task));
        } catch (...) {
            out->failure = std::current_exception();
        }
    }
    std::shared_ptr<Out> out_;
};

}  // namespace hv::testing
