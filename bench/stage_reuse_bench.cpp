// Staging a second application release of 208 MB in 23 files, 3 of them changed (11.4 MB),
// from an http store on loopback while the first release is staged, as the launcher's stager
// does it (the 20 files the staged release holds are taken from it and checked, the 3 others
// fetched, every file checked), beside what a person would do in the same run: `curl` of just
// the changed files, `openssl dgst -sha256` over them, and one verify of the whole release.
// Goals: at most 1.5 times the tools' time, and the bytes asked of the store equal to the
// changed files plus the manifest. The program says whether both held and fails when one did
// not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hv/bench/goals.hpp"
#include "hv/bench/side_by_side.hpp"
#include "hv/crypto.hpp"
#include "hv/launcher/runtime.hpp"
#include "hv/launcher/stager.hpp"
#include "hv/launcher/store.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"
#include "hv/testing/store_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hv::release;

constexpr double allowed_ratio = 1.5;
constexpr std::size_t program_bytes = 4'000'000;
constexpr std::size_t changed_data_bytes = 3'700'000;  // each of two
constexpr std::size_t other_bytes = 9'830'000;         // each of twenty
constexpr int other_files = 20;

void write_random(const fs::path& p, std::size_t size, std::uint64_t seed) {
    fs::create_directories(p.parent_path());
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> block(1 << 17);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    for (std::size_t left = size; left > 0;) {
        for (auto& w : block) w = rng();
        const std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
        std::fwrite(block.data(), 1, n, f);
        left -= n;
    }
    std::fclose(f);
}

struct Fixture {
    fs::path root;
    fs::path store;     // the release store folder
    fs::path releases;  // the launcher's, with the first release staged
    fs::path plain;     // where curl puts the changed files
    hv::crypto::Ed25519KeyPair key = hv::crypto::ed25519_generate();
    ReleaseKey public_key{};
    hv::proto::ReleaseVersion first = *hv::proto::release_version_new("bench-1");
    hv::proto::ReleaseVersion second = *hv::proto::release_version_new("bench-2");
    std::vector<std::string> changed;  // listed paths of the files the second release changed
    std::uint64_t changed_bytes = 0;
    std::uint64_t manifest_bytes = 0;
    std::uint64_t release_bytes = 0;
    std::unique_ptr<hv::testing::StoreServer> server;
    hv::launcher::Runtime runtime{2};
    std::uint64_t requested = 0;  // bytes the store was asked for in the last staging

    Fixture() {
        std::copy(key.public_key.begin(), key.public_key.end(), public_key.begin());
        std::string pattern = (fs::temp_directory_path() / "hv-stage-reuse-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        store = root / "store";
        releases = root / "releases";
        plain = root / "plain";
        const fs::path source = root / "source";
        for (int i = 0; i < other_files; ++i)
            write_random(source / ("part" + std::to_string(i % 4)) / ("file-" + std::to_string(i) + ".bin"),
                         other_bytes, 100 + i);
        write_random(source / "assets" / "a.bin", changed_data_bytes, 1);
        write_random(source / "assets" / "b.bin", changed_data_bytes, 2);
        write_random(source / "hv-kiosk.exe", program_bytes, 3);
        if (auto m = pack_release(store, "app", source, first, 0, key); !m) throw std::runtime_error(m.error().text());
        write_random(source / "assets" / "a.bin", changed_data_bytes, 11);
        write_random(source / "assets" / "b.bin", changed_data_bytes, 12);
        write_random(source / "hv-kiosk.exe", program_bytes, 13);
        auto m = pack_release(store, "app", source, second, 0, key);
        if (!m) throw std::runtime_error(m.error().text());
        fs::remove_all(source);
        changed = {"assets/a.bin", "assets/b.bin", "hv-kiosk.exe"};
        changed_bytes = 2 * changed_data_bytes + program_bytes;
        manifest_bytes = fs::file_size(join_path(store, "app", second.str()) / "manifest.json");
        for (const auto& f : m->files) release_bytes += f.size;
        auto staged = install_release(std::make_shared<FolderSource>(store), public_key, "app", first, releases);
        if (!staged) throw std::runtime_error(staged.error().text());
        server = std::make_unique<hv::testing::StoreServer>(store);
    }
    ~Fixture() {
        server.reset();
        runtime.shutdown();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void clear() const {
        std::error_code ec;
        fs::remove_all(join_path(releases, "app", second.str()), ec);
        fs::remove_all(plain, ec);
    }
    hv::Status stage() {
        server->clear_requests();
        hv::launcher::StopFlag stop;
        auto source =
            hv::launcher::open_fetcher(hv::launcher::HttpStore{server->url()}, stop, runtime.io().get_executor());
        if (!source) return std::unexpected(source.error());
        const std::vector<hv::proto::ReleaseVersion> reuse = {first};
        auto staged = hv::launcher::stage_release_blocking(*source, releases, second, public_key, reuse);
        if (!staged) return std::unexpected(staged.error());
        if (!staged->installed) return hv::fail("the release was found, not staged");
        requested = 0;
        for (const auto& r : server->requests()) requested += fs::file_size(store / r.target.substr(1));
        return {};
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_StageSecondReleaseFromHttpStore(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        state.ResumeTiming();
        if (auto staged = f.stage(); !staged) {
            state.SkipWithError(staged.error().text().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.release_bytes));
}

// One curl for the three files over one connection, openssl over them, then the whole release
// verified once (manifest, signature, every file's digest) as an apply verifies it.
void BM_CurlChangedDgstAndOneVerify(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::string> curl = {"curl", "--silent", "--fail", "--create-dirs"};
    std::vector<std::string> fetched;
    for (const auto& p : f.changed) {
        fetched.push_back(join_relative(f.plain, p).string());
        curl.push_back("-o");
        curl.push_back(fetched.back());
        curl.push_back(f.server->url("/app/" + f.second.str() + "/files/" + p));
    }
    const auto dgst = hv::bench::openssl_dgst(fetched);
    const fs::path whole = join_path(f.store, "app", f.second.str());
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        state.ResumeTiming();
        if (!hv::bench::run_tool(curl) || !hv::bench::run_tool(dgst) ||
            !verify_release_dir(whole, f.public_key, "app", f.second)) {
            state.SkipWithError("curl, openssl or the verify failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.release_bytes));
}

// By the wall clock: the tools' time is spent in child processes, the store's on its threads.
BENCHMARK(BM_StageSecondReleaseFromHttpStore)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CurlChangedDgstAndOneVerify)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto& f = fixture();
    hv::bench::Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    const auto ours = keeper.times.find("BM_StageSecondReleaseFromHttpStore/min_time:2.000/real_time");
    const auto theirs = keeper.times.find("BM_CurlChangedDgstAndOneVerify/min_time:2.000/real_time");
    if (ours == keeper.times.end() || theirs == keeper.times.end()) {
        std::printf("comparison not run\n");
    } else {
        const double ratio = ours->second / theirs->second;
        const bool ok = ratio <= allowed_ratio;
        std::printf(
            "second release (%d of %d files changed) from the http store %.1f ms, curl of the changed files + "
            "openssl dgst + one verify %.1f ms, ratio %.3f (goal %.2f): %s\n",
            3, other_files + 3, ours->second, theirs->second, ratio, allowed_ratio, hv::bench::verdict(ok));
        const std::uint64_t goal = f.changed_bytes + f.manifest_bytes;
        const bool bytes_ok = f.requested == goal;
        std::printf("bytes asked of the store %llu, changed files + manifest %llu: %s\n",
                    static_cast<unsigned long long>(f.requested), static_cast<unsigned long long>(goal),
                    hv::bench::verdict(bytes_ok));
    }
    benchmark::Shutdown();
    return hv::bench::exit_code();
}
