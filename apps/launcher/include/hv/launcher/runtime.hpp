#pragma once
// The launcher's one run time: an event loop that worker threads share, for every duty, and
// the main thread's own loop, which drives the device link beside the wait for a stop.
// Keeping the link on one thread keeps its reports from waking the workers. Shutting the run
// time down ends every task.
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace hv::launcher {

class Runtime {
public:
    // Two workers when `workers` is 0. A run time that cannot start its threads is a program
    // fault ("Failed building the Runtime").
    explicit Runtime(std::size_t workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The workers' loop.
    boost::asio::io_context& io() { return io_; }
    // The loop of the thread that calls block_on.
    boost::asio::io_context& main_loop() { return main_; }

    // Runs `task` on the main loop, on the calling thread, together with whatever else was
    // spawned there, until `task` ends; what it throws is thrown here.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        std::optional<T> result;
        std::exception_ptr error;
        boost::asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) result.emplace(std::move(value));
            main_.stop();
        });
        main_.restart();
        main_.run();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
    void block_on(boost::asio::awaitable<void> task);

    // Stops both loops, waits for the workers and ends every task where it stands; a second
    // call does nothing.
    void shutdown();

private:
    // A loop whose parked tasks can be ended before the loop itself goes. Its services stay
    // until the run time is destroyed, so an I/O object that outlives the shutdown (a client
    // held by start-up) can still be destroyed safely.
    struct Loop : boost::asio::io_context {
        using io_context::io_context;
        void end() { shutdown(); }
    };

    Loop io_;
    Loop main_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
    bool ended_ = false;
};

}  // namespace hv::launcher
