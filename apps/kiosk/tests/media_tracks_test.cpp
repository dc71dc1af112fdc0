#include "hv/kiosk/media/tracks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace hv::kiosk::media {
namespace {

Track track(std::string id, std::string style) { return Track{std::move(id), std::move(style), {"f"}, {}, {}}; }

MusicCatalog catalog() {
    MusicCatalog m;
    m.styles = {Style{"calm", "잔잔한", "", {}}, Style{"up", "신나는", "", {}}, Style{"quiet", "조용한", "", {}},
                Style{"Calm", "대문자", "", {}}};
    m.tracks = {track("a", "calm"), track("x", "up"), track("b", "calm"), track("c", "calm"), track("z", "nobody")};
    return m;
}

TEST(ShuffledStyleTracks, AFixedSeedGivesTheHandComputedOrder) {
    // State 3 (seed 2 with its lowest bit set). c = 3: x ^= x << 13 gives 0x6003, x ^= x >> 7
    // gives 0x60C3, x ^= x << 17 gives 0xC18660C3 = 3246809283 = 3 * 1082269761, so j = 0 and
    // [a, b, c] becomes [c, b, a]. c = 2: x becomes 0x3000C30A14013CC2, even, so j = 0 and the
    // first two change places: [b, c, a].
    const std::vector<std::string> expected{"b", "c", "a"};
    EXPECT_EQ(shuffled_style_tracks(catalog(), "calm", 2), expected);
    EXPECT_EQ(shuffled_style_tracks(catalog(), "calm", 3), expected);
}

TEST(ShuffledStyleTracks, NoneOrOneTrackComesBackAsCollected) {
    for (std::uint64_t seed : {0ull, 1ull, 0xFFFF'FFFF'FFFF'FFFFull}) {
        EXPECT_EQ(shuffled_style_tracks(catalog(), "up", seed), std::vector<std::string>{"x"});
        EXPECT_EQ(shuffled_style_tracks(catalog(), "quiet", seed), std::vector<std::string>{});
        EXPECT_EQ(shuffled_style_tracks(catalog(), "nothing", seed), std::vector<std::string>{});
    }
}

TEST(ShuffledStyleTracks, TheSystemSourceShufflesTheStylesTracksOnly) {
    auto ids = shuffled_style_tracks(catalog(), "calm");
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StyleEntries, OnePerStyleWithItsTracksInCatalogOrder) {
    const auto entries = style_entries(catalog());
    EXPECT_EQ(entries, (std::vector<proto::StyleEntry>{{"calm", "잔잔한", {"a", "b", "c"}},
                                                       {"up", "신나는", {"x"}},
                                                       {"quiet", "조용한", {}},
                                                       {"Calm", "대문자", {}}}));
    EXPECT_TRUE(style_entries(MusicCatalog{}).empty());
}

}  // namespace
}  // namespace hv::kiosk::media
