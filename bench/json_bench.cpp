// Reading and writing a 4 KiB report-like frame: our core against nlohmann-json.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hv/json/codec.hpp"

namespace bench {

// Times parsing, decoding and writing one JSON frame with hv::json beside nlohmann's parse and
// dump. The HV_ macros tie the record types to their JSON members; make_frame fills a Report,
// wraps it in Frame and Up, and encodes it once into a static string that the benchmarks read. The
// writing benchmarks decode or parse that string before their loop, so writing alone is timed.
// BENCHMARK_MAIN reports the times without holding them to a limit.
struct Metrics {
    float cpu = 0, mem = 0, disk = 0;
    std::uint64_t uptime_s = 0;
};
HV_RECORD(Metrics, "HostMetrics", HV_FIELD(cpu), HV_FIELD(mem), HV_FIELD(disk), HV_FIELD(uptime_s));

struct Step {
    std::string name;
    std::int64_t at = 0;
    std::optional<std::string> error;
};
HV_RECORD(Step, "Step", HV_FIELD(name), HV_FIELD(at), HV_FIELD(error));

struct File {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
};
HV_RECORD(File, "File", HV_FIELD(path), HV_FIELD(size), HV_FIELD(sha256));

// make_frame fills this by position, so reordering the members changes what its initialiser means.
struct Report {
    std::string launcher_version;
    std::string hostname;
    std::string os;
    Metrics metrics;
    std::string app_state;
    std::uint32_t restarts_24h = 0;
    std::optional<std::string> release;
    std::vector<Step> steps;
    std::vector<File> files;
    bool trial = false;
};
HV_RECORD(Report, "LauncherReport", HV_FIELD(launcher_version), HV_FIELD(hostname), HV_FIELD(os), HV_FIELD(metrics),
          HV_FIELD(app_state), HV_FIELD(restarts_24h), HV_FIELD(release), HV_FIELD(steps), HV_FIELD(files),
          HV_FIELD(trial));

struct Frame {
    Report report;
};
HV_VARIANT_RECORD(Frame, "DeviceUp::Report", HV_FIELD(report));
// Inheriting the variant's constructors lets make_frame write Up(Frame{r}), and a distinct type
// rather than an alias gives HV_TAGGED a name of its own to describe.
struct Up : std::variant<Frame, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(Up, "DeviceUp", "kind", hv::json::member_alt<Frame>("report"), hv::json::unknown_alt());

std::string make_frame() {
    Report r{
        "0.1.0", "kiosk-101동", "Windows 11 Pro 23H2", {12.5f, 61.25f, 40.0f, 86400}, "running", 1, "2026.11.09-1", {},
        {},      false};
    // The values of at need 64 bits, as 1766300000000 is past the 32-bit range. error stays empty
    // in all 12 steps.
    for (int i = 0; i < 12; ++i) r.steps.push_back({"단계-" + std::to_string(i), 1766300000000 + i, std::nullopt});
    // These 24 entries, each with a 64-character hash, make up most of the frame's bytes.
    for (int i = 0; i < 24; ++i)
        r.files.push_back(
            {"app/assets/file-" + std::to_string(i) + ".js", 1000u * static_cast<unsigned>(i), std::string(64, 'a')});
    return hv::json::encode(Up(Frame{r}));
}

const std::string& frame() {
    static const std::string f = make_frame();
    return f;
}

// Ends at the generic tree, as nlohmann's parse does; BM_OurDecode ends at typed records.
void BM_OurParse(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(hv::json::parse(frame()));
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * frame().size()));
}
void BM_OurDecode(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(hv::json::decode<Up>(frame()));
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * frame().size()));
}
void BM_OurWrite(benchmark::State& s) {
    auto up = *hv::json::decode<Up>(frame());
    for (auto _ : s) benchmark::DoNotOptimize(hv::json::encode(up));
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * frame().size()));
}
// The indented form, as `hvk --json` prints records.
void BM_OurWritePretty(benchmark::State& s) {
    auto up = *hv::json::decode<Up>(frame());
    std::size_t bytes = 0;
    for (auto _ : s) {
        hv::json::Writer w(true);
        hv::json::write(w, up);
        // Counted from the text written, since the indented form is longer than frame() and that
        // size would understate the rate.
        bytes += w.text().size();
        benchmark::DoNotOptimize(w.text());
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
void BM_NlohmannParse(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(nlohmann::json::parse(frame()));
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * frame().size()));
}
void BM_NlohmannDump(benchmark::State& s) {
    auto j = nlohmann::json::parse(frame());
    for (auto _ : s) benchmark::DoNotOptimize(j.dump());
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * frame().size()));
}
void BM_NlohmannDumpPretty(benchmark::State& s) {
    auto j = nlohmann::json::parse(frame());
    std::size_t bytes = 0;
    for (auto _ : s) {
        // Indents by two spaces per level; the rate is again taken from this text's own length.
        std::string text = j.dump(2);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_OurParse);
BENCHMARK(BM_OurDecode);
BENCHMARK(BM_OurWrite);
BENCHMARK(BM_OurWritePretty);
BENCHMARK(BM_NlohmannDumpPretty);
BENCHMARK(BM_NlohmannParse);
BENCHMARK(BM_NlohmannDump);

}  // namespace bench

BENCHMARK_MAIN();
