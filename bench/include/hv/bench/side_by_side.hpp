#pragma once
// For the benches that time our code beside the system's tools (cp, curl, openssl) in the same
// run: starting a tool, and keeping each run's wall time for the comparison at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hv/bench/goals.hpp"

namespace hv::bench {

// Runs a tool found on PATH with its output dropped; true when it exits 0.
inline bool run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `openssl dgst -sha256` over `files`: the tools' side of every hashing comparison.
inline std::vector<std::string> openssl_dgst(const std::vector<std::string>& files) {
    std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
    args.insert(args.end(), files.begin(), files.end());
    return args;
}

// The benchmark loop of `openssl dgst -sha256` over `files`, `bytes` a run.
inline void time_openssl_dgst(benchmark::State& state, const std::vector<std::string>& files, std::size_t bytes) {
    const auto dgst = openssl_dgst(files);
    for (auto _ : state) {
        if (!run_tool(dgst)) {
            state.SkipWithError("openssl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The sizes of a release's files, `total` bytes in all: each run's count of files of its size,
// then `large` files sharing what is left, then a program file of `program` bytes (none at 0).
struct SizeRun {
    int count;
    std::size_t size;
};
inline std::vector<std::size_t> tree_sizes(std::size_t total, std::initializer_list<SizeRun> runs, int large,
                                           std::size_t program) {
    std::vector<std::size_t> sizes;
    std::size_t used = 0;
    for (const auto& r : runs)
        for (int i = 0; i < r.count; ++i) {
            sizes.push_back(r.size);
            used += r.size;
        }
    for (int i = 0; i < large; ++i) sizes.push_back((total - used - program) / static_cast<std::size_t>(large));
    used = 0;
    for (auto s : sizes) used += s;
    sizes.back() += total - used - program;
    if (program > 0) sizes.push_back(program);
    return sizes;
}

// The benchmark loop of `cp -r from to` then `dgst`, with `clear()` run untimed before each.
template <class Clear>
void time_cp_and_dgst(benchmark::State& state, const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::vector<std::string>& dgst, std::size_t bytes, Clear clear) {
    for (auto _ : state) {
        state.PauseTiming();
        clear();
        state.ResumeTiming();
        if (!run_tool({"cp", "-r", from.string(), to.string()}) || !run_tool(dgst)) {
            state.SkipWithError("cp or openssl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Files of random bytes under `source`, one per size: the last is `program` at the top (unless
// that is empty), the others spread over `folders` sub-folders, as a release's tree.
inline void write_random_tree(const std::filesystem::path& source, const std::vector<std::size_t>& sizes,
                              const std::string& program, std::size_t folders, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::filesystem::path p =
            i + 1 == sizes.size() && !program.empty()
                ? source / program
                : source / ("part" + std::to_string(i % folders)) / ("file-" + std::to_string(i) + ".bin");
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        for (std::size_t left = sizes[i]; left > 0;) {
            for (auto& w : block) w = rng();
            const std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
}

// Keeps the real time of each run, by benchmark name, for the comparison at the end.
class Keeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Our benchmark against the tools' one doing the same work, by the names they were registered
// under (with MinTime(2.0) and real time, as every side-by-side bench registers them).
struct Pair {
    const char* ours;
    const char* theirs;
    const char* what;   // our side in the printed line
    const char* tools;  // theirs
};

// Prints each pair whose two runs were kept, with its ratio against `allowed_ratio` and "ok" or
// "MISSED", or "comparison not run" when none was (a filtered run compares nothing); false when
// one was too slow.
inline bool compare(const Keeper& keeper, std::initializer_list<Pair> pairs, double allowed_ratio) {
    bool all_ok = true;
    bool compared = false;
    for (const auto& p : pairs) {
        auto ours = keeper.times.find(std::string(p.ours) + "/min_time:2.000/real_time");
        auto theirs = keeper.times.find(std::string(p.theirs) + "/min_time:2.000/real_time");
        if (ours == keeper.times.end() || theirs == keeper.times.end()) continue;
        compared = true;
        const double ratio = ours->second / theirs->second;
        const bool ok = ratio <= allowed_ratio;
        all_ok = all_ok && ok;
        std::printf("%s %.1f ms, %s %.1f ms, ratio %.3f (allowed %.2f): %s\n", p.what, ours->second, p.tools,
                    theirs->second, ratio, allowed_ratio, verdict(ok));
    }
    if (!compared) std::printf("comparison not run\n");
    return all_ok;
}

// The whole run of a bench with only timing goals: `prepare` (the fixture, written before any
// clock runs), the benchmarks, then the comparison; the exit code says whether every pair held
// (`exit_code`).
template <class Prepare>
int side_by_side_main(int argc, char** argv, Prepare prepare, std::initializer_list<Pair> pairs, double allowed_ratio) {
    benchmark::Initialize(&argc, argv);
    prepare();
    Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    compare(keeper, pairs, allowed_ratio);
    benchmark::Shutdown();
    return exit_code();
}

}  // namespace hv::bench
