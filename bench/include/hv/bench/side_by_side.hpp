#pragma once
// For the benches that time our code beside the system's tools (cp, curl, openssl) in the same
// run: starting a tool, and keeping each run's wall time for the comparison at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

// Files of random bytes under `source`, one per size: the last is `program` at the top, the
// others spread over `folders` sub-folders, as a release's tree.
inline void write_random_tree(const std::filesystem::path& source, const std::vector<std::size_t>& sizes,
                              const std::string& program, std::size_t folders, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::filesystem::path p = i + 1 == sizes.size() ? source / program
                                                              : source / ("part" + std::to_string(i % folders)) /
                                                                    ("file-" + std::to_string(i) + ".bin");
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

}  // namespace hv::bench
