// Copying and verifying a staged launcher release of 256 MiB in a few hundred files into the
// agent's store, beside `cp -r` and `openssl dgst -sha256` over the same files in the same
// run. The copy hashes each byte once, as it writes it, and flushes every file to disk (cp
// does not); it may take at most one and a half times their time. Its peak memory may grow at
// most 8 MiB above where it started, as every file streams through a fixed buffer. The
// program says whether both held and fails when one did not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hv/agent/copy.hpp"
#include "hv/bench/side_by_side.hpp"
#include "hv/crypto.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hv::release;

constexpr std::size_t total_bytes = 256u << 20;
constexpr double allowed_ratio = 1.5;
constexpr double allowed_growth_mib = 8.0;

struct Fixture {
    fs::path root;
    fs::path data;                          // the launcher's data folder; releases/ below it is the staging folder
    fs::path agent;                         // the agent folder the copy fills
    fs::path staged;                        // the staged release's files/
    fs::path plain;                         // where cp -r puts its copy
    std::vector<std::string> copied_files;  // the files below `plain`, for openssl
    hv::crypto::Ed25519KeyPair key = hv::crypto::ed25519_generate();
    ReleaseKey public_key{};
    hv::proto::ReleaseVersion version = *hv::proto::release_version_new("bench-1");

    Fixture() {
        std::copy(key.public_key.begin(), key.public_key.end(), public_key.begin());
        std::string pattern = (fs::temp_directory_path() / "hv-copy-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        data = root / "data";
        agent = root / "agent";
        plain = root / "plain";
        fs::create_directories(agent);
        // 321 files: many small and middling ones, a few large, 256 MiB in all.
        const auto sizes = hv::bench::tree_sizes(total_bytes, {{200, 16u << 10}, {100, 1u << 20}}, 20, 4096);
        const fs::path source = root / "source";
        hv::bench::write_random_tree(source, sizes, "hv-launcher.exe", 8, 11);
        auto manifest = pack_release(data / "releases", "launcher", source, version, 0, key);
        if (!manifest) throw std::runtime_error(manifest.error().text());
        staged = join_path(data / "releases", "launcher", version.str()) / "files";
        for (const auto& f : manifest->files) copied_files.push_back(join_relative(plain, f.path).string());
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    hv::Status copy() const {
        return hv::agent::copy_release_from_staging(hv::agent::launcher_component, data, agent, public_key, version);
    }
    void clear_store() const {
        std::error_code ec;
        fs::remove_all(agent / "releases", ec);
        fs::remove_all(plain, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_CopyReleaseFromStaging(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.clear_store();
        state.ResumeTiming();
        if (auto copied = f.copy(); !copied) state.SkipWithError(copied.error().text().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_CpAndOpensslDgst(benchmark::State& state) {
    auto& f = fixture();
    hv::bench::time_cp_and_dgst(state, f.staged, f.plain, hv::bench::openssl_dgst(f.copied_files), total_bytes,
                                [&f] { f.clear_store(); });
}

// Both by the wall clock: cp's and openssl's time is spent in child processes.
BENCHMARK(BM_CopyReleaseFromStaging)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CpAndOpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A line of /proc/self/status in KiB.
double status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size()));
    return -1;
}

// Peak resident memory of one copy above what was resident before it, in MiB: the peak mark
// is reset first (clear_refs 5), so the fixture's own writing does not count.
double copy_growth_mib() {
    auto& f = fixture();
    f.clear_store();
    const double before = status_kib("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    if (auto copied = f.copy(); !copied) {
        std::printf("copy failed: %s\n", copied.error().text().c_str());
        return -1;
    }
    return (status_kib("VmHWM:") - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();  // written before any clock runs
    const double growth = copy_growth_mib();
    hv::bench::Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    const bool memory_ok = growth >= 0 && growth < allowed_growth_mib;
    std::printf("copy peak memory +%.2f MiB (allowed %.0f): %s\n", growth, allowed_growth_mib,
                hv::bench::verdict(memory_ok));
    hv::bench::compare(keeper,
                       {{"BM_CopyReleaseFromStaging", "BM_CpAndOpensslDgst", "copy_release_from_staging",
                         "cp -r + openssl dgst -sha256"}},
                       allowed_ratio);
    benchmark::Shutdown();
    return hv::bench::exit_code();
}
