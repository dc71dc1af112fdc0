// Cancelling a thread blocked in a real system call: opening a FIFO nobody writes to.
#include "hv/platform/io_cancel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "hv/testing/temp_dir.hpp"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;

struct Opened {
    int result = 0;
    int error = 0;
    bool cancelled = false;
};

// Opens the FIFO for reading, which blocks until a writer comes; inside a scope when given
// a cancel. Every signal is blocked first, as a thread started by one that blocks them has.
Opened open_fifo(const std::string& path, std::shared_ptr<IoCancel> cancel) {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::optional<IoCancelScope> scope;
    if (cancel) scope.emplace(cancel);
    Opened out;
    out.result = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    out.error = errno;
    out.cancelled = io_cancelled();
    if (out.result >= 0) ::close(out.result);
    return out;
}

TEST(IoCancel, ABlockedOpenReturnsInterruptedAndTheThreadSeesTheMark) {
    hv::testing::TempDir tmp;
    const std::string fifo = (tmp / "held").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto cancel = std::make_shared<IoCancel>();
    auto opened = std::async(std::launch::async, [&] { return open_fifo(fifo, cancel); });
    // The signal may come before the thread is blocked; it is sent again until the call returns.
    EXPECT_EQ(opened.wait_for(200ms), std::future_status::timeout);
    for (int i = 0; i < 1000 && opened.wait_for(10ms) == std::future_status::timeout; ++i) cancel->cancel();
    ASSERT_EQ(opened.wait_for(0s), std::future_status::ready);
    Opened got = opened.get();
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.error, EINTR);
    EXPECT_TRUE(got.cancelled);
    EXPECT_TRUE(cancel->cancelled());
    // Outside any scope nothing is marked.
    EXPECT_FALSE(io_cancelled());
}

TEST(IoCancel, ACancelAfterTheScopeOnlyMarks) {
    auto cancel = std::make_shared<IoCancel>();
    std::thread([cancel] { IoCancelScope scope(cancel); }).join();
    cancel->cancel();
    EXPECT_TRUE(cancel->cancelled());
    // Marked before its scope: the thread sees it at once.
    bool seen = false;
    std::thread([&] {
        IoCancelScope scope(cancel);
        seen = io_cancelled();
    }).join();
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace hv::platform
