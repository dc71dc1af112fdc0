/*
 * Checks how a feed's text becomes news items, with no network. Small RSS texts are put together
 * by item() and rss() and given to feed_items, which picks the usable items, cleans their texts
 * and labels them with the source. The results are compared field by field or as the JSON of
 * write_news_items. interleave_feeds then merges the lists of several feeds, taking turns and
 * stopping at a limit. Bad input gives fewer items or none, not an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/kiosk/feeds/news.hpp"

namespace hv::kiosk::feeds {
namespace {

std::string rss(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>채널</title>"
           "<link>https://example.test/</link>" +
           items + "</channel></rss>";
}

// The texts go in unescaped, so a case can pass CDATA, entities or broken bytes. The extra
// elements follow the link.
std::string item(const std::string& title, const std::string& link, const std::string& more = "") {
    return "<item>\n<title>" + title + "</title>\n<link>" + link + "</link>\n" + more + "</item>\n";
}

std::vector<std::string> titles(const std::vector<NewsItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.title);
    return out;
}

TEST(NewsItems, TheCdataItemAsThePageReadsIt) {
    // The title is decoded twice: the CDATA holds "&amp;amp;", which becomes "&amp;" and then "&".
    // The description loses its byline up to the equals sign. The time 14:05 at +0900 is 05:05
    // UTC, which gives 1749531900000 milliseconds.
    const std::string body =
        rss(item("<![CDATA[A &amp;amp; B]]>", "https://example.test/1",
                 "<description><![CDATA[(서울=연합뉴스) 아무개 기자 = 정부는 오늘]]></description>\n"
                 "<pubDate>Tue, 10 Jun 2025 14:05:00 +0900</pubDate>\n"));
    const auto items = feed_items(body, "연합뉴스");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(write_news_items(items),
              R"([{"title":"A & B","source":"연합뉴스","link":"https://example.test/1","published_ms":1749531900000,)"
              R"("summary":"정부는 오늘","image":null}])");
}

TEST(NewsItems, AFeedGivesItsFirstFiveGoodItems) {
    std::string items;
    // Twelve good items, of which the feed's own order decides the five that stay.
    for (int i = 1; i <= 12; ++i)
        items += item("기사 " + std::to_string(i), "https://example.test/" + std::to_string(i));
    EXPECT_EQ(titles(feed_items(rss(items), "SBS")),
              (std::vector<std::string>{"기사 1", "기사 2", "기사 3", "기사 4", "기사 5"}));
}

TEST(NewsItems, ItemsWithoutATitleOrAnAbsoluteLinkArePassedOver) {
    const std::string body = rss(item("", "https://example.test/0") +                  //
                                 "<item><link>https://example.test/1</link></item>" +  //
                                 item("상대 주소", "/news/2") +                        //
                                 item("대문자", "HTTPS://example.test/3") +            //
                                 item("빈 주소", "") +                                 //
                                 item("<b> </b>", "https://example.test/5") +          // nothing once cleaned
                                 item("첫째", "http://example.test/6") +               //
                                 item("둘째", "https://example.test/7") +              //
                                 item("셋째", "https://example.test/8") +              //
                                 item("넷째", "https://example.test/9") +              //
                                 item("다섯째", "https://example.test/10") + item("여섯째", "https://example.test/11"));
    const auto items = feed_items(body, "경향신문");
    EXPECT_EQ(titles(items), (std::vector<std::string>{"첫째", "둘째", "셋째", "넷째", "다섯째"}));
    EXPECT_EQ(items[0].link, "http://example.test/6");
    EXPECT_EQ(items[0].source, "경향신문");
}

TEST(NewsItems, PicturesComeFromTheEarliestMediaTag) {
    // The order in the text decides, not the kind of tag: a thumbnail ahead of the full picture
    // wins, and so does an enclosure. Only that first tag is looked at. When its address has no
    // scheme the item has no picture, even if a later tag has a good one, as in the fourth item.
    const std::string body =
        rss(item("썸네일 먼저", "https://example.test/1",
                 "<media:thumbnail url=\"https://img.test/thumb.jpg\"/>"
                 "<media:content url=\"https://img.test/full.jpg\"/>") +
            item("본문 그림", "https://example.test/2",
                 "<enclosure url=\"https://img.test/enc.jpg\" type=\"image/jpeg\"/>"
                 "<media:content url=\"https://img.test/content.jpg?a=1&amp;b=2\"/>") +
            item("주소에 scheme 없음", "https://example.test/3", "<media:content url=\"//img.test/x.jpg\"/>") +
            item("첫 태그가 틀림", "https://example.test/4",
                 "<enclosure url=\"img/x.jpg\"/><media:content url=\"https://img.test/y.jpg\"/>") +
            item("그림 없음", "https://example.test/5"));
    const auto items = feed_items(body, "머니투데이");
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].image, "https://img.test/thumb.jpg");
    EXPECT_EQ(items[1].image, "https://img.test/enc.jpg");
    EXPECT_EQ(items[2].image, std::nullopt);
    EXPECT_EQ(items[3].image, std::nullopt);
    EXPECT_EQ(items[4].image, std::nullopt);
}

TEST(NewsItems, SummariesLoseMarksBylinesAndPictureCredits) {
    // Escaped markup is decoded and its tags removed. Leading marks go before the byline is looked
    // for, and picture credits after it: in the third case the credit only comes to the front once
    // the byline is gone. Repeated marks and credits are removed together, and an empty
    // description stays an empty text.
    struct Case {
        std::string description;
        std::string summary;
    } cases[] = {
        {"&lt;p&gt;▲▲ (서울=연합뉴스) 아무개 기자 = 정부는 &lt;b&gt;오늘&lt;/b&gt;&lt;/p&gt;", "정부는 오늘"},
        {"이미지컷이미지컷 본문입니다", "본문입니다"},
        {"(서울=연합뉴스) 아무개 기자 = 이미지컷 본문", "본문"},
        {"▲ 사진 설명", "사진 설명"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto items = feed_items(
            rss(item("제목", "https://example.test/1", "<description>" + c.description + "</description>")), "SBS");
        // Ends the test before items[0] would be read from an empty list.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].summary, c.summary) << c.description;
    }
}

TEST(NewsItems, TitlesAreCleanedAndIllFormedBytesShown) {
    const auto items =
        feed_items(rss(item(" 속보:\n  <b>반도체</b>&amp;nbsp;수출 \xed\xa0\x80 ", "https://example.test/1")), "SBS");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "속보: 반도체 수출 \uFFFD\uFFFD\uFFFD");
    // Without a pubDate the time is empty, and the item is still kept.
    EXPECT_EQ(items[0].published_ms, std::nullopt);
}

TEST(NewsItems, AFeedThatIsNoRssGivesNothing) {
    // Atom calls its items "entry" and puts the link in an attribute, so nothing here is taken for
    // an RSS item.
    const std::string atom =
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>x</title>"
        "<link href=\"https://example.test/1\"/></entry></feed>";
    EXPECT_TRUE(feed_items(atom, "SBS").empty());
    EXPECT_TRUE(feed_items("<html><body>503 Service Unavailable</body></html>", "SBS").empty());
    EXPECT_TRUE(feed_items("", "SBS").empty());
    // An item never closed ends the scan.
    EXPECT_TRUE(feed_items("<rss><item><title>t</title><link>https://x/</link>", "SBS").empty());
}

TEST(NewsItems, InterleavingTakesOneOfEachFeedInTurn) {
    auto list = [](std::string_view source, int n) {
        std::vector<NewsItem> items;
        for (int i = 1; i <= n; ++i)
            items.push_back(NewsItem{.title = std::string(source) + "-" + std::to_string(i),
                                     .source = std::string(source),
                                     .link = "https://example.test/",
                                     .published_ms = std::nullopt,
                                     .summary = "",
                                     .image = std::nullopt});
        return items;
    };
    // Turns go by position. The empty second list is skipped in each round, and the third drops
    // out after its two items, leaving the first and fourth to alternate: 5 + 0 + 2 + 5 = 12
    // items, with none lost.
    const std::vector<std::vector<NewsItem>> lists = {list("1", 5), list("2", 0), list("3", 2), list("4", 5)};
    EXPECT_EQ(titles(interleave_feeds(lists)), (std::vector<std::string>{"1-1", "3-1", "4-1", "1-2", "3-2", "4-2",
                                                                         "1-3", "4-3", "1-4", "4-4", "1-5", "4-5"}));
    const std::vector<std::vector<NewsItem>> long_lists = {list("1", 7), list("2", 7), list("3", 7), list("4", 7)};
    const auto merged = interleave_feeds(long_lists);
    // Of 28 items the first 20 stay. That is five full rounds of four feeds, so the last one is
    // the fourth feed's fifth item.
    ASSERT_EQ(merged.size(), 20u);
    EXPECT_EQ(merged.back().title, "4-5");
    EXPECT_TRUE(interleave_feeds({}).empty());
}

}  // namespace
}  // namespace hv::kiosk::feeds
