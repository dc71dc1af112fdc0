// Locked<T> under threads: every change made under the lock counts, and a holder that fails
// leaves the lock free.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "hv/async/locked.hpp"

namespace hv::async {
namespace {

struct Tally {
    long count = 0;
    long pairs = 0;  // count/2 at all times once a holder lets go
};

TEST(LockedTest, ChangesUnderTheLockFromManyThreadsAllCount) {
    Locked<Tally> tally;
    constexpr int threads = 8;
    constexpr int rounds = 20'000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&tally] {
            for (int i = 0; i < rounds; ++i) {
                auto held = tally.lock();
                // Two steps that only hold together while no one else looks in between.
                ++held->count;
                if (held->count % 2 == 0) ++held->pairs;
                EXPECT_EQ(held->pairs, held->count / 2);
            }
        });
    }
    for (auto& w : workers) w.join();
    auto held = tally.lock();
    EXPECT_EQ(held->count, long{threads} * rounds);
    EXPECT_EQ(held->pairs, held->count / 2);
}

TEST(LockedTest, AHolderThatFailsReleasesTheLockAndLeavesItsChanges) {
    Locked<std::vector<int>> values(std::vector<int>{1});
    try {
        auto held = values.lock();
        held->push_back(2);
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    std::thread other([&values] { values.lock()->push_back(3); });
    other.join();
    EXPECT_EQ(*values.lock(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace hv::async
