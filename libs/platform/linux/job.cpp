// The job's thread forks every child, so each child's death signal is tied to a thread that
// lives as long as the job, whichever thread asked for the start.
#include "hv/platform/job.hpp"

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "spawn.hpp"

namespace hv::platform {

struct Job::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool ending = false;
    std::vector<pid_t> groups;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return ending || !work.empty(); });
            if (work.empty()) return;
            auto next = std::move(work.front());
            work.pop_front();
            lock.unlock();
            next();
            lock.lock();
        }
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            ending = true;
            for (pid_t g : groups) ::kill(-g, SIGKILL);
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
};

Job::Job(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::~Job() = default;

Result<Job> Job::create() {
    auto impl = std::make_unique<Impl>();
    try {
        impl->thread = std::thread([p = impl.get()] { p->run(); });
    } catch (const std::system_error& e) {
        return fail(os_error(e.code()));
    }
    return Job(std::move(impl));
}

Result<Process> Job::start(const Launch& launch) {
    std::optional<Result<Process>> result;
    std::condition_variable done;
    {
        std::unique_lock lock(impl_->mutex);
        impl_->work.push_back([&] {
            auto started = detail::spawn(launch, {.own_group = true, .die_with_thread = true});
            std::lock_guard inner(impl_->mutex);
            if (started) {
                // A group whose members have all ended is forgotten: its number may be given
                // to a stranger's group later.
                std::erase_if(impl_->groups, [](pid_t g) { return ::kill(-g, 0) != 0 && errno == ESRCH; });
                impl_->groups.push_back(started->pid());
            }
            result.emplace(std::move(started));
            done.notify_one();
        });
        impl_->wake.notify_one();
        done.wait(lock, [&] { return result.has_value(); });
    }
    return std::move(*result);
}

}  // namespace hv::platform
