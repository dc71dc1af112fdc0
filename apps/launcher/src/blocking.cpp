#include "hv/launcher/blocking.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace hv::launcher {
namespace {

struct Jobs {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
};

Jobs& jobs() {
    static Jobs j;
    return j;
}

}  // namespace

BlockingJob::BlockingJob() {
    std::lock_guard lock(jobs().mu);
    ++jobs().running;
}

BlockingJob::~BlockingJob() {
    if (!counted_) return;
    std::lock_guard lock(jobs().mu);
    if (--jobs().running == 0) jobs().idle.notify_all();
}

boost::asio::thread_pool& blocking_pool() {
    // Four: a placement, a prune, an apply's check and a watch's decision may all be under way.
    static boost::asio::thread_pool pool(4);
    return pool;
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
    std::unique_lock lock(jobs().mu);
    return jobs().idle.wait_for(lock, limit, [] { return jobs().running == 0; });
}

}  // namespace hv::launcher
