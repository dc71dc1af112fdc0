/*
 * Samples each thread of a process from Linux's /proc: its CPU time and its voluntary context
 * switches, which a thread makes when it blocks. Two samples then show which threads woke in
 * between.
 */
#include "hv/testing/proc_usage.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace hv::testing {

namespace fs = std::filesystem;

std::uint64_t ProcUsage::cpu_ns() const {
    std::uint64_t n = 0;
    for (const auto& [tid, t] : threads) n += t.cpu_ns;
    return n;
}

std::uint64_t ProcUsage::sleeps() const {
    std::uint64_t n = 0;
    for (const auto& [tid, t] : threads) n += t.sleeps;
    return n;
}

ProcUsage proc_usage(pid_t pid) {
    ProcUsage u;
    std::error_code ec;
    // With ec given, a missing process yields an empty listing instead of an exception, and the
    // check after the loop reports it.
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        ThreadUsage t;
        // The first of schedstat's three fields is the time spent running.
        if (!(std::ifstream(task.path() / "schedstat") >> t.cpu_ns)) continue;  // the thread just ended
        std::ifstream status(task.path() / "status");
        // The label is 24 characters long, so the number starts after it; the "nonvoluntary" line
        // does not match from its start.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) t.sleeps = std::stoull(line.substr(24));
        u.threads[static_cast<pid_t>(std::stol(task.path().filename().string()))] = t;
    }
    if (u.threads.empty()) throw std::runtime_error(fmt::format("/proc/{} 를 읽지 못했다", pid));
    return u;
}

int threads_woken(const ProcUsage& first, const ProcUsage& last) {
    int n = 0;
    for (const auto& [tid, t] : last.threads) {
        auto before = first.threads.find(tid);
        // A new thread counts as woken, an ended one does not: sleeps {10: 5, 11: 7} then {10: 5,
        // 11: 8, 12: 1} give 2.
        if (before == first.threads.end() || before->second.sleeps != t.sleeps) ++n;
    }
    return n;
}

}  // namespace hv::testing
