#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/kiosk/feeds/news.hpp"
#include "hv/kiosk/shown_images.hpp"

namespace hv::kiosk {
namespace {

std::vector<std::string> numbered(std::size_t n, std::string_view prefix = "https://img.test/") {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < n; ++i) urls.push_back(std::string(prefix) + std::to_string(i));
    return urls;
}

TEST(ShownImages, OnlyWebAddressesExactlyAsGiven) {
    ShownImages shown;
    const std::vector<std::string> urls = {
        "https://img.test/a.jpg", "http://img.test/b.jpg",   "HTTPS://img.test/c.jpg", "ftp://img.test/d.jpg",
        "//img.test/e.jpg",       " https://img.test/f.jpg", "https://img.test/a.jpg", ""};
    shown.record_handed_out(urls);
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown.contains("https://img.test/a.jpg"));
    EXPECT_TRUE(shown.contains("http://img.test/b.jpg"));
    EXPECT_FALSE(shown.contains("HTTPS://img.test/c.jpg"));
    EXPECT_FALSE(shown.contains("https://img.test/A.jpg"));
    EXPECT_FALSE(shown.contains("https://img.test/a.jpg "));
}

TEST(ShownImages, MoreThanTheLimitStartsOverAtTheNextInsertion) {
    ShownImages shown;
    shown.record_handed_out(numbered(ShownImages::limit));
    shown.record_handed_out(std::vector<std::string>{"https://img.test/next"});
    // 4000 held: kept, and one more makes 4001.
    EXPECT_EQ(shown.size(), ShownImages::limit + 1);
    EXPECT_TRUE(shown.contains("https://img.test/0"));
    // An insertion may leave more than the limit; the one after it empties the record first.
    shown.record_handed_out(std::vector<std::string>{"https://img.test/last"});
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown.contains("https://img.test/last"));
    EXPECT_FALSE(shown.contains("https://img.test/next"));
    EXPECT_FALSE(shown.contains("https://img.test/0"));
}

TEST(ShownImages, EmptyingHappensOncePerInsertion) {
    ShownImages shown;
    shown.record_handed_out(numbered(ShownImages::limit + 1));
    shown.record_handed_out(numbered(ShownImages::limit + 10, "http://other.test/"));
    EXPECT_EQ(shown.size(), ShownImages::limit + 10);
    EXPECT_FALSE(shown.contains("https://img.test/0"));
}

TEST(ShownImages, NewsPicturesJoinTheSameRecord) {
    ShownImages shown;
    auto item = [](std::optional<std::string> image) {
        return feeds::NewsItem{.title = "t",
                               .source = "SBS",
                               .link = "https://example.test/",
                               .published_ms = std::nullopt,
                               .summary = "",
                               .image = std::move(image)};
    };
    const std::vector<feeds::NewsItem> items = {item("https://img.test/1.jpg"), item(std::nullopt),
                                                item("img.test/2.jpg"), item("http://img.test/3.jpg")};
    feeds::record_handed_out_news(shown, items);
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown.contains("https://img.test/1.jpg"));
    EXPECT_TRUE(shown.contains("http://img.test/3.jpg"));
}

}  // namespace
}  // namespace hv::kiosk
