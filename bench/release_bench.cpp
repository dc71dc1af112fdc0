// Verifying a release folder of 256 MiB in a few hundred files, beside `openssl dgst -sha256`
// over the same files in the same run. The check streams each file through SHA-256 in 1 MiB
// reads, so it should take at most 1.25 times what openssl takes; the program says whether
// it did and fails when it did not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hv/bench/side_by_side.hpp"
#include "hv/crypto.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace hv::release;

constexpr std::size_t total_bytes = 256u << 20;
constexpr double allowed_ratio = 1.25;

struct Fixture {
    fs::path root;
    fs::path folder;
    std::vector<std::string> files;  // disk paths, for openssl
    hv::crypto::Ed25519KeyPair key = hv::crypto::ed25519_generate();
    hv::proto::ReleaseVersion version = *hv::proto::release_version_new("bench-1");

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "hv-release-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        // 320 files: many small and middling ones, a few large, 256 MiB in all.
        std::mt19937_64 rng(7);
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 200; ++i) sizes.push_back(16u << 10);  // 3.1 MiB
        for (int i = 0; i < 100; ++i) sizes.push_back(1u << 20);   // 100 MiB
        std::size_t used = 0;
        for (auto s : sizes) used += s;
        for (int i = 0; i < 20; ++i) sizes.push_back((total_bytes - used) / 20);
        used = 0;
        for (auto s : sizes) used += s;
        sizes.back() += total_bytes - used;
        std::vector<std::uint64_t> block(1 << 17);
        const fs::path source = root / "source";
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const fs::path p = source / ("part" + std::to_string(i % 8)) / ("file-" + std::to_string(i) + ".bin");
            fs::create_directories(p.parent_path());
            std::ofstream out(p, std::ios::binary);
            for (std::size_t left = sizes[i]; left > 0;) {
                for (auto& w : block) w = rng();
                std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        auto manifest = pack_release(root / "store", "app", source, version, 0, key);
        if (!manifest) throw std::runtime_error(manifest.error().text());
        folder = join_path(root / "store", "app", version.str());
        for (const auto& f : manifest->files) files.push_back(join_relative(folder / "files", f.path).string());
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

void BM_VerifyReleaseDir(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto m = verify_release_dir(f.folder, f.key.public_key, "app", f.version);
        if (!m) state.SkipWithError(m.error().text().c_str());
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
    state.counters["files"] = static_cast<double>(f.files.size());
}

void BM_OpensslDgst(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
    args.insert(args.end(), f.files.begin(), f.files.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("openssl could not be started");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("openssl failed");
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

// Both measured by the wall clock: openssl's time is spent in a child process.
BENCHMARK(BM_VerifyReleaseDir)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();  // written before any clock runs
    hv::bench::Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    auto ours = keeper.times.find("BM_VerifyReleaseDir/min_time:2.000/real_time");
    auto theirs = keeper.times.find("BM_OpensslDgst/min_time:2.000/real_time");
    if (ours == keeper.times.end() || theirs == keeper.times.end()) {
        std::printf("comparison not run\n");
        return 0;  // a filtered run compares nothing
    }
    const double ratio = ours->second / theirs->second;
    std::printf("verify_release_dir %.1f ms, openssl dgst -sha256 %.1f ms, ratio %.3f (allowed %.2f): %s\n",
                ours->second, theirs->second, ratio, allowed_ratio, ratio <= allowed_ratio ? "ok" : "TOO SLOW");
    benchmark::Shutdown();
    return ratio <= allowed_ratio ? 0 : 1;
}
