// The host's figures read on threads of their own, each with its own source, as the launcher's
// link and media sync read them.
#include "hv/platform/sysinfo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

TEST(MountTable, SourcesOnSeveralThreadsAtOnceEachReadTheWholeTable) {
    const std::vector<fs::path> alone = system_source()->mounts();
    ASSERT_FALSE(alone.empty());
    constexpr int threads = 4;
    constexpr int reads = 40;
    std::vector<std::vector<std::vector<fs::path>>> seen(threads);
    std::latch start(threads);
    std::vector<std::thread> readers;
    for (auto& mine : seen)
        readers.emplace_back([&start, &mine] {
            start.arrive_and_wait();
            // A fresh source each time: a kept one reads the table again only after a change.
            for (int i = 0; i < reads; ++i) mine.push_back(system_source()->mounts());
        });
    for (auto& t : readers) t.join();
    for (const auto& mine : seen) {
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(reads));
        for (const auto& got : mine) EXPECT_EQ(got, alone);
    }
}

}  // namespace
}  // namespace hv::platform
