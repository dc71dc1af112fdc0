#pragma once
// The launcher's one run time: an event loop that worker threads share. Start-up runs on the
// main thread and hands the loop its tasks; shutting the run time down ends every task.
#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace hv::launcher {

class Runtime {
public:
    // One worker per processor when `workers` is 0. A run time that cannot start its threads
    // is a program fault ("Failed building the Runtime").
    explicit Runtime(std::size_t workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }

    // Runs `task` on the loop and waits for it on the calling thread; what it throws is
    // thrown here.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

    // Stops the loop and waits for the workers; a task still running ends where it stands.
    void shutdown();

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

}  // namespace hv::launcher
