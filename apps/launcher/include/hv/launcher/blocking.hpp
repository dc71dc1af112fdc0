#pragma once
// Work that blocks (placing and checking releases, an apply's decision, shutdown.exe) runs on
// a pool of its own, off the run time's loops. The run time's shutdown waits for the jobs
// under way before it ends its loops: a job finishing later would hand its result to a loop
// that is gone.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "hv/async/channel.hpp"

namespace hv::launcher {

// Counts a job from its start until it is destroyed.
class BlockingJob {
public:
    BlockingJob();
    ~BlockingJob();
    BlockingJob(BlockingJob&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    BlockingJob& operator=(BlockingJob&&) = delete;
    BlockingJob(const BlockingJob&) = delete;

private:
    bool counted_ = true;
};

// The pool; it lives as long as the process.
boost::asio::thread_pool& blocking_pool();

// Returns once no job is under way, or false once `limit` has passed with one still running.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

// Runs `job` on the pool; none when it threw.
template <class T, class F>
boost::asio::awaitable<std::optional<T>> run_blocking(F job) {
    auto [tx, rx] = async::one_shot<T>();
    // The count is captured first, so it ends last: after the sender has gone.
    boost::asio::post(blocking_pool(), [counted = BlockingJob(), job = std::move(job), tx = std::move(tx)]() mutable {
        try {
            std::move(tx).send(job());
        } catch (...) {
            // The sender goes with the job: the waiter sees it end without a value.
        }
    });
    co_return co_await rx.receive();
}

// Posts `work` to the pool, counted like a job.
template <class F>
void post_blocking(F work) {
    boost::asio::post(blocking_pool(), [counted = BlockingJob(), work = std::move(work)]() mutable { work(); });
}

}  // namespace hv::launcher
