// The store's hot calls as the links make them: the device lookup of every kiosk hello, the
// last-seen stamp of every welcome and session end, and the audit row of every command.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "hv/server/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hv;

// The benchmarks take their index modulo this, so every lookup, stamp and audit row names a kiosk
// the fleet has approved.
constexpr int fleet_size = 2000;

proto::KioskId nth_kiosk(int n) {
    return proto::kiosk_id_from_str("KSK-" + proto::crockford_encode(static_cast<std::uint64_t>(n), 8)).value();
}

// Bytes wrap at 256, so keys repeat every 256 kiosks: n = 0 and n = 256 both give 1 for byte 1
// (1793 mod 256). Kiosks are told apart by id, not by key.
proto::DevicePublicKey nth_key(int n) {
    std::array<std::uint8_t, 33> bytes{};
    bytes[0] = 0x02;
    for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(n * 7 + i);
    return proto::public_key_from_bytes(bytes).value();
}

// A fleet database in a temp folder, filled once per benchmark.
class Fleet {
public:
    // The folder is named by process id alone, so only one Fleet may live at a time: a second
    // would delete the first's database in open().
    Fleet() : dir_(fs::temp_directory_path() / ("hv_store_bench_" + std::to_string(::getpid()))), store_(open(dir_)) {
        for (int i = 0; i < fleet_size; ++i)
            if (!store_.approve_device(nth_kiosk(i), nth_key(i), i, actor)) throw std::runtime_error("approve");
    }
    ~Fleet() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    server::Store& store() { return store_; }

    const server::Actor actor{"hvk", "127.0.0.1"};

private:
    static server::Store open(const fs::path& dir) {
        // Clears what an earlier process with the same id may have left, so the fleet starts from
        // an empty folder.
        fs::remove_all(dir);
        auto s = server::open_store(dir / "control.db");
        if (!s) throw std::runtime_error(s.error().text());
        return std::move(s).value();
    }
    // Must stay declared before store_, whose initializer reads it.
    fs::path dir_;
    server::Store store_;
};

void BM_ApprovedKey(benchmark::State& state) {
    Fleet fleet;
    int i = 0;
    for (auto _ : state) {
        auto key = fleet.store().approved_key(nth_kiosk(i++ % fleet_size));
        // The first test catches a failed call, the second a kiosk with no approved key.
        if (!key || !*key) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApprovedKey);

void BM_TouchLastSeen(benchmark::State& state) {
    Fleet fleet;
    int i = 0;
    for (auto _ : state) {
        // The stamp rises with i, so a kiosk's next visit brings a new value: kiosk 0 gets
        // 1000000, then 1002000.
        if (!fleet.store().touch_last_seen(nth_kiosk(i % fleet_size), 1'000'000 + i))
            state.SkipWithError("touch failed");
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TouchLastSeen);

void BM_WriteAudit(benchmark::State& state) {
    Fleet fleet;
    int i = 0;
    for (auto _ : state) {
        if (!fleet.store().write_audit(nth_kiosk(i % fleet_size), "restart_app", "", 1'000'000 + i, fleet.actor))
            state.SkipWithError("audit failed");
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteAudit);

}  // namespace

BENCHMARK_MAIN();
