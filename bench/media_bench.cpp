// The kiosk's answer to an operator's media status command, from the launcher's request line to
// the answer line, for a 5,000-track, 50-style catalog, beside nlohmann-json dumping the same
// MediaStatus.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "hv/bench/goals.hpp"
#include "hv/bench/side_by_side.hpp"
#include "hv/kiosk/media/state.hpp"
#include "hv/proto/app_pipe.hpp"

namespace {

namespace media = hv::kiosk::media;

// The upper limit for our time divided by the nlohmann-json time, with the limit itself allowed:
// 30 us against 20 us gives 1.5 and still passes.
constexpr double allowed_ratio = 1.5;
// The id is carried through to the answer, and the kind must stay media, because the benchmark
// takes that alternative out of the parsed message without testing for it.
constexpr std::string_view request = R"({"kind":"media","id":41,"media":{"do":"status"}})";

// Built once on first use. t % 50 gives each style 100 tracks, and s % 20 spreads the 50 styles
// over the 20 videos, so every video id a style names exists.
const media::LoadedMedia& catalog() {
    static const media::LoadedMedia m = [] {
        media::LoadedMedia l;
        l.dir = "C:/ProgramData/Halvora/Kiosk/media";
        for (int s = 0; s < 50; ++s)
            l.music.styles.push_back(media::Style{"style-" + std::to_string(s),
                                                  "스타일 " + std::to_string(s) + " 잔잔한",
                                                  "설명",
                                                  {"video-" + std::to_string(s % 20)}});
        for (int t = 0; t < 5000; ++t)
            l.music.tracks.push_back(media::Track{"track-" + std::to_string(t) + "-비오는날",
                                                  "style-" + std::to_string(t % 50),
                                                  {l.dir / "music" / ("t" + std::to_string(t) + ".mp3")},
                                                  {},
                                                  {}});
        for (int v = 0; v < 20; ++v)
            l.video.videos.push_back(media::Video{"video-" + std::to_string(v),
                                                  "바다 " + std::to_string(v),
                                                  "calm",
                                                  {l.dir / "video" / ("v" + std::to_string(v) + ".webm")}});
        return l;
    }();
    return m;
}

// The static flag makes the report happen once, however often this is called. What is reported
// fits the catalog: track 53 belongs to style 53 % 50 = 3, and style 3 lists video-3.
media::MediaState& state() {
    static media::MediaState s;
    static const bool reported =
        s.report(media::MediaNow{media::MusicPlaying{"style-3", "track-53-비오는날", 2, true}, "video-3"});
    (void)reported;
    return s;
}

// Copies the status member by member into a JSON value. Music or video that is not there becomes
// an explicit null instead of a missing member.
nlohmann::json as_nlohmann(const hv::proto::MediaStatus& s) {
    nlohmann::json j;
    j["music"] = s.music ? nlohmann::json{{"style", s.music->style},
                                          {"style_name", s.music->style_name},
                                          {"track", s.music->track},
                                          {"number", s.music->number},
                                          {"playing", s.music->playing}}
                         : nlohmann::json(nullptr);
    j["video"] = s.video ? nlohmann::json{{"id", s.video->id}, {"name", s.video->name}} : nlohmann::json(nullptr);
    // Set to an array first, so that an empty list is written as [] and not as null.
    j["styles"] = nlohmann::json::array();
    for (const auto& e : s.styles) j["styles"].push_back({{"id", e.id}, {"name", e.name}, {"tracks", e.tracks}});
    j["videos"] = nlohmann::json::array();
    for (const auto& v : s.videos) j["videos"].push_back({{"id", v.id}, {"name", v.name}});
    return j;
}

// Every pass covers the whole path: reading the request text, running the command against the
// catalog and state, and encoding the numbered answer.
void BM_StatusAnswerLine(benchmark::State& s) {
    media::MediaCommands commands{catalog(), state(), nullptr, nullptr};
    std::size_t bytes = 0;
    for (auto _ : s) {
        auto down = hv::proto::read_app_down_text(request);
        const auto& m = std::get<hv::proto::AppDownMedia>(*down);
        // As the link answers: the handler's bounded reply, numbered by the link.
        std::string line = hv::proto::encode_app_up(hv::proto::AppUpAnswer{m.id, commands.bounded_run(m.media)});
        bytes += line.size();
        benchmark::DoNotOptimize(line);
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_NlohmannDumpStatus(benchmark::State& s) {
    // Built before the loop, so only the dump is timed. Our side also parses the request and
    // gathers the status within its time.
    const nlohmann::json j = as_nlohmann(media::media_status(catalog(), state().now()));
    std::size_t bytes = 0;
    for (auto _ : s) {
        std::string text = j.dump();
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_StatusAnswerLine)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_NlohmannDumpStatus)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Called for their effect: both statics are built here, before any clock runs, and not inside
    // the first timed pass.
    catalog();
    state();
    hv::bench::Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    // The library adds the minimum time and the clock to a benchmark's name, so changing MinTime
    // or UseRealTime at the registrations means changing these strings too. Otherwise the lookup
    // finds nothing.
    const auto ours = keeper.times.find("BM_StatusAnswerLine/min_time:2.000/real_time");
    const auto theirs = keeper.times.find("BM_NlohmannDumpStatus/min_time:2.000/real_time");
    // Either result is absent when a filter on the command line leaves its benchmark out, and then
    // there is no ratio to judge.
    if (ours == keeper.times.end() || theirs == keeper.times.end()) {
        std::printf("comparison not run\n");
    } else {
        const double ratio = ours->second / theirs->second;
        const bool ok = ratio <= allowed_ratio;
        std::printf("media status answer line %.1f us, nlohmann-json dump %.1f us, ratio %.3f (goal %.2f): %s\n",
                    ours->second, theirs->second, ratio, allowed_ratio, hv::bench::verdict(ok));
    }
    benchmark::Shutdown();
    return hv::bench::exit_code();
}
