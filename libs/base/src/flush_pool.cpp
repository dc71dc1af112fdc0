/*
 * Syncs and closes files on worker threads behind a bounded queue. push adds a file and starts
 * threads as they are needed, run takes files off, and wait_all blocks until the queue is empty
 * and no worker is busy. The first failure stays in failed_ and is what push and wait_all return
 * from then on. One mutex guards this state, and one condition variable announces its changes.
 */
#include "hv/flush_pool.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hv {

FlushPool::FlushPool(std::string failure, std::size_t threads, std::size_t queued)
    : failure_(std::move(failure)), max_threads_(threads > 0 ? threads : 1), max_queued_(queued > 0 ? queued : 1) {}

FlushPool::~FlushPool() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        // Files still waiting are dropped without a sync, so call wait_all first when they must
        // reach the disk.
        queue_.clear();
    }
    // The lock is already released, since the workers need it to see closing_ and leave.
    changed_.notify_all();
    for (auto& t : threads_) t.join();
}

Status FlushPool::flush(Unflushed& file) const {
    // release gives up ownership before close, so the descriptor is not closed twice. When fsync
    // fails it is not reached, and file.fd still owns the descriptor.
    if (::fsync(file.fd.get()) != 0 || ::close(file.fd.release()) != 0)
        return fail(os_error(errno).context(file.path.string() + failure_));
    return {};
}

Status FlushPool::push(Fd file, std::filesystem::path path) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < max_queued_ || failed_; });
    if (failed_) return fail(*failed_);
    // A thread more while the files waiting outnumber the threads free to take them.
    if (queue_.size() >= idle_ && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { run(); });
            // A new thread counts as idle until it takes a file. The lock held here keeps run from
            // lowering the count first.
            ++idle_;
        } catch (const std::system_error&) {
            // With other threads running, the file is queued for them; with none, the caller
            // flushes it here.
            if (threads_.empty()) {
                lock.unlock();
                Unflushed here{std::move(file), std::move(path)};
                return flush(here);
            }
        }
    }
    queue_.push_back({std::move(file), std::move(path)});
    changed_.notify_all();
    return {};
}

Status FlushPool::wait_all() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (queue_.empty() && busy_ == 0) || failed_; });
    if (failed_) return fail(*failed_);
    return {};
}

void FlushPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (closing_) return;
        Unflushed file = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        ++busy_;
        changed_.notify_all();  // room in the queue
        lock.unlock();
        auto flushed = flush(file);
        // Closes what a failed fsync left open, before the file stops counting as busy.
        file.fd.reset();
        lock.lock();
        --busy_;
        ++idle_;
        if (!flushed && !failed_) failed_ = std::move(flushed.error());
        changed_.notify_all();
    }
}

}  // namespace hv
