#pragma once
// A fixed set of event loops, one thread each. A connection lives its whole life on one loop,
// so its steps follow one another on one thread without waking another: a single loop shared
// by many threads hands nearly every step to a sleeping thread, and on a virtual machine
// each such wake-up costs more than the step itself. Work between connections (a command for
// another kiosk, a finished password check) is posted across loops as usual.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace hv::async {

class IoPool {
public:
    explicit IoPool(std::size_t loops) {
        if (loops == 0) loops = 1;
        for (std::size_t i = 0; i < loops; ++i) {
            // One thread per loop: the loop never needs to wake another thread for itself.
            loops_.push_back(std::make_unique<boost::asio::io_context>(1));
            work_.push_back(boost::asio::make_work_guard(*loops_.back()));
        }
    }
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;
    ~IoPool() {
        stop();
        join();
    }

    std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& first() { return *loops_.front(); }
    boost::asio::io_context& at(std::size_t i) { return *loops_[i % loops_.size()]; }
    // The loops in turn, from any thread.
    boost::asio::io_context& next() { return at(next_.fetch_add(1, std::memory_order_relaxed)); }

    // Runs the first loop on the calling thread and the others on threads of their own,
    // until stop().
    void run() {
        spawn(1);
        loops_.front()->run();
        join();
    }
    // Runs every loop on a thread of its own; returns at once.
    void start() { spawn(0); }
    // From any thread: every loop ends as soon as its current step is done.
    void stop() {
        for (auto& loop : loops_) loop->stop();
    }
    void join() {
        for (auto& t : threads_)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        threads_.clear();
    }

private:
    void spawn(std::size_t from) {
        for (std::size_t i = from; i < loops_.size(); ++i)
            threads_.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }

    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace hv::async
