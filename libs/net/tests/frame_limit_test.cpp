// The frame guard on its own: it follows frame headers however the bytes are cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "hv/net/frame_limit.hpp"

namespace {

using hv::net::FrameLimit;

TEST(FrameLimitTest, FollowsHeadersAcrossReadsOfAnySize) {
    // Two masked frames: 125 bytes (7-bit length), then 70000 bytes (64-bit length).
    std::vector<std::uint8_t> bytes = {0x82, 0x80 | 125, 1, 2, 3, 4};
    bytes.resize(bytes.size() + 125);
    std::vector<std::uint8_t> second = {0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70, 1, 2, 3, 4};
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.resize(bytes.size() + 70000);
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, bytes.size()}) {
        SCOPED_TRACE(step);
        FrameLimit limit(70000);
        for (std::size_t i = 0; i < bytes.size(); i += step)
            ASSERT_TRUE(limit.feed(bytes.data() + i, std::min(step, bytes.size() - i)));
        FrameLimit tight(69999);
        bool ok = true;
        for (std::size_t i = 0; i < bytes.size() && ok; i += step)
            ok = tight.feed(bytes.data() + i, std::min(step, bytes.size() - i));
        EXPECT_FALSE(ok);
    }
}

}  // namespace
