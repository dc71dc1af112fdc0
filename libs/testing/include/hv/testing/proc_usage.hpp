#pragma once
// What a running process has cost so far, thread by thread, as /proc shows it: time on a
// processor from the scheduler's own account (nanoseconds, far finer than the clock ticks of
// /proc/<pid>/stat) and how often each thread went to sleep of its own accord, which is one
// wake-up each for a program that waits on events.
#include <sys/types.h>

#include <cstdint>
#include <map>

namespace hv::testing {

struct ThreadUsage {
    std::uint64_t cpu_ns = 0;
    std::uint64_t sleeps = 0;  // voluntary context switches
};

struct ProcUsage {
    std::map<pid_t, ThreadUsage> threads;  // by thread id

    std::uint64_t cpu_ns() const;
    std::uint64_t sleeps() const;
};

// Throws std::runtime_error when the process is gone or /proc cannot be read.
ProcUsage proc_usage(pid_t pid);

// Threads that woke between the two readings (new threads count as woken).
int threads_woken(const ProcUsage& first, const ProcUsage& last);

}  // namespace hv::testing
