// An operator's apply_release of a staged application release of 256 MiB, until its answer,
// beside `openssl dgst -sha256` over the same files in the same run. The apply copies nothing:
// it checks the staged folder once (manifest, signature, every file's digest), writes the slot
// file and switches the supervisor, so it may take at most 1.3 times openssl's time. The
// program says whether that held and fails when it did not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hv/bench/side_by_side.hpp"
#include "hv/crypto.hpp"
#include "hv/launcher/applier.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/pack.hpp"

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
        const auto sizes = hv::bench::tree_sizes(total_bytes, {{100, 64u << 10}, {16, 4u << 20}}, 4, 4096);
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

void BM_OpensslDgst(benchmark::State& state) { hv::bench::time_openssl_dgst(state, fixture().files, total_bytes); }

// Both by the wall clock: openssl's time is spent in a child process.
BENCHMARK(BM_ApplyRelease)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return hv::bench::side_by_side_main(
        argc, argv, [] { fixture(); }, {{"BM_ApplyRelease", "BM_OpensslDgst", "apply_release", "openssl dgst -sha256"}},
        allowed_ratio);
}
