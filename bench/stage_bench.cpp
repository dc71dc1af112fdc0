// Staging an application release of 256 MiB in a few hundred files, as the launcher's stager
// does it (fetch every file, then verify the manifest's digests), beside the tools a person
// would use for the same work, in the same run: from an http store on loopback beside one
// `curl` fetching the same files plus `openssl dgst -sha256` over them, and from a folder
// store beside `cp -r` plus the same `openssl dgst`. Each may take at most 1.3 times the
// tools' time. The program says whether both held and fails when one did not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

constexpr std::size_t total_bytes = 256u << 20;
constexpr double allowed_ratio = 1.3;

struct Fixture {
    fs::path root;
    fs::path store;                  // the release store folder
    fs::path releases;               // where the stager places releases
    fs::path plain;                  // where the tools put their copy
    fs::path files;                  // the stored release's files/
    std::vector<std::string> paths;  // the listed paths, "/"-separated
    hv::crypto::Ed25519KeyPair key = hv::crypto::ed25519_generate();
    ReleaseKey public_key{};
    hv::proto::ReleaseVersion version = *hv::proto::release_version_new("bench-1");
    std::unique_ptr<hv::testing::StoreServer> server;
    hv::launcher::Runtime runtime{2};

    Fixture() {
        std::copy(key.public_key.begin(), key.public_key.end(), public_key.begin());
        std::string pattern = (fs::temp_directory_path() / "hv-stage-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        store = root / "store";
        releases = root / "releases";
        plain = root / "plain";
        // 321 files: many small and middling ones, a few large, 256 MiB in all.
        const auto sizes = hv::bench::tree_sizes(total_bytes, {{200, 16u << 10}, {100, 1u << 20}}, 20, 4096);
        const fs::path source = root / "source";
        hv::bench::write_random_tree(source, sizes, "hv-kiosk.exe", 8, 7);
        auto manifest = pack_release(store, "app", source, version, 0, key);
        if (!manifest) throw std::runtime_error(manifest.error().text());
        fs::remove_all(source);
        files = join_path(store, "app", version.str()) / "files";
        for (const auto& f : manifest->files) paths.push_back(f.path);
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
        fs::remove_all(releases, ec);
        fs::remove_all(plain, ec);
    }
    hv::Status stage(const hv::launcher::ReleaseStore& from) {
        hv::launcher::StopFlag stop;
        auto source = hv::launcher::open_fetcher(from, stop, runtime.io().get_executor());
        if (!source) return std::unexpected(source.error());
        auto staged = hv::launcher::stage_release_blocking(*source, releases, version, public_key);
        if (!staged) return std::unexpected(staged.error());
        if (!staged->installed) return hv::fail("the release was found, not staged");
        return {};
    }
    std::vector<std::string> dgst() const {
        std::vector<std::string> copied;
        for (const auto& p : paths) copied.push_back(join_relative(plain, p).string());
        return hv::bench::openssl_dgst(copied);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void time_stage(benchmark::State& state, const hv::launcher::ReleaseStore& from) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        state.ResumeTiming();
        if (auto staged = f.stage(from); !staged) state.SkipWithError(staged.error().text().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_StageFromHttpStore(benchmark::State& state) {
    time_stage(state, hv::launcher::HttpStore{fixture().server->url()});
}

// One curl for every file, so it too keeps its connection open from file to file.
void BM_CurlAndOpensslDgst(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::string> curl = {"curl", "--silent", "--fail", "--create-dirs"};
    for (const auto& p : f.paths) {
        curl.push_back("-o");
        curl.push_back(join_relative(f.plain, p).string());
        curl.push_back(f.server->url("/app/" + f.version.str() + "/files/" + p));
    }
    const auto dgst = f.dgst();
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        state.ResumeTiming();
        if (!hv::bench::run_tool(curl) || !hv::bench::run_tool(dgst)) {
            state.SkipWithError("curl or openssl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_StageFromFolderStore(benchmark::State& state) { time_stage(state, hv::launcher::FolderStore{fixture().store}); }

void BM_CpAndOpensslDgst(benchmark::State& state) {
    auto& f = fixture();
    hv::bench::time_cp_and_dgst(state, f.files, f.plain, f.dgst(), total_bytes, [&f] { f.clear(); });
}

// By the wall clock: the tools' time is spent in child processes, the store's on its threads.
BENCHMARK(BM_StageFromHttpStore)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CurlAndOpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StageFromFolderStore)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CpAndOpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return hv::bench::side_by_side_main(
        argc, argv, [] { fixture(); },
        {{"BM_StageFromHttpStore", "BM_CurlAndOpensslDgst", "staging from the http store",
          "curl + openssl dgst -sha256"},
         {"BM_StageFromFolderStore", "BM_CpAndOpensslDgst", "staging from the folder store",
          "cp -r + openssl dgst -sha256"}},
        allowed_ratio);
}
