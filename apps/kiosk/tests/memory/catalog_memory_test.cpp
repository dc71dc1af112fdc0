// What reading a catalog holds at most, counted byte for byte on the reading thread: the
// records it gives, not a tree of the file.
#include <gtest/gtest.h>

#include <string>

#include "hv/kiosk/media/catalog.hpp"
#include "hv/testing/heap_watch.hpp"

namespace hv::kiosk::media {
namespace {

using hv::testing::HeapWatch;

TEST(CatalogMemory, AMemberNobodyReadsCostsNothingHowLongItIs) {
    std::string text = R"({"styles":[{"id":"s","name":"n"}],"tracks":[{"id":"t","style":"s","file":"f.mp3","x":[0)";
    while (text.size() < 2'000'000) text += ",0";
    text += "]}]}";
    HeapWatch watch;
    auto music = read_music_catalog(text);
    ASSERT_TRUE(music) << music.error().text();
    ASSERT_EQ(music->tracks.size(), 1u);
    // A tree of the member alone would be some 70 MB.
    EXPECT_LT(watch.peak(), 64 * 1024);
}

TEST(CatalogMemory, ManyTracksCostTheirRecordsAndLittleMore) {
    std::string text = R"({"styles":[{"id":"s","name":"n"}],"tracks":[)";
    for (int i = 0; i < 50'000; ++i)
        text += (i ? "," : "") + std::string(R"({"id":"t)") + std::to_string(i) + R"(","style":"s","file":"f.mp3"})";
    text += "]}";
    HeapWatch watch;
    auto music = read_music_catalog(text);
    ASSERT_TRUE(music) << music.error().text();
    ASSERT_EQ(music->tracks.size(), 50'000u);
    // The tracks' tree would add some 14 MB on top of the records.
    EXPECT_LT(watch.peak(), watch.held() + 256 * 1024) << "held " << watch.held();
}

TEST(CatalogMemory, ALongListOfIdsCostsItsTextsOnce) {
    std::string text = R"({"tracks":[{"id":"t","style":"s","file":"f.mp3","similar":["a")";
    for (int i = 0; i < 200'000; ++i) text += R"(,"a")";
    text += "]}]}";
    HeapWatch watch;
    auto music = read_music_catalog(text);
    ASSERT_TRUE(music) << music.error().text();
    ASSERT_EQ(music->tracks.at(0).similar.size(), 200'001u);
    // The list is made at its size once; a tree of it would add 72 bytes an id.
    EXPECT_LT(watch.peak(), watch.held() + 64 * 1024) << "held " << watch.held();
}

}  // namespace
}  // namespace hv::kiosk::media
