// bench_kiosk_shell: hv-kiosk beside a bare program of two QWebEngineViews with one QWebChannel
// call each, in the same run: the time from exec to the first answered command, and the
// summed PSS of each one's process tree after it has sat idle (60 s unless --idle-secs says
// otherwise). Goal: at most 1.5x the bare program on both. Without DISPLAY it starts an X
// server of its own. Exit 3: a goal was missed.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "hv/bench/goals.hpp"
#include "hv/testing/program.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double goal = 1.5;
// Seconds each program sits idle before its memory is read; main may replace it before any
// benchmark runs.
int idle_secs = 60;
std::filesystem::path work_dir;

// A file that can't be opened gives an empty text, not an error. Callers rely on this for a log
// not yet created and for a process that ended while /proc was being walked.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One started program, its output in a file of its own.
struct Started {
    std::unique_ptr<hv::testing::Program> program;
    std::filesystem::path log;
    // The program runs in a session of its own: whatever it left behind goes with it.
    ~Started() {
        // The negative pid addresses the whole process group, so helpers still in it are killed
        // even when the program itself has already exited. A moved-from Started holds no program
        // and signals nothing.
        if (program) ::kill(-program->pid(), SIGKILL);
    }
    Started() = default;
    Started(Started&&) = default;
};

// The shell only redirects the output and then execs, with exe as $0 and args as "$@", so the pid
// held is that of the measured program and not of a shell above it.
Started start(const std::string& exe, const std::vector<std::string>& args, const std::string& name) {
    Started s;
    s.log = work_dir / (name + ".log");
    // Runs of one side share a log name; an old log would let wait_for find the previous run's
    // answer at once.
    std::filesystem::remove(s.log);
    std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" >\"$HV_BENCH_LOG\" 2>&1", exe};
    sh.insert(sh.end(), args.begin(), args.end());
    hv::testing::Env env{{"HV_BENCH_LOG", s.log.string()},
                         {"HV_LOG", "info,hv_kiosk::ui=debug"},
                         {"HV_LAUNCHER_PIPE", "/nonexistent/hv-launcher"},
                         {"QT_QPA_PLATFORM", "xcb"}};
    if (const char* d = std::getenv("DISPLAY")) env.emplace_back("DISPLAY", d);
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) env.emplace_back("QTWEBENGINE_DISABLE_SANDBOX", "1");
    s.program = std::make_unique<hv::testing::Program>("/bin/sh", sh, env);
    return s;
}

// Rereads the whole log about every 2 ms until the text appears, so a measured time can be late by
// roughly that much. False once the limit has passed.
bool wait_for(const Started& s, const std::string& text, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (read_file(s.log).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The program and every process under it.
std::vector<pid_t> tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path() / "stat");
        // The command name stands in parentheses and may itself hold blanks or parentheses, so the
        // fields are counted from the last one. "412 (a) b) S 7 ..." leaves "S 7 ...", state S and
        // parent 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> out{root};
    // The list grows while it is walked, hence the index instead of iterators. With 11 under 10
    // and 12 under 11, root 10 gives 10, 11, 12.
    for (std::size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, ppid] : parent)
            if (ppid == out[i]) out.push_back(pid);
    return out;
}

// PSS splits each shared page among the processes mapping it, so summing over the tree doesn't
// count shared pages twice. A process whose file can't be read adds nothing.
double pss_mib(pid_t root) {
    long kib = 0;
    for (pid_t pid : tree(root)) {
        std::istringstream in(read_file(fmt::format("/proc/{}/smaps_rollup", pid)));
        // The colon in the prefix keeps out rows such as Pss_Anon. "Pss:    2048 kB" adds 2048,
        // which is 2.0 MiB.
        for (std::string row; std::getline(in, row);)
            if (row.rfind("Pss:", 0) == 0) kib += std::atol(row.c_str() + 4);
    }
    return static_cast<double>(kib) / 1024.0;
}

struct Side {
    // Also the log's name and the key in the result maps; line() looks up "hv-kiosk" and "bare"
    // literally.
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::string answered;  // the line that says the first command was answered
};

// Filled by the benchmarks and read by line() after they have run; a side without an entry has no
// result.
std::map<std::string, double> first_answer_ms;
std::map<std::string, double> idle_pss;

void first_answer(benchmark::State& state, const Side* side) {
    std::vector<double> runs;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Started s = start(side->exe, side->args, side->name);
        if (!wait_for(s, side->answered, std::chrono::seconds(60))) {
            state.SkipWithError("no answered command within 60 s");
            break;
        }
        runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // The library takes seconds: 850 ms is passed as 0.85.
        state.SetIterationTime(runs.back() / 1000.0);
        state.PauseTiming();
        s.program->signal(SIGTERM);
        s.program->wait();
        state.ResumeTiming();
    }
    if (!runs.empty()) {
        std::sort(runs.begin(), runs.end());
        // The median, so one slow start doesn't decide the ratio: 900, 700 and 800 ms give 800. An
        // even count takes the upper of the two middle values.
        first_answer_ms[side->name] = runs[runs.size() / 2];
    }
}

void idle_memory(benchmark::State& state, const Side* side) {
    for (auto _ : state) {
        Started s = start(side->exe, side->args, side->name);
        if (!wait_for(s, side->answered, std::chrono::seconds(60))) {
            state.SkipWithError("no answered command within 60 s");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
        // Must be read before SIGTERM, while the process tree is still there.
        const double mib = pss_mib(s.program->pid());
        idle_pss[side->name] = mib;
        state.counters["pss_mib"] = mib;
        s.program->signal(SIGTERM);
        s.program->wait();
    }
}

void line(const char* what, const std::map<std::string, double>& m, const char* unit) {
    auto ours = m.find("hv-kiosk");
    auto bare = m.find("bare");
    // A benchmark filter or a timeout can leave a side out; the last test also keeps the division
    // below from a zero.
    if (ours == m.end() || bare == m.end() || bare->second <= 0) {
        std::printf("%s: comparison not run\n", what);
        return;
    }
    const double ratio = ours->second / bare->second;
    std::printf("%s: hv-kiosk %.1f %s, bare two-view program %.1f %s, ratio %.2fx (goal <= %.1fx)%s\n", what,
                ours->second, unit, bare->second, unit, ratio, goal, hv::bench::missed_mark(ratio <= goal));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--idle-secs=", 0) == 0)
            idle_secs = std::stoi(a.substr(12));
        else
            rest.push_back(argv[i]);
    }
    int rest_argc = static_cast<int>(rest.size());
    work_dir = std::filesystem::temp_directory_path() / fmt::format("hv-kiosk-bench-{}", ::getpid());
    std::filesystem::create_directories(work_dir);

    std::optional<std::filesystem::path> own_x;
    // An empty DISPLAY counts as none. The variable has to be set before the benchmarks run,
    // because start() copies it into each program's environment.
    if (const char* d = std::getenv("DISPLAY"); !d || !*d) {
        own_x = work_dir / "xvfb";
        if (std::system(fmt::format("'{}' start '{}'", HV_XVFB_SCRIPT, own_x->string()).c_str()) != 0) return 1;
        ::setenv("DISPLAY", (":" + read_file(*own_x / "display")).c_str(), 1);
        std::string d2 = std::getenv("DISPLAY");
        while (!d2.empty() && d2.back() == '\n') d2.pop_back();
        ::setenv("DISPLAY", d2.c_str(), 1);
    }

    // The registered benchmarks keep pointers to both sides, so these must outlive the run.
    static const Side ours{"hv-kiosk", HV_KIOSK_BIN, {"--windowed"}, "명령에 답했다"};
    static const Side bare{"bare", HV_BARE_BIN, {}, "answered main"};
    for (const Side* side : {&ours, &bare}) {
        benchmark::RegisterBenchmark(fmt::format("first_answer/{}", side->name).c_str(), first_answer, side)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // One iteration is enough here, as each one waits out the full idle time.
    for (const Side* side : {&ours, &bare})
        benchmark::RegisterBenchmark(fmt::format("idle_pss/{}", side->name).c_str(), idle_memory, side)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    benchmark::Initialize(&rest_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    line("exec to first answered command", first_answer_ms, "ms");
    line(fmt::format("summed PSS after {} s idle", idle_secs).c_str(), idle_pss, "MiB");
    // The server's folder lies inside work_dir, so it is stopped before that is removed.
    if (own_x) std::system(fmt::format("'{}' stop '{}'", HV_XVFB_SCRIPT, own_x->string()).c_str());
    std::filesystem::remove_all(work_dir);
    return hv::bench::exit_code();
}
