#pragma once
// A loop of two threads, as the kiosk runs its tasks on, and a task run on it to its end from the
// test's thread.
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace hv::testing {

struct ThreadLoop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    ThreadLoop() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~ThreadLoop() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    ThreadLoop(const ThreadLoop&) = delete;
    ThreadLoop& operator=(const ThreadLoop&) = delete;

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
    }
};

}  // namespace hv::testing
