// PermitLock: one holder at a time, a refusal instead of a wait, and the permit back on every
// way out of its holder, an exception and a moved guard included.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hv/async/permit_lock.hpp"

namespace hv::async {
namespace {

TEST(PermitLockTest, SecondTryIsRefusedUntilTheFirstLetsGo) {
    PermitLock lock;
    EXPECT_FALSE(lock.held());
    auto first = lock.try_take();
    ASSERT_TRUE(first);
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(lock.try_take());
    first.reset();
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(lock.try_take());
    // The guard of that last take ended with its statement.
    EXPECT_FALSE(lock.held());
}

TEST(PermitLockTest, ReleaseMoveAndThrowAllGiveThePermitBack) {
    PermitLock lock;
    {
        auto g = lock.try_take();
        g->release();
        EXPECT_FALSE(lock.held());
        g->release();  // twice is harmless and frees no later holder's permit
        auto h = lock.try_take();
        ASSERT_TRUE(h);
        g->release();
        EXPECT_TRUE(lock.held());
    }
    EXPECT_FALSE(lock.held());

    std::optional<PermitLock::Guard> moved;
    {
        auto g = lock.try_take();
        moved.emplace(std::move(*g));
    }
    EXPECT_TRUE(lock.held());
    moved.reset();
    EXPECT_FALSE(lock.held());

    try {
        auto g = lock.try_take();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lock.held());
}

TEST(PermitLockTest, AmongManyThreadsOneHoldsAtATime) {
    PermitLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<long> taken{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 20'000; ++i) {
                auto g = lock.try_take();
                if (!g) continue;
                const int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --inside;
                ++taken;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(taken.load(), 0);
    EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace hv::async
