// agent-idle-bench: the real hv-boot supervising the real hv-agent on the sim machine, the kiosk
// account at the console and an idle launcher running, left alone for a stretch; beside them
// agent-idle-bare waiting on a pipe (the event-driven bare program) and the same program on
// hv-boot's 1 s and the agent's 2 s timers doing nothing else (the least any program keeping
// that timing costs). Processor time and wake-ups come from /proc for each, over the same stretch.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "hv/bench/goals.hpp"
#include "hv/platform/registry.hpp"
#include "hv/slots/folders.hpp"
#include "hv/testing/files.hpp"
#include "hv/testing/proc_usage.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/sim_kiosk.hpp"
#include "hv/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hv::testing::ProcUsage;

constexpr double goal = 1.25;
using hv::testing::kiosk_sid;
using hv::testing::kiosk_uid;

struct Options {
    int seconds = 120;
    std::string boot_bin = HV_BOOT_BIN;
    std::string agent_bin = HV_AGENT_BIN;
    std::string bare_bin = HV_IDLE_BARE_BIN;
};

using hv::testing::read_text;
using hv::testing::write_text;

// Of every thread: hv-boot's job thread is the one that starts the agent.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", parent), ec)) {
        std::istringstream in(read_text(task.path() / "children"));
        for (pid_t pid; in >> pid;) out.push_back(pid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A kiosk PC as hv-boot finds it at boot: its program folder with the built-in agent and the
// installed launcher (here the idle bare program), the kiosk root, the sim machine with the
// kiosk account logged on at the console, the launcher's data folder.
struct Pc {
    hv::testing::TempDir tmp;
    fs::path bin = tmp / "bin";
    fs::path root = tmp / "kiosk";
    fs::path agent_dir = hv::slots::agent_folder(root);
    fs::path sim_dir = tmp / "sim";
    fs::path pipes = tmp / "pipe";
    fs::path data = tmp / "data";
    fs::path console = tmp / "console.log";

    explicit Pc(const Options& opt) {
        ::umask(022);
        ::chmod(tmp.path().c_str(), 0755);
        fs::create_directories(bin);
        fs::copy_file(opt.boot_bin, bin / "hv-boot");
        fs::copy_file(opt.agent_bin, bin / "hv-agent.exe");
        fs::copy_file(opt.bare_bin, bin / "hv-launcher.exe");
        fs::create_directories(root);
        if (auto made = hv::slots::create_hardened_folder(agent_dir); !made)
            throw std::runtime_error(made.error().text());
        fs::create_directories(pipes);
        hv::testing::write_kiosk_at_console(sim_dir, pipes);
        // Logged on, so the account's hive is loaded.
        if (auto hive = hv::platform::Registry(hv::platform::SimRoot::at(sim_dir))
                            .create_key(hv::platform::RegRoot::users, kiosk_sid);
            !hive)
            throw std::runtime_error(hive.error().text());
        write_text(agent_dir / "config.json", R"({"kiosk_user_sid":")" + kiosk_sid + R"(","launcher":")" +
                                                  (bin / "hv-launcher.exe").string() + R"(","data_dir":")" +
                                                  data.string() + R"(","server":"wss://fleet.example"})");
        fs::create_directories(data);
        if (::chown(data.c_str(), kiosk_uid, kiosk_uid) != 0) throw std::runtime_error("데이터 폴더를 넘기지 못했다");
    }

    // The launcher the agent started outlives it, as on a kiosk; this one is ours to end.
    ~Pc() {
        const std::string record = read_text(agent_dir / "launcher-pid.json");
        if (auto at = record.find("\"pid\""); at != std::string::npos)
            if (auto digits = record.find_first_of("0123456789", at); digits != std::string::npos)
                ::kill(std::stoi(record.substr(digits)), SIGKILL);
    }
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    // hv-boot in a console at the default log level, its output and its agent's appended to one
    // file nobody reads during the run.
    std::unique_ptr<hv::testing::Program> start_boot() const {
        return std::make_unique<hv::testing::Program>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec \"$0\" --console --root \"$1\" >>\"$2\" 2>&1",
                                     (bin / "hv-boot").string(), root.string(), console.string()},
            hv::testing::Env{{"HV_SIM_ROOT", sim_dir.string()}, {"HV_PIPE_DIR", pipes.string()}});
    }
};

struct Row {
    Row(std::string n, pid_t p) : name(std::move(n)), pid(p) {}

    std::string name;
    pid_t pid = 0;
    ProcUsage first, last;
    const Row* timer = nullptr;  // the bare program on the same timer, for the second ratio

    double cpu_ms() const { return static_cast<double>(last.cpu_ns() - first.cpu_ns()) / 1e6; }
    std::uint64_t wakeups() const { return last.sleeps() - first.sleeps(); }
};

int run(const Options& opt) {
    Pc pc(opt);
    auto boot = pc.start_boot();
    // The agent has started the launcher once it records it.
    hv::testing::poll_until([&] { return fs::exists(pc.agent_dir / "launcher-pid.json"); }, 60s,
                            "에이전트가 런처를 띄우지 않았다:\n" + read_text(pc.console));
    const auto agents = children_of(boot->pid());
    if (agents.size() != 1) throw std::runtime_error("hv-boot 의 에이전트를 찾지 못했다");
    hv::testing::Program bare(opt.bare_bin, {});
    hv::testing::Program every_1s(opt.bare_bin, {"--every-ms", "1000"});
    hv::testing::Program every_2s(opt.bare_bin, {"--every-ms", "2000"});
    // Past the agent's first cycle: its settings pass and the clock resynchronisation.
    std::this_thread::sleep_for(3s);

    std::vector<Row> rows = {{"hv-boot", boot->pid()},
                             {"hv-agent", agents.front()},
                             {"bare, no timer", bare.pid()},
                             {"bare, 1 s timer", every_1s.pid()},
                             {"bare, 2 s timer", every_2s.pid()}};
    rows[0].timer = &rows[3];
    rows[1].timer = &rows[4];
    const std::string log_before = read_text(pc.console);
    for (auto& r : rows) r.first = hv::testing::proc_usage(r.pid);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(opt.seconds));
    for (auto& r : rows) r.last = hv::testing::proc_usage(r.pid);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string logged = read_text(pc.console).substr(log_before.size());
    if (children_of(boot->pid()) != agents) throw std::runtime_error("에이전트가 도중에 바뀌었다:\n" + logged);

    std::cout << fmt::format(
        "agent-idle-bench: hv-boot supervising hv-agent, the kiosk account at the console and its launcher idle, "
        "for {:.0f} s\nratio to bare: against the bare program waiting on a pipe with no timer; ratio to timer: "
        "against the bare program on the same timer (1 s for hv-boot, 2 s for hv-agent), the least that timing "
        "costs; goal <= {:.2f}x of each\n",
        elapsed, goal);
    std::cout << fmt::format("{:<16} {:>9} {:>9} {:>7} {:>13} {:>10} {:>16} {:>16}\n", "program", "CPU (ms)",
                             "wake-ups", "woken", "CPU/wake (us)", "CPU/s (us)", "ratio to bare", "ratio to timer");
    const Row& bare_row = rows[2];
    auto ratio = [&](double ours, double theirs) {
        if (theirs <= 0 && ours <= 0) return std::string("-");
        if (theirs <= 0) return fmt::format("inf{}", hv::bench::missed_mark(false));
        const double r = ours / theirs;
        return fmt::format("{:.2f}{}", r, hv::bench::missed_mark(r <= goal));
    };
    for (const auto& r : rows) {
        const bool ours = r.timer != nullptr;
        const double per_wake = r.wakeups() ? r.cpu_ms() * 1000 / static_cast<double>(r.wakeups()) : 0;
        std::cout << fmt::format("{:<16} {:>9.3f} {:>9} {:>7} {:>13.1f} {:>10.1f} {:>16} {:>16}\n", r.name, r.cpu_ms(),
                                 r.wakeups(), hv::testing::threads_woken(r.first, r.last), per_wake,
                                 r.cpu_ms() * 1000 / elapsed, ours ? ratio(r.cpu_ms(), bare_row.cpu_ms()) : "",
                                 ours ? ratio(r.cpu_ms(), r.timer->cpu_ms()) : "");
    }
    std::cout << fmt::format("lines logged by hv-boot and hv-agent over the stretch: {}\n",
                             std::count(logged.begin(), logged.end(), '\n'));
    boot->signal(SIGKILL);
    for (pid_t pid : agents) ::kill(pid, SIGKILL);
    boot->wait();
    return hv::bench::exit_code();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"agent-idle-bench: 할 일 없는 hv-boot 와 hv-agent 의 CPU 를 맨 프로그램과 견준다"};
    Options opt;
    app.add_option("--seconds", opt.seconds, "재는 시간(초)")->check(CLI::Range(1, 86'400))->capture_default_str();
    app.add_option("--boot-bin", opt.boot_bin, "hv-boot 실행 파일")->capture_default_str();
    app.add_option("--agent-bin", opt.agent_bin, "hv-agent 실행 파일")->capture_default_str();
    app.add_option("--bare-bin", opt.bare_bin, "파이프만 기다리는 맨 프로그램")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::cerr << "오류: " << e.what() << "\n";
        return 1;
    }
}
