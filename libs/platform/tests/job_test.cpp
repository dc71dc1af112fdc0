// Children of a job end with it: when the job goes away, and when its starter is killed
// without a chance to tidy up.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "hv/platform/job.hpp"
#include "hv/testing/program.hpp"

namespace {

using namespace hv::platform;

// Waits until a process that is not our child has ended; false when it still runs after
// `limit_ms`, a bound that only a broken job reaches.
bool ends_within(pid_t pid, int limit_ms = 10000) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, limit_ms);
    ::close(fd);
    return n == 1;
}

std::string read_line(const hv::Fd& fd) {
    std::string line;
    char c;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST(Job, EndingTheJobKillsTheChildAndWhatItStarted) {
    std::optional<Process> child;
    pid_t grandchild = 0;
    {
        auto job = Job::create();
        ASSERT_TRUE(job) << job.error().text();
        auto p = job->start({.program = "/bin/sh", .args = {"-c", "sleep 1000 & echo $!; wait"}, .out = stdio::Pipe{}});
        ASSERT_TRUE(p) << p.error().text();
        hv::Fd out = p->take_output();
        grandchild = std::stoi(read_line(out));
        EXPECT_EQ(::getpgid(p->pid()), p->pid()) << "a group of its own";
        EXPECT_EQ(::getpgid(grandchild), p->pid());
        EXPECT_FALSE(p->poll()->has_value());
        child.emplace(std::move(*p));
    }
    EXPECT_EQ(child->wait()->code, 128u + SIGKILL);
    EXPECT_TRUE(ends_within(grandchild));
}

TEST(Job, ChildrenStartedFromAnEndedThreadKeepRunning) {
    auto job = Job::create();
    ASSERT_TRUE(job) << job.error().text();
    std::optional<hv::Result<Process>> started;
    pid_t asker = 0;
    std::thread([&] {
        asker = static_cast<pid_t>(::syscall(SYS_gettid));
        started.emplace(job->start({.program = "/bin/sleep", .args = {"1000"}}));
    }).join();
    ASSERT_TRUE(*started) << started->error().text();
    // Once the asking thread is gone from the task list, a death signal tied to it has been
    // sent; then the SIGTERM below could no longer decide how the child ends.
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(asker);
    while (std::filesystem::exists(task)) std::this_thread::yield();
    ::kill((*started)->pid(), SIGTERM);
    EXPECT_EQ((*started)->wait()->code, 128u + SIGTERM);
}

TEST(Job, KillingTheStarterEndsTheChild) {
    hv::testing::Program holder(HV_JOB_HOLDER, {"/bin/sleep", "1000"});
    std::string line = holder.read_until("\n");
    ASSERT_FALSE(line.empty());
    const pid_t child = std::stoi(line);
    ASSERT_EQ(::kill(child, 0), 0);
    holder.signal(SIGKILL);
    EXPECT_EQ(holder.wait().code, 128 + SIGKILL);
    EXPECT_TRUE(ends_within(child));
}

}  // namespace
