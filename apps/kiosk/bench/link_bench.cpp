// 10,000 media commands sent down the launcher's pipe to the real launcher link, running in a
// process of its own as under the launcher, each answered "unsupported"; beside it in the same
// run a bare line echo over the same kind of socket. Goals: the link takes at most twice the
// echo's time, and its resident memory after every run is within 5 % of what it was before.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hv/bench/side_by_side.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int commands = 10'000;
// The pages of the code a command runs through, and the allocator's pools, are only touched by
// the first ones.
constexpr int warm_up = 10'000;
constexpr double allowed_ratio = 2.0;
constexpr double allowed_growth = 0.05;
// Unescaped, this reads \\.\pipe\halvora-kiosk-KSK-BENCH000. Its last part is also the file name
// of the socket the fixture listens on, so change both together.
const std::string pipe_name = "\\\\.\\pipe\\halvora-kiosk-KSK-BENCH000";

// posix_spawn wants arrays of mutable char pointers ending in null, hence the copies, which must
// live until the call returns. args[0] has to be a path, as PATH is not searched, and env is the
// child's whole environment: nothing is inherited from this process.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args, e = env;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("could not start " + args[0]);
    return pid;
}

// A listening socket at `path`, and its one client.
int accept_one(const fs::path& path, const std::function<pid_t()>& start, pid_t& child) {
    fs::create_directories(path.parent_path());
    // bind fails if the socket file already exists.
    fs::remove(path);
    const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(l, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0)
        throw std::runtime_error("could not listen on " + path.string());
    // The child starts only once the socket is listening, so its connect cannot come too early; it
    // waits in the queue until accept4 takes it.
    child = start();
    const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    if (c < 0) throw std::runtime_error("nobody connected");
    return c;
}

// Splits a byte stream into lines. next() blocks until a whole line is there and returns it
// without its newline; a partial line stays in the buffer for the next read. End of stream and
// read errors both throw. The descriptor is borrowed, not closed here.
class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}
    std::string next() {
        for (;;) {
            if (auto lf = in_.find('\n', from_); lf != std::string::npos) {
                std::string l = in_.substr(from_, lf - from_);
                // Moving an offset avoids shifting the buffer for each line. With "a\nb\n" read,
                // the first call returns "a" and sets from_ to 2; the second returns "b", sets it
                // to 4, the size, and so empties the buffer.
                from_ = lf + 1;
                if (from_ == in_.size()) in_.clear(), from_ = 0;
                return l;
            }
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("the other end closed");
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string in_;
    std::size_t from_ = 0;
};

void write_all(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    // A stream socket may take only part of the bytes, so the loop goes on from where the last
    // write stopped.
    for (std::size_t left = bytes.size(); left > 0;) {
        const ssize_t w = ::write(fd, p, left);
        if (w <= 0) throw std::runtime_error("write failed");
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

// Gives the VmRSS figure from /proc, or -1 if the process or the line is gone. stol skips the
// blanks before the number and stops at the unit after it.
long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Holds both child processes and their sockets for the whole run, so the two benchmarks share
// them. The constructor takes the link's hello before sending anything, then warms the link up,
// and only after that takes the memory figure later growth is measured against.
struct Fixture {
    fs::path root;
    pid_t app = -1, echo = -1;
    int app_fd = -1, echo_fd = -1;
    std::optional<Lines> app_lines, echo_lines;
    std::uint64_t next_id = 0;
    long rss_cold = 0, rss_before = 0;

    Fixture() {
        // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
        std::string pattern = (fs::temp_directory_path() / "hv-link-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        const fs::path pipes = root / "pipes";
        // The link believes the pipe because this process, its parent, serves it.
        app_fd = accept_one(
            pipes / "halvora-kiosk-KSK-BENCH000",
            [&] {
                return spawn({HV_LINK_APP_BIN},
                             {"HV_PIPE_DIR=" + pipes.string(), "HV_LAUNCHER_PIPE=" + pipe_name, "HV_LOG=warn"});
            },
            app);
        app_lines.emplace(app_fd);
        if (app_lines->next().find("\"hello\"") == std::string::npos) throw std::runtime_error("no hello");
        const fs::path echo_path = root / "echo.sock";
        echo_fd = accept_one(
            echo_path,
            [&] {
                return spawn({HV_LINK_ECHO_BIN, echo_path.string()}, {});
            },
            echo);
        echo_lines.emplace(echo_fd);
        rss_cold = resident_kib(app);
        const std::string warm = media_batch(warm_up);
        // The batch is over 500,000 bytes. Written and read on one thread, it could fill the
        // socket buffers both ways, leaving each side stuck waiting for the other to read.
        std::thread writer([&] { write_all(app_fd, warm); });
        // Alive lines answer no command. Counting them would end the loop early and leave real
        // answers to be taken for those of the first timed batch.
        for (int got = 0; got < warm_up;)
            if (app_lines->next() != R"({"kind":"alive"})") ++got;
        writer.join();
        rss_before = resident_kib(app);
    }
    ~Fixture() {
        ::close(app_fd);
        ::close(echo_fd);
        for (pid_t p : {app, echo}) {
            ::kill(p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
        // With an error code, remove_all reports failure there instead of throwing a filesystem
        // error out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // One batch of media lines, written while the answers are read.
    std::string media_batch(int n = commands) {
        std::string text;
        // Ids run on across batches and across both benchmarks: the warm-up uses 1 to 10,000, and
        // the next batch starts at 10,001.
        for (int i = 0; i < n; ++i)
            text += R"({"kind":"media","id":)" + std::to_string(++next_id) +
                    R"(,"media":{"do":"stop_music"}})"
                    "\n";
        return text;
    }
};

Fixture& fixture() {
    // Built on the first call, which main makes before the benchmarks so that start and warm-up
    // are not timed, and destroyed after main returns.
    static Fixture f;
    return f;
}

// One iteration sends a batch and reads until as many answers are back, so none are left over for
// the next. With skip_alive, set for the link, alive lines are passed over and each answer must be
// "unsupported"; the echo's lines are only counted.
void round_trip(benchmark::State& state, int fd, Lines& lines, bool skip_alive) {
    auto& f = fixture();
    for (auto _ : state) {
        // Building the text stays off the clock; starting and joining the writer thread is timed
        // for both sides alike.
        state.PauseTiming();
        const std::string batch = f.media_batch();
        state.ResumeTiming();
        std::thread writer([&] { write_all(fd, batch); });
        for (int got = 0; got < commands;) {
            const std::string l = lines.next();
            if (skip_alive && l == R"({"kind":"alive"})") continue;
            ++got;
            if (skip_alive && l.find(R"("reply":{"status":"unsupported"})") == std::string::npos) {
                writer.join();
                state.SkipWithError(("an answer of another kind: " + l).c_str());
                return;
            }
        }
        writer.join();
    }
    state.SetItemsProcessed(state.iterations() * commands);
}

void BM_LinkMediaAnswers(benchmark::State& state) {
    auto& f = fixture();
    round_trip(state, f.app_fd, *f.app_lines, true);
}
void BM_BareLineEcho(benchmark::State& state) {
    auto& f = fixture();
    round_trip(state, f.echo_fd, *f.echo_lines, false);
}
// Wall time is used because much of the work happens in the child and the writer thread, which
// this thread's CPU time would miss.
BENCHMARK(BM_LinkMediaAnswers)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLineEcho)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto& f = fixture();
    hv::bench::Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    benchmark::Shutdown();
    // The library adds the MinTime and UseRealTime settings to the name, so these keys must follow
    // the registrations above. If a filter leaves either benchmark out, no ratio is worked out.
    auto ours = keeper.times.find("BM_LinkMediaAnswers/min_time:2.000/real_time");
    auto theirs = keeper.times.find("BM_BareLineEcho/min_time:2.000/real_time");
    if (ours != keeper.times.end() && theirs != keeper.times.end()) {
        const double ratio = ours->second / theirs->second;
        const bool held = ratio <= allowed_ratio;
        std::printf("link, %d media answers %.2f ms; bare line echo %.2f ms; ratio %.3f (goal at most %.2f): %s\n",
                    commands, ours->second, theirs->second, ratio, allowed_ratio, hv::bench::verdict(held));
    } else {
        std::printf("comparison not run\n");
    }
    // The link is still running here, since the fixture outlives main.
    const long after = resident_kib(f.app);
    // From 20,000 KiB to 20,900 is 0.045 and within the goal; 21,100 gives 0.055 and is not.
    // Shrinking by more than 5 % misses it too.
    const double growth = static_cast<double>(after - f.rss_before) / static_cast<double>(f.rss_before);
    const bool steady = growth <= allowed_growth && growth >= -allowed_growth;
    std::printf(
        "link resident memory at start %ld KiB, after %d commands %ld KiB, after the runs %ld KiB, change %+.1f %% "
        "(goal within %.0f %%): %s\n",
        f.rss_cold, warm_up, f.rss_before, after, growth * 100, allowed_growth * 100, hv::bench::verdict(steady));
    return hv::bench::exit_code();
}
