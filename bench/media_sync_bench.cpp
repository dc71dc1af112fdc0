// The launcher's media sync beside the tools a person would use for the same work, in the same
// run: the first sync of 300 MiB in 200 files from a folder store beside `rsync -a` of the same
// tree, from an http store on loopback beside one `curl` of every content plus `openssl dgst
// -sha256` over them, and a change of 5 files from the folder store beside `rsync -a` bringing
// the same change. Goals: each at most 1.25 times the tools' time, and a first sync reading at
// most 1.1 times the media's size from files (the run's thread's `rchar` in /proc: every byte
// its read calls returned, from the disk or its cache alike). The program says whether every
// goal held and fails when one did not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/bench/goals.hpp"
#include "hv/bench/side_by_side.hpp"
#include "hv/launcher/media_sync.hpp"
#include "hv/log.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"
#include "hv/testing/read_bytes.hpp"
#include "hv/testing/store_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hv::release;

constexpr double allowed_ratio = 1.25;
constexpr double allowed_read_ratio = 1.1;
constexpr std::uint64_t media_bytes = 300ull << 20;
constexpr std::size_t media_files = 200;
constexpr std::size_t changed_files = 5;

void write_random(const fs::path& p, std::uint64_t size, std::mt19937_64& rng) {
    fs::create_directories(p.parent_path());
    std::vector<std::uint64_t> block(1 << 17);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    for (std::uint64_t left = size; left > 0;) {
        for (auto& w : block) w = rng();
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t)));
        std::fwrite(block.data(), 1, n, f);
        left -= n;
    }
    std::fclose(f);
}

// The manifest's files as a tree of their paths, each a hard link to the store's content, so
// rsync reads what the store holds.
void link_tree(const fs::path& store, const MediaManifest& m, const fs::path& tree) {
    for (const auto& e : m.files) {
        const fs::path to = join_relative(tree, e.path);
        fs::create_directories(to.parent_path());
        fs::create_hard_link(media_blob_path(store, e.sha256), to);
    }
}

struct Fixture {
    fs::path root;
    fs::path store;
    fs::path tree1, tree2;  // the two versions as trees, for rsync
    fs::path data;          // the launcher's media and state
    fs::path copy;          // what the tools write
    std::uint64_t size1 = 0;
    std::vector<std::string> blobs1;  // the first version's contents in the store, for curl and openssl
    hv::crypto::Ed25519KeyPair key = hv::crypto::ed25519_generate();
    ReleaseKey public_key{};
    hv::proto::ReleaseVersion v1 = *hv::proto::release_version_new("media-1");
    hv::proto::ReleaseVersion v2 = *hv::proto::release_version_new("media-2");
    std::unique_ptr<hv::testing::StoreServer> server;
    boost::asio::io_context io;
    std::thread loop;
    std::uint64_t worst_read = 0;  // the most one first sync read
    std::string worst_read_of;

    Fixture() {
        hv::log::set_filter("warn");
        std::copy(key.public_key.begin(), key.public_key.end(), public_key.begin());
        std::string pattern = (fs::temp_directory_path() / "hv-media-sync-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        store = root / "store";
        data = root / "data";
        copy = root / "copy";
        tree1 = root / "tree-1";
        tree2 = root / "tree-2";
        const fs::path source = root / "source";
        std::mt19937_64 rng(42);
        std::vector<std::pair<fs::path, std::uint64_t>> files;
        const std::uint64_t mean = media_bytes / media_files;
        std::uint64_t left = media_bytes;
        for (std::size_t i = 0; i < media_files; ++i) {
            const std::uint64_t size = i + 1 == media_files ? left : std::min(left, mean / 2 + rng() % (mean + 1));
            left -= size;
            files.emplace_back(source / (i % 2 ? "video" : "music") / ("clip-" + std::to_string(i) + ".bin"), size);
            write_random(files.back().first, size, rng);
        }
        auto m1 = pack_media(store, source, v1, 0, key);
        if (!m1) throw std::runtime_error(m1.error().text());
        for (std::size_t i = 0; i < changed_files; ++i) write_random(files[i * 37].first, files[i * 37].second, rng);
        auto m2 = pack_media(store, source, v2, 0, key);
        if (!m2) throw std::runtime_error(m2.error().text());
        fs::remove_all(source);
        link_tree(store, *m1, tree1);
        link_tree(store, *m2, tree2);
        for (const auto& e : m1->files) {
            size1 += e.size;
            blobs1.push_back(e.sha256);
        }
        server = std::make_unique<hv::testing::StoreServer>(store);
        loop = std::thread([this] {
            auto work = boost::asio::make_work_guard(io);
            io.run();
        });
    }
    ~Fixture() {
        server.reset();
        io.stop();
        loop.join();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::shared_ptr<hv::launcher::MediaShared> shared(bool http) {
        auto shared = std::make_shared<hv::launcher::MediaShared>();
        auto& ctx = shared->context;
        ctx.media_folder = data / "media";
        ctx.state_file = data / "state" / "media.json";
        ctx.trusted_key = public_key;
        if (http) {
            auto setting =
                hv::launcher::make_store_setting(hv::launcher::ReleaseStore(hv::launcher::HttpStore{server->url()}));
            ctx.open_source = [this, setting] { return hv::launcher::open_media_source(*setting, io.get_executor()); };
        } else {
            ctx.open_source = [s = store]() -> hv::Result<std::shared_ptr<const hv::launcher::MediaSource>> {
                return std::make_shared<const hv::launcher::FolderMediaSource>(s);
            };
        }
        return shared;
    }
    void clear() const {
        std::error_code ec;
        fs::remove_all(data, ec);
        fs::remove_all(copy, ec);
    }
    hv::Status sync(hv::launcher::MediaShared& s, const hv::proto::ReleaseVersion& v) {
        std::atomic<bool> cancel{false};
        return hv::launcher::sync_media_once(v, s, cancel);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void time_first_sync(benchmark::State& state, bool http) {
    auto& f = fixture();
    auto shared = f.shared(http);
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        state.ResumeTiming();
        const std::uint64_t before = hv::testing::thread_read_bytes();
        if (auto r = f.sync(*shared, f.v1); !r) {
            state.SkipWithError(r.error().text().c_str());
            break;
        }
        const std::uint64_t read = hv::testing::thread_read_bytes() - before;
        if (read >= f.worst_read) {
            f.worst_read = read;
            f.worst_read_of = http ? "the http store" : "the folder store";
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size1));
}

void BM_FirstSyncFromFolderStore(benchmark::State& state) { time_first_sync(state, false); }
void BM_FirstSyncFromHttpStore(benchmark::State& state) { time_first_sync(state, true); }

void time_rsync_first(benchmark::State& state, bool durable) {
    auto& f = fixture();
    std::vector<std::string> rsync = {"rsync", "-a", f.tree1.string() + "/", f.copy.string() + "/"};
    if (durable) rsync.insert(rsync.begin() + 2, "--fsync");
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        state.ResumeTiming();
        if (!hv::bench::run_tool(rsync)) {
            state.SkipWithError("rsync failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size1));
}

void BM_RsyncFirst(benchmark::State& state) { time_rsync_first(state, false); }
// The same with every file flushed to the disk, as the sync does: for the figures only.
void BM_RsyncFsyncFirst(benchmark::State& state) { time_rsync_first(state, true); }

// One curl for every content over one connection, then openssl over what it fetched.
void BM_CurlAndOpensslDgst(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::string> curl = {"curl", "--silent", "--fail", "--create-dirs"};
    std::vector<std::string> fetched;
    for (const auto& sha : f.blobs1) {
        fetched.push_back((f.copy / sha).string());
        curl.push_back("-o");
        curl.push_back(fetched.back());
        curl.push_back(f.server->url("/media/blobs/" + sha));
    }
    const auto dgst = hv::bench::openssl_dgst(fetched);
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        state.ResumeTiming();
        if (!hv::bench::run_tool(curl) || !hv::bench::run_tool(dgst)) {
            state.SkipWithError("curl or openssl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size1));
}

// From the first version to the second: 5 of 200 files changed.
void BM_FiveFileChangeFromFolderStore(benchmark::State& state) {
    auto& f = fixture();
    f.clear();
    auto shared = f.shared(false);
    for (auto _ : state) {
        state.PauseTiming();
        if (auto back = f.sync(*shared, f.v1); !back) {
            state.SkipWithError(back.error().text().c_str());
            break;
        }
        state.ResumeTiming();
        if (auto r = f.sync(*shared, f.v2); !r) {
            state.SkipWithError(r.error().text().c_str());
            break;
        }
    }
}

void BM_RsyncFiveFileChange(benchmark::State& state) {
    auto& f = fixture();
    f.clear();
    const std::vector<std::string> back = {"rsync", "-a", f.tree1.string() + "/", f.copy.string() + "/"};
    const std::vector<std::string> change = {"rsync", "-a", f.tree2.string() + "/", f.copy.string() + "/"};
    for (auto _ : state) {
        state.PauseTiming();
        const bool restored = hv::bench::run_tool(back);
        state.ResumeTiming();
        if (!restored || !hv::bench::run_tool(change)) {
            state.SkipWithError("rsync failed");
            break;
        }
    }
}

// By the wall clock: the tools' time is spent in child processes, the store's on its threads.
BENCHMARK(BM_FirstSyncFromFolderStore)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RsyncFirst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RsyncFsyncFirst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FirstSyncFromHttpStore)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CurlAndOpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FiveFileChangeFromFolderStore)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RsyncFiveFileChange)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct Goal {
    const char* ours;
    const char* theirs;
    const char* what;
    bool judged;  // false: a figure beside the goals
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto& f = fixture();
    hv::bench::Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    bool compared = false;
    const Goal goals[] = {
        {"BM_FirstSyncFromFolderStore", "BM_RsyncFirst", "first sync from the folder store vs rsync -a", true},
        {"BM_FirstSyncFromHttpStore", "BM_CurlAndOpensslDgst",
         "first sync from the http store vs curl + openssl dgst -sha256", true},
        {"BM_FiveFileChangeFromFolderStore", "BM_RsyncFiveFileChange", "5-file change vs rsync -a", true},
        {"BM_FirstSyncFromFolderStore", "BM_RsyncFsyncFirst",
         "first sync from the folder store vs rsync -a --fsync (both flush every file)", false},
    };
    for (const auto& g : goals) {
        const auto ours = keeper.times.find(std::string(g.ours) + "/min_time:2.000/real_time");
        const auto theirs = keeper.times.find(std::string(g.theirs) + "/min_time:2.000/real_time");
        if (ours == keeper.times.end() || theirs == keeper.times.end()) continue;
        compared = true;
        const double ratio = ours->second / theirs->second;
        if (!g.judged) {
            std::printf("%s: %.1f ms vs %.1f ms, ratio %.3f (no goal)\n", g.what, ours->second, theirs->second, ratio);
            continue;
        }
        const bool held = ratio <= allowed_ratio;
        std::printf("%s: %.1f ms vs %.1f ms, ratio %.3f (goal %.2f): %s\n", g.what, ours->second, theirs->second, ratio,
                    allowed_ratio, hv::bench::verdict(held));
    }
    if (f.worst_read > 0) {
        const double ratio = static_cast<double>(f.worst_read) / static_cast<double>(f.size1);
        const bool held = ratio <= allowed_read_ratio;
        std::printf("bytes read by a first sync (most, from %s) %llu for %llu of media, ratio %.3f (goal %.2f): %s\n",
                    f.worst_read_of.c_str(), static_cast<unsigned long long>(f.worst_read),
                    static_cast<unsigned long long>(f.size1), ratio, allowed_read_ratio, hv::bench::verdict(held));
    }
    if (!compared) std::printf("comparison not run\n");
    benchmark::Shutdown();
    return hv::bench::exit_code();
}
