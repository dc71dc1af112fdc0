// Scanning and cleaning a 4 MiB news feed whose five good items come last, beside
// `xmllint --stream --noout` reading the same bytes in the same run. The scan looks at every
// item on its way (each bad one for its title and link) and cleans the five good ones whole; it
// may take at most the time xmllint takes only to read the feed as XML. The program says whether
// that held and fails when it did not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hv/bench/side_by_side.hpp"
#include "hv/kiosk/feeds/news.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t feed_bytes = 4u << 20;
constexpr double allowed_ratio = 1.0;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A description as the agencies write them: a byline, escaped markup, entities, Hangul.
std::string description(int n) {
    return "<description><![CDATA[(서울=연합뉴스) 아무개 기자 = &lt;p&gt;" +
           repeat("정부는 오늘 반도체 수출이 " + std::to_string(n) + "개월째 늘었다고 밝혔다. ", 24) +
           "&lt;/p&gt;]]> &amp;quot;끝&amp;quot; &#8230;</description>\n";
}

std::string item(const std::string& title, const std::string& link, int n) {
    return "<item>\n<title><![CDATA[" + title + "]]></title>\n<link>" + link + "</link>\n" + description(n) +
           "<pubDate>Tue, 10 Jun 2025 14:05:00 +0900</pubDate>\n"
           "<media:content url=\"https://img.example.test/" +
           std::to_string(n) + ".jpg?w=640&amp;h=360\" medium=\"image\"/>\n</item>\n";
}

// Well-formed XML throughout: xmllint stops at the first fault, and must read every byte.
std::string feed() {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\"><channel>\n"
        "<title>연합뉴스</title><link>https://www.example.test/</link>\n";
    const std::string tail = "</channel></rss>\n";
    std::string good;
    for (int i = 0; i < 5; ++i)
        good += item("[속보] 반도체 수출 " + std::to_string(i) + "개월째 증가 &amp; 무역수지 흑자",
                     "https://www.example.test/view/" + std::to_string(i), i);
    // Bad items until the feed is full: half without a title, half with a relative link.
    for (int n = 0; body.size() + good.size() + tail.size() < feed_bytes; ++n)
        body += n % 2 ? item("", "https://www.example.test/view/x" + std::to_string(n), n)
                      : item("상대 주소의 기사 " + std::to_string(n), "/view/" + std::to_string(n), n);
    return body + good + tail;
}

struct Fixture {
    fs::path root;
    fs::path file;
    std::string body = feed();

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "hv-feeds-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        file = root / "feed.xml";
        std::ofstream(file, std::ios::binary) << body;
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_FeedItems(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto items = hv::kiosk::feeds::feed_items(f.body, "연합뉴스");
        if (items.size() != 5) state.SkipWithError("the five good items were not found");
        benchmark::DoNotOptimize(items);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.body.size()));
}

void BM_XmllintStream(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state)
        if (!hv::bench::run_tool({"xmllint", "--stream", "--noout", f.file.string()})) {
            state.SkipWithError("xmllint failed");
            break;
        }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.body.size()));
}

// Both by the wall clock: xmllint's time is spent in a child process.
BENCHMARK(BM_FeedItems)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_XmllintStream)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return hv::bench::side_by_side_main(
        argc, argv, [] { fixture(); },
        {{"BM_FeedItems", "BM_XmllintStream", "feed_items over 4 MiB", "xmllint --stream --noout"}}, allowed_ratio);
}
