#pragma once
// Children that end with their job, as a kill-on-close job object ends its processes: each
// starts in its own process group, and the whole group is killed when the job goes away. A
// starter that dies without tidying up (kill -9) takes them along too: each child is set to
// get SIGKILL when the thread that forked it ends, so every child is forked from the job's
// own thread, which lives as long as the job.
#include <memory>

#include "hv/error.hpp"
#include "hv/platform/process.hpp"

namespace hv::platform {

class Job {
public:
    // Starts the job's thread; the system error when it cannot.
    static Result<Job> create();
    Job(Job&&) noexcept;
    Job& operator=(Job&&) noexcept;
    // Kills every process group the job started (a child and whatever it started without a
    // group of its own), then ends the thread. Process objects stay the caller's to reap.
    ~Job();

    // As `start_process`, the child in a new process group of its own.
    Result<Process> start(const Launch& launch);

    struct Impl;

private:
    explicit Job(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace hv::platform
