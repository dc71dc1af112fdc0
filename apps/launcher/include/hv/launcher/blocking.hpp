#pragma once
// Work that blocks (placing and checking releases, an apply's decision, shutdown.exe) runs on
// a pool of its own, off the run time's loops. The run time's shutdown waits for the jobs
// under way before it ends its loops: a job finishing later would hand its result to a loop
// that is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "hv/async/channel.hpp"

namespace hv::launcher {

// Jobs under way, so that whoever owns the loop they hand their results to can wait for them.
class JobCount {
public:
    // Returns once no job is under way, or false once `limit` has passed with one still running.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    friend class BlockingJob;
    std::mutex mu_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

// Counts a job from its start until it is destroyed: with the pool's jobs, or with `count`.
class BlockingJob {
public:
    BlockingJob();
    explicit BlockingJob(JobCount& count);
    ~BlockingJob();
    BlockingJob(BlockingJob&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    BlockingJob& operator=(BlockingJob&&) = delete;
    BlockingJob(const BlockingJob&) = delete;

private:
    JobCount* count_;
};

// The pool; it lives as long as the process.
boost::asio::thread_pool& blocking_pool();

// Returns once no job is under way, or false once `limit` has passed with one still running.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

// Jobs on threads of their own: a media sync's run and a launcher or agent build's staging.
// The stop does not wait for them (a download is not cut short: the program ends under it),
// but whoever destroys the loop they hand their results to waits for them first.
JobCount& own_thread_jobs();
bool wait_for_own_thread_jobs(std::chrono::milliseconds limit);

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
