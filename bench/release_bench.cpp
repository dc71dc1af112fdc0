// Verifying a release folder of 256 MiB in a few hundred files, beside `openssl dgst -sha256`
// over the same files in the same run. The check streams each file through SHA-256 in 1 MiB
// reads, so it should take at most 1.25 times what openssl takes; the program says whether
// it did and fails when it did not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hv/bench/side_by_side.hpp"
#include "hv/crypto.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"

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
        const fs::path source = root / "source";
        hv::bench::write_random_tree(
            source, hv::bench::tree_sizes(total_bytes, {{200, 16u << 10}, {100, 1u << 20}}, 20, 0), "", 8, 7);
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

void BM_OpensslDgst(benchmark::State& state) { hv::bench::time_openssl_dgst(state, fixture().files, total_bytes); }

// Both measured by the wall clock: openssl's time is spent in a child process.
BENCHMARK(BM_VerifyReleaseDir)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return hv::bench::side_by_side_main(
        argc, argv, [] { fixture(); },
        {{"BM_VerifyReleaseDir", "BM_OpensslDgst", "verify_release_dir", "openssl dgst -sha256"}}, allowed_ratio);
}
