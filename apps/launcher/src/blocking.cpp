/*
 * Counts blocking jobs so that a caller can wait, up to a limit, for them to end; pool jobs and
 * own-thread jobs are counted apart.
 */
#include "hv/launcher/blocking.hpp"

namespace hv::launcher {

// True once no job is running, at once if none is; false when the limit passes first, with jobs
// still under way.
bool JobCount::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

namespace {

JobCount& pool_jobs() {
    static JobCount count;
    return count;
}

}  // namespace

JobCount& own_thread_jobs() {
    static JobCount count;
    return count;
}

BlockingJob::BlockingJob() : BlockingJob(pool_jobs()) {}

BlockingJob::BlockingJob(JobCount& count) : count_(&count) {
    std::lock_guard lock(count.mu_);
    ++count.running_;
}

BlockingJob::~BlockingJob() {
    // A job that holds no count has nothing to give back.
    if (!count_) return;
    std::lock_guard lock(count_->mu_);
    if (--count_->running_ == 0) count_->idle_.notify_all();
}

boost::asio::thread_pool& blocking_pool() {
    // Four: a placement, a prune, an apply's check and a watch's decision may all be under way.
    static boost::asio::thread_pool pool(4);
    return pool;
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) { return pool_jobs().wait_idle(limit); }

bool wait_for_own_thread_jobs(std::chrono::milliseconds limit) { return own_thread_jobs().wait_idle(limit); }

}  // namespace hv::launcher
