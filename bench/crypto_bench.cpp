// Speed of the checks the launcher and server make most: P-256 verification of device proofs
// and SHA-256 over release files.
#include <benchmark/benchmark.h>

#include "hv/crypto.hpp"

namespace {

// The key, message and signature are made once, before the loop, so key generation and signing
// stay out of the measured time.
void BM_P256Verify(benchmark::State& state) {
    auto key = hv::crypto::P256SigningKey::generate();
    hv::Bytes message = hv::crypto::random_bytes(64);
    hv::Bytes signature = key.sign(message);
    hv::Bytes public_key = key.public_key_compressed();
    for (auto _ : state) {
        bool ok = hv::crypto::p256_verify(public_key, message, signature);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("verification failed");
    }
    // kIsRate divides the iteration count by the measured time, which turns it into verifications
    // per second.
    state.counters["verifies/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_P256Verify);

// The kiosk's side of a handshake: its proof, signed with a deterministic nonce.
void BM_P256Sign(benchmark::State& state) {
    auto key = hv::crypto::P256SigningKey::generate();
    hv::Bytes message = hv::crypto::random_bytes(64);
    // Building and freeing the returned signature is part of each timed pass.
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(message));
    state.counters["signs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_P256Sign);

void BM_Sha256(benchmark::State& state) {
    hv::Bytes data = hv::crypto::random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(hv::crypto::sha256(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The sizes are 64 bytes, 64 KiB and 16 MiB: the first mostly shows the fixed cost per call, the
// last the throughput.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);

void BM_Sha256Streaming(benchmark::State& state) {
    // This 1 MiB chunk is fed 16 times per pass, 16 MiB in all, which matches the largest one-shot
    // size above.
    hv::Bytes chunk = hv::crypto::random_bytes(1 << 20);
    for (auto _ : state) {
        // A new hasher each pass keeps every digest to exactly 16 chunks.
        hv::crypto::Sha256 h;
        for (int i = 0; i < 16; ++i) h.update(chunk);
        benchmark::DoNotOptimize(h.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * (1 << 20));
}
BENCHMARK(BM_Sha256Streaming);

}  // namespace

BENCHMARK_MAIN();
