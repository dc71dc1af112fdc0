// An operator's apply_release of a staged application release of 256 MiB, until its answer,
// beside `openssl dgst -sha256` over the same files in the same run. The apply copies nothing:
// it checks the staged folder once (manifest, signature, every file's digest), writes the slot
// file and switches the supervisor, so it may take at most 1.3 times openssl's time. The
// program says whether that held and fails when it did not.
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
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hv/bench/side_by_side.hpp"
#include "hv/crypto.hpp"
#include "hv/launcher/applier.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace hv::release;

constexpr std::size_t total_bytes = 256u << 20;
constexpr double allowed_ratio = 1.3;

struct Fixture {
    fs::path root;
    fs::path data;
    std::vector<std::string> files;  // the staged files, for openssl
    hv::crypto::Ed25519KeyPair key = hv::crypto::ed25519_generate();
    ReleaseKey public_key{};
    hv::proto::ReleaseVersion version = *hv::proto::release_version_new("bench-1");
    // Never run: the watch an apply starts waits for a verdict that is not part of the answer.
    boost::asio::io_context io;

    Fixture() {
        std::copy(key.public_key.begin(), key.public_key.end(), public_key.begin());
        std::string pattern = (fs::temp_directory_path() / "hv-apply-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        data = root / "data";
        // 121 files: small ones, middling ones and a few large, 256 MiB in all.
        std::vector<std::size_t> sizes;
        for (int i = 0; i < 100; ++i) sizes.push_back(64u << 10);
        for (int i = 0; i < 16; ++i) sizes.push_back(4u << 20);
        std::size_t used = 0;
        for (auto s : sizes) used += s;
        for (int i = 0; i < 4; ++i) sizes.push_back((total_bytes - used - 4096) / 4);
        used = 0;
        for (auto s : sizes) used += s;
        sizes.back() += total_bytes - used - 4096;
        sizes.push_back(4096);  // the program file itself
        const fs::path source = root / "source";
        hv::bench::write_random_tree(source, sizes, "hv-kiosk.exe", 4, 7);
        auto manifest = pack_release(data / "releases", "app", source, version, 0, key);
        if (!manifest) throw std::runtime_error(manifest.error().text());
        fs::remove_all(source);
        const fs::path staged = join_path(data / "releases", "app", version.str()) / "files";
        for (const auto& f : manifest->files) files.push_back(join_relative(staged, f.path).string());
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // A fresh applier on the bundled app, as after a start without a slot file.
    std::shared_ptr<hv::launcher::Applier> fresh() {
        std::error_code ec;
        fs::remove_all(data / "state", ec);
        auto applier = hv::launcher::Applier::load_app_slot(hv::launcher::ApplierSettings{
            data, data / "releases", root / "bundled" / "hv-kiosk.exe", public_key, io.get_executor()});
        auto [tx, rx] = hv::async::push_channel<hv::launcher::SupervisorCommand>();
        commands = std::move(rx);
        applier->resume_apply_watch(hv::launcher::AppSwitch(
            std::make_shared<hv::async::PushSender<hv::launcher::SupervisorCommand>>(std::move(tx))));
        return applier;
    }
    hv::async::PushReceiver<hv::launcher::SupervisorCommand> commands;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ApplyRelease(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto applier = f.fresh();
        state.ResumeTiming();
        auto reply = applier->apply_release(f.version);
        if (!std::holds_alternative<hv::proto::CommandReplyDone>(reply)) {
            state.SkipWithError("apply_release did not answer done");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

void BM_OpensslDgst(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::string> dgst = {"openssl", "dgst", "-sha256"};
    dgst.insert(dgst.end(), f.files.begin(), f.files.end());
    for (auto _ : state) {
        if (!hv::bench::run_tool(dgst)) {
            state.SkipWithError("openssl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes));
}

// Both by the wall clock: openssl's time is spent in a child process.
BENCHMARK(BM_ApplyRelease)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();  // written before any clock runs
    hv::bench::Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    auto ours = keeper.times.find("BM_ApplyRelease/min_time:2.000/real_time");
    auto theirs = keeper.times.find("BM_OpensslDgst/min_time:2.000/real_time");
    if (ours == keeper.times.end() || theirs == keeper.times.end()) {
        std::printf("comparison not run\n");
        return 0;  // a filtered run compares nothing
    }
    const double ratio = ours->second / theirs->second;
    std::printf("apply_release %.1f ms, openssl dgst -sha256 %.1f ms, ratio %.3f (allowed %.2f): %s\n", ours->second,
                theirs->second, ratio, allowed_ratio, ratio <= allowed_ratio ? "ok" : "TOO SLOW");
    benchmark::Shutdown();
    return ratio <= allowed_ratio ? 0 : 1;
}
