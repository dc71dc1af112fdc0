// The run time's stop and the blocking jobs under way at that moment.
#include "hv/launcher/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "hv/atomic_file.hpp"
#include "hv/launcher/blocking.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::launcher {
namespace {

using namespace std::chrono_literals;

// A job is caught in the middle by shutdown(), and the file it writes must be complete when
// shutdown() returns.
TEST(RuntimeStop, AStateWriteUnderWayAtTheStopEndsWholeBeforeTheStopReturns) {
    hv::testing::TempDir dir;
    const auto file = dir / "state.json";
    // 4 MiB of content, read back below with an 8 MiB limit so that the limit does not get in the
    // way.
    const std::string content(4 << 20, 'x');
    {
        Runtime runtime;
        std::mutex mu;
        std::condition_variable cv;
        bool begun = false;
        post_blocking([&] {
            {
                std::lock_guard lock(mu);
                begun = true;
            }
            cv.notify_all();
            // Slow enough that the stop comes while it runs.
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(write_file_atomic(file, content));
        });
        std::unique_lock lock(mu);
        // Once `begun` is set the job is running and not just queued, so the stop meets it at
        // work. The predicate also covers a notify that came before this wait.
        cv.wait(lock, [&] { return begun; });
        lock.unlock();
        runtime.shutdown();
        // Read while `runtime` still exists, so the result is owed to shutdown() and not to the
        // destructor. A missing file reads as empty and fails the comparison.
        EXPECT_EQ(read_file(file, 8 << 20).value_or(""), content);
    }
}

TEST(RuntimeStop, AJobThatHangsHoldsTheStopForFiveSecondsAtMost) {
    hv::testing::LogCapture logs("info");
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    {
        Runtime runtime;
        post_blocking([&] {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return released; });
        });
        const auto before = std::chrono::steady_clock::now();
        runtime.shutdown();
        const auto took = std::chrono::steady_clock::now() - before;
        // The lower bound shows that the stop does wait for the job, with 100 ms of slack under
        // five seconds; the upper one leaves room for a slow machine.
        EXPECT_GE(took, 4900ms);
        EXPECT_LT(took, 15s);
        EXPECT_TRUE(logs.contains("WARN hv_launcher: 멈추는 동안 끝나지 않은 작업을 두고 나간다"));
        {
            // The job outlived the stop and still refers to `mu`, `cv` and `released`. It is let
            // go and waited for here, before those locals are destroyed.
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
        EXPECT_TRUE(wait_for_blocking_jobs(20s));
    }
}

}  // namespace
}  // namespace hv::launcher
