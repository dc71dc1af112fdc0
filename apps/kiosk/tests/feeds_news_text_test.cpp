/*
 * Pins down the string functions that cut a news item out of raw feed XML: entity decoding,
 * finding an element or a media tag, stripping markup and bylines, reading dates and shortening
 * summaries. Most tests walk a table of input and expected output with EXPECT, so one bad row is
 * reported and the later rows still run. The steps build on each other: an element's text is
 * CDATA-opened, decoded twice and trimmed, so a change to entity decoding also shows up in the
 * tests for elements and media addresses. Limits are probed from both sides, one character inside
 * and one past, and they count characters, not UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hv/kiosk/feeds/news_text.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::feeds {
namespace {

// `n` counts copies, so with a single Korean letter as `s` it is a number of characters, while the
// result is three times as many bytes.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The ";" must come within twelve characters after the "&". In "&#0000000065;" the "#" and ten
// digits make eleven, so the ";" is the twelfth and the reference decodes; one more zero leaves
// the text as it was. A reference that fails to parse loses nothing: only its "&" is copied and
// the scan goes on right behind it, which is how "&&lt;" still yields "&<". 4294967296 is 2^32,
// which would wrap to 0 in a 32-bit accumulator and must be refused instead.
TEST(NewsText, EntitiesDecodeOnePassLeftToRight) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"&copy; 2025", " 2025"},  // a name of letters not in the table is removed
        {"&#169;", "©"},
        {"&#xA9;", "©"},
        {"&#XA9;", "©"},
        {"&#+169;", "©"},
        {"&foo bar;", "&foo bar;"},  // not a name: the "&" stays
        {"AT&T", "AT&T"},
        {"AT&T;", "AT"},  // a name after all: removed
        {"&;", "&;"},
        {"&", "&"},
        {"a & b", "a & b"},
        {"&amp;quot;", "&quot;"},  // one pass only
        {"&Amp;", ""},             // names compare case-sensitively
        {"&#;", "&#;"},
        {"&#x;", "&#x;"},
        {"&#+;", "&#+;"},
        {"&#x+A9;", "&#x+A9;"},
        {"&#12a;", "&#12a;"},
        {"&#xD800;", "&#xD800;"},
        {"&#xDFFF;", "&#xDFFF;"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#x110000;", "&#x110000;"},
        {"&#4294967296;", "&#4294967296;"},
        {"&#65;&#66;", "AB"},
        {"&abcdefghijk;", ""},                 // eleven characters: still a name
        {"&abcdefghijkl;", "&abcdefghijkl;"},  // twelve: no ";" in reach
        {"&#0000000065;", "A"},                // ";" as the twelfth character
        {"&#00000000065;", "&#00000000065;"},  // the thirteenth
        {"&가나;", "&가나;"},                  // not letters of ASCII
        {"&&lt;", "&<"},
        {"&lt;p&gt;", "<p>"},
        {"x&nbsp;y", "x y"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

// An unknown name is removed, so an entry missing from the table would show as "[]". The brackets
// also prove that nothing beside the reference is eaten.
TEST(NewsText, TheSeventeenNames) {
    struct Case {
        const char* name;
        const char* text;
    } table[] = {
        {"lt", "<"},          {"gt", ">"},          {"amp", "&"},        {"quot", "\""},      {"apos", "'"},
        {"nbsp", " "},        {"sim", "\u223c"},    {"deg", "\u00b0"},   {"ndash", "\u2013"}, {"mdash", "\u2014"},
        {"lsquo", "\u2018"},  {"rsquo", "\u2019"},  {"ldquo", "\u201c"}, {"rdquo", "\u201d"}, {"times", "\u00d7"},
        {"middot", "\u00b7"}, {"hellip", "\u2026"},
    };
    for (const auto& row : table)
        EXPECT_EQ(decode_entities(std::string("[&") + row.name + ";]"), std::string("[") + row.text + "]") << row.name;
}

TEST(NewsText, DecodeTextOpensCdataThenDecodesTwice) {
    // The section opens to "A &amp;amp; B", the first pass makes "A &amp; B" and the second "A &
    // B".
    EXPECT_EQ(decode_text("<![CDATA[A &amp;amp; B]]>"), "A & B");
    EXPECT_EQ(decode_text("&amp;quot;인용&amp;quot;"), "\"인용\"");
    EXPECT_EQ(decode_text("a <![CDATA[<b>]]> c <![CDATA[d]]>"), "a <b> c d");
    EXPECT_EQ(decode_text("앞<![CDATA[ 끝까지"), "앞 끝까지");  // an unclosed section runs to the end
    // A "]]>" with no opening before it is ordinary text. The first pass turns "&#38;" into "&",
    // which completes "&#169;" for the second.
    EXPECT_EQ(decode_text("]]> &#38;#169;"), "]]> ©");
}

// The first opening tag that fits decides: the text runs to the next closing tag, even across
// another opening one, and without a closing tag the result is empty. A missing element and an
// empty one both give "", so callers cannot tell them apart. Trimming has to follow decoding, or
// the white space written as "&#x3000;" would survive. In the last row the lone \xff and the
// cut-off \xe2\x82 become one U+FFFD each.
TEST(NewsText, TagTextFindsTheNamedElementOnly) {
    struct Case {
        const char* what;
        std::string item;
        std::string name;
        std::string out;
    } cases[] = {
        {"plain", "<item><title>제목</title>", "title", "제목"},
        {"a longer name is not it", "<item><titles>x</titles><title>제목</title>", "title", "제목"},
        {"attributes", "<title type=\"text\">  제목 \n</title>", "title", "제목"},
        {"white space after the name", "<title\n>제목</title>", "title", "제목"},
        {"an empty-element tag never matches", "<title/><title>다음</title>", "title", "다음"},
        {"only an empty-element tag", "<title/>", "title", ""},
        {"case-sensitive", "<Title>x</Title>", "title", ""},
        {"unclosed", "<title>x", "title", ""},
        {"no later try once one matched", "<title>x<title>y</title>", "title", "x<title>y"},
        {"cdata", "<title><![CDATA[A &amp;amp; B]]></title>", "title", "A & B"},
        {"trimmed after decoding", "<title>&#x3000;제목&nbsp;</title>", "title", "제목"},
        {"at the very end", "<title", "title", ""},
        {"missing", "<item></item>", "title", ""},
        {"ill-formed bytes", "<title>a\xff\xe2\x82z</title>", "title", "a\uFFFD\uFFFDz"},
    };
    for (const auto& c : cases) EXPECT_EQ(tag_text(c.item, c.name), c.out) << c.what;
}

// A tag counts as white space, not as nothing, so "a<br>b" keeps its words apart. It runs from "<"
// to the first ">": in "<<x>>y" that removes "<<x>" and leaves ">y". A "<" that is never closed
// drops the rest of the text.
TEST(NewsText, CleanTextDropsMarkupAndFoldsWhiteSpace) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"<p>안녕</p>  하세요", "안녕 하세요"},
        {"a<br>b", "a b"},
        {"  \t x \n ", "x"},
        {"a\u3000\u00a0\u2003b", "a b"},
        {"앞 <b>굵게</b> 뒤 <i", "앞 굵게 뒤"},
        {"a<", "a"},
        {"<<x>>y", ">y"},
        {"", ""},
        {"<p></p>", ""},
        {"a\u200bb", "a\u200bb"},  // a zero-width space is no white space
    };
    for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.in;
}

TEST(NewsText, MediaUrlTakesTheFirstTagsDoubleQuotedUrl) {
    const std::string item =
        R"(<item><title>t</title><media:content medium="image" url="https://ex.test/a.jpg?w=1&amp;h=2"/>)";
    auto m = media_url(item, "<media:content");
    ASSERT_TRUE(m);
    // `at` is the tag's offset from the start of the text searched.
    EXPECT_EQ(m->at, item.find("<media:content"));
    EXPECT_EQ(m->url, "https://ex.test/a.jpg?w=1&h=2");

    // These give no address: single quotes, a first tag without url even though the second has
    // one, an unclosed quote, a tag without its ">", another attribute, and no tag at all.
    EXPECT_FALSE(media_url(R"(<enclosure url='https://ex.test/a.jpg'/>)", "<enclosure"));
    EXPECT_FALSE(media_url(R"(<enclosure type="image/jpeg"/><enclosure url="https://x"/>)", "<enclosure"));
    EXPECT_FALSE(media_url(R"(<enclosure url="https://x)", "<enclosure"));
    EXPECT_FALSE(media_url(R"(<enclosure url="https://x" )", "<enclosure"));
    EXPECT_FALSE(media_url(R"(<enclosure href="https://x"/>)", "<enclosure"));
    EXPECT_FALSE(media_url("<item/>", "<enclosure"));
    // The value is entity-decoded but not trimmed.
    EXPECT_EQ(media_url(R"(<enclosure url=" https://x "/>)", "<enclosure")->url, " https://x ");
    // A plain search: the tag's name need not end where the given text does.
    EXPECT_EQ(media_url(R"(<enclosures url="https://x"/>)", "<enclosure")->url, "https://x");
}

// Results are milliseconds since 1970 in UTC; nullopt means refused, as for a zone that is not
// known, rather than guessed as UTC. The weekday is optional and not compared with the date: "Wed,
// 31 Feb 2025" passes, and since February has 28 days that year, day 31 rolls over to 3 March, a
// Monday. Offsets are subtracted: 15:05 at -0855 is 24:00 UTC, the same instant as 23:59:60 Z on
// that day. Month names ignore case, zone names do not. Years run from 1970 to 9999.
TEST(NewsText, PubDates) {
    struct Case {
        std::string in;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"Tue, 10 Jun 2025 14:05:00 +0900", 1749531900000},
        {"Wed, 31 Feb 2025 10:00:00 GMT", 1740996000000},  // 3 March, 10:00 UTC
        {"Tue, 10 Jun 2025 14:05 KST", 1749531900000},
        {"10 Jun 2025 14:05:00 EST", std::nullopt},
        {"2025-06-10T14:05:00+09:00", std::nullopt},
        {"10 JUNE 2025 14:05:00", 1749564300000},  // no zone: UTC
        {"10 june 2025 14:05:00 Z", 1749564300000},
        {"10 Jun 2025 14:05:00 UT", 1749564300000},
        {"10 Jun 2025 14:05:00 UTC", 1749564300000},
        {"10 Jun 2025 14:05:00 utc", std::nullopt},
        {"10 Jun 2025 14:05:00 A", std::nullopt},
        {"10 Jun 2025 15:05:00 -0855", 1749600000000},
        {"10 Jun 2025 14:05:00 +09:00", std::nullopt},
        {"10 Jun 2025 14:05:00 +0000 (UTC) more", 1749564300000},
        {"10 Jun 2025 23:59:60 Z", 1749600000000},  // a leap second counts on
        {"10 Jun 2025 14:05:61 Z", std::nullopt},
        {"10 Jun 2025 24:00 Z", std::nullopt},
        {"10 Jun 2025 14:60 Z", std::nullopt},
        {"10 Jun 2025 14:-5 Z", std::nullopt},
        {"10 Jun 2025 14 Z", std::nullopt},
        {"10 Jun 2025 14:05:00:00 Z", std::nullopt},
        {"10 Jun 2025 14::00 Z", std::nullopt},
        {"0 Jun 2025 14:05 Z", std::nullopt},
        {"32 Jun 2025 14:05 Z", std::nullopt},
        {"10 Jun 1969 14:05 Z", std::nullopt},
        {"31 Dec 9999 23:59:59 Z", 253402300799000},
        {"10 Jun 10000 14:05 Z", std::nullopt},
        {"29 Feb 2024 15:31 +0000", 1709220660000},
        {"10 Ju 2025 14:05 Z", std::nullopt},
        {"10 Jun 2025", std::nullopt},
        {"", std::nullopt},
        {"Tue,\u300010\u00a0Jun 2025 14:05:00 +0900", 1749531900000},  // Unicode white space splits
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pub_date(c.in), c.ms) << c.in;
}

// A byline goes only if the text opens with a parenthesis holding "=", and a reporter's title
// stands before the next "=" after it. Everything up to that "=" is dropped with the white space
// behind it; a later "=" belongs to the sentence. Text that misses any condition comes back
// unchanged.
TEST(NewsText, Bylines) {
    // Counted after ")": a space, 25 letters, a space and the two-letter title make 29 characters,
    // but 83 bytes, so a limit measured in bytes would fail the row that must match.
    const std::string near = ") " + repeat("가", 25) + " 기자";  // the "=" is the 30th character after ")"
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"(서울=연합뉴스) 아무개 기자 = 정부는 오늘", "정부는 오늘"},
        {"(서울=연합뉴스) 오늘은 맑다", "(서울=연합뉴스) 오늘은 맑다"},
        {"(워싱턴=연합뉴스) 김철수 특파원 = 미국은", "미국은"},
        {"(파리=뉴스1) 홍길동 통신원=\u3000말했다", "말했다"},
        {"(서울) 아무개 기자 = 정부는", "(서울) 아무개 기자 = 정부는"},
        {"(서울=연합뉴스) 아무개 = 정부는", "(서울=연합뉴스) 아무개 = 정부는"},
        {"정부는 (서울=연합뉴스) 아무개 기자 = 오늘", "정부는 (서울=연합뉴스) 아무개 기자 = 오늘"},
        {"(서울=연합뉴스 아무개 기자 = 정부는", "(서울=연합뉴스 아무개 기자 = 정부는"},
        {"(서울=연합뉴스) 아무개 기자 =", ""},
        {"(서울=연합뉴스) 아무개 기자 = 정부는 = 오늘", "정부는 = 오늘"},
        {"(=" + near + "= 본문", "본문"},
        {"(=" + near + " = 본문", "(=" + near + " = 본문"},  // the 31st: too far
    };
    for (const auto& c : cases) EXPECT_EQ(strip_byline(c.in), c.out) << c.in;
}

// Up to 600 characters pass untouched; longer text is cut at 600 and the "…" comes on top. The cut
// moves back to the right-most ".", "?" or "!" followed by white space, provided at least 361
// characters precede it, so that an early sentence end does not shrink the summary too far. With
// 360 before the mark the plain cut stays: 360 + 2 + 238 = 600. The white space after a mark may
// itself be the 601st character.
TEST(NewsText, SummariesCountCharacters) {
    const std::string ga = "가";
    struct Case {
        // Names the row in a failure message, as the inputs are hundreds of characters long.
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"600 characters", repeat(ga, 600), repeat(ga, 600)},
        {"400 before the mark", repeat(ga, 400) + ". " + repeat("나", 199), repeat(ga, 400) + ".…"},
        {"361 before the mark", repeat(ga, 361) + ". " + repeat("나", 238), repeat(ga, 361) + ".…"},
        {"360 before the mark", repeat(ga, 360) + ". " + repeat("나", 239),
         repeat(ga, 360) + ". " + repeat("나", 238) + "…"},
        {"no mark", repeat(ga, 601), repeat(ga, 600) + "…"},
        {"trailing white space dropped", repeat(ga, 598) + " \u3000" + "나", repeat(ga, 598) + "…"},
        {"the right-most mark wins", repeat(ga, 370) + "? " + repeat("나", 10) + "! " + repeat("다", 300),
         repeat(ga, 370) + "? " + repeat("나", 10) + "!…"},
        {"a mark whose space is past 600", repeat(ga, 599) + ". 다", repeat(ga, 599) + ".…"},
        {"a mark without a space is none", repeat(ga, 450) + "." + repeat("나", 200),
         repeat(ga, 450) + "." + repeat("나", 149) + "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_summary(c.in), c.out) << c.what;
    }
}

}  // namespace
}  // namespace hv::kiosk::feeds
