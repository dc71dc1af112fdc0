/*
 * Runs a server as a child process on chosen cores and reads what it and the machine cost from
 * /proc. start_server forks through start_pinned, waits in wait_accepting and then settles which
 * process is measured; the ServerProcess it returns owns the child, and its destructor calls stop.
 * CPU seconds and machine ticks are running totals, so the cost of a phase is the difference of
 * two readings. verify_cpu_us times bare signature checks as a yardstick.
 */
#include "server_child.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common.hpp"
#include "hv/crypto.hpp"
#include "hv/testing/program.hpp"

namespace hv::bench::fleet {

void ServerProcess::stop() {
    // A moved-from or already stopped object holds -1, and kill with -1 would signal every process
    // this user may signal.
    if (pid <= 0) return;
    // The server under a prefix is told first: a tracer such as strace passes no signal on,
    // and once it has gone the server would run on.
    if (below) ::syscall(SYS_pidfd_send_signal, below.get(), SIGTERM, nullptr, 0);
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Once the loop has reaped the child, this waitpid returns -1 rather than 0, so SIGKILL goes
    // only to a child still running after about 5 s (100 waits of 50 ms).
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // The server under a prefix is not this process's own child, so waitpid cannot wait for it.
    // Its pidfd turns readable when it ends; poll returning 0 means 5 s passed without that.
    if (below) {
        pollfd ended{below.get(), POLLIN, 0};
        if (::poll(&ended, 1, 5000) == 0) ::syscall(SYS_pidfd_send_signal, below.get(), SIGKILL, nullptr, 0);
        below.reset();
    }
    pid = -1;
}

void pin_to(int first, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c < first + count; ++c) CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

void wait_accepting(const ServerProcess& s, const std::string& what, const std::string& log) {
    for (int i = 0; i < 200; ++i) {
        asio::io_context io;
        tcp::socket sock(io);
        boost::system::error_code ec;
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port), ec);
        if (!ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error(what + " did not start (see " + log + ")");
}

namespace {

// The process running `bin` at or below `root` (a profiler's child); `root` when none is found.
pid_t process_below(pid_t root, const std::string& bin) {
    std::error_code ec;
    const auto want = std::filesystem::canonical(bin, ec);
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        // The exe link holds a resolved path, hence the canonical form of `bin`. A failed read
        // gives an empty path, which would equal an empty `want`, so `ec` must be clear too.
        if (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == want && !ec) return pid;
        for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
            std::ifstream children(task.path() / "children");
            for (pid_t child = 0; children >> child;) todo.push_back(child);
        }
    }
    return root;
}

// ---- raw verify rate -----------------------------------------------------------------------

double raw_verify_rate(int threads, int first_core, double secs) {
    auto key = hv::crypto::P256SigningKey::generate();
    const auto pub = key.public_key_compressed();
    const std::string msg(64, 'm');
    const auto sig = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> pool;
    const auto until = Clock::now() + std::chrono::duration<double>(secs);
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            pin_to(first_core + t, 1);
            // Counted locally and added to `total` once, so the threads do not contend for it
            // while being timed; the clock is read only once per 50 verifies.
            std::uint64_t n = 0;
            while (Clock::now() < until) {
                for (int i = 0; i < 50; ++i)
                    n += hv::crypto::p256_verify(
                        pub, std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()), sig);
            }
            total += n;
        });
    for (auto& th : pool) th.join();
    return static_cast<double>(total) / secs;
}

}  // namespace

pid_t start_pinned(std::vector<std::string> argv, int cores, const std::string& log,
                   std::initializer_list<std::pair<const char*, const char*>> env) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Affinity survives exec and is inherited by new threads and children, so a server started
        // by a prefix is pinned as well.
        pin_to(0, cores);
        FILE* f = std::fopen(log.c_str(), "w");
        if (f) {
            ::dup2(fileno(f), 1);
            ::dup2(fileno(f), 2);
        }
        for (const auto& [name, value] : env) ::setenv(name, value, 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

ServerProcess start_server(const std::string& bin, const std::vector<std::string>& prefix,
                           const std::filesystem::path& dir, int cores) {
    const std::string db = (dir / "control.db").string();
    if (hv::testing::run(bin, {"--db", db, "set-password", "--stdin"}, {}, std::string(kPassword) + "\n").code != 0)
        throw std::runtime_error("set-password failed");
    ServerProcess s;
    s.port = hv::testing::free_port();
    const std::string listen = fmt::format("127.0.0.1:{}", s.port);
    const std::string log = (dir / "server.log").string();
    // A prefix (a profiler) runs the server under it.
    std::vector<std::string> argv = prefix;
    for (const char* a : {bin.c_str(), "--listen", listen.c_str(), "--db", db.c_str()}) argv.emplace_back(a);
    s.pid = start_pinned(std::move(argv), cores, log, {{"HV_LOG", "warn"}});
    // The port must answer before process_below looks, as a prefix may not have launched the
    // server yet. If this throws, the destructor of `s` stops the child.
    wait_accepting(s, "hv-server", log);
    s.measured = prefix.empty() ? s.pid : process_below(s.pid, bin);
    if (s.measured != s.pid) s.below = hv::Fd(static_cast<int>(::syscall(SYS_pidfd_open, s.measured, 0)));
    return s;
}

std::uint64_t rss_kib(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

double cpu_seconds(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // The second field, the program's name in parentheses, may itself hold blanks or a ')', so
    // counting starts after the last one, at field 3. Fields 14 and 15 are user and system ticks:
    // 250 and 50 at 100 ticks a second give 3.0 s.
    auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

MachineTicks machine_ticks() {
    std::ifstream f("/proc/stat");
    std::string cpu;
    MachineTicks t;
    f >> cpu;
    // Steal is the eighth number, at index 7. The guest times after it are already counted in user
    // and nice, so reading on would count them twice.
    for (int i = 0; i < 8; ++i) {
        unsigned long long v = 0;
        if (!(f >> v)) break;
        t.total += v;
        if (i == 7) t.steal = v;
    }
    return t;
}

// `a` is the earlier reading, since the differences are unsigned. Total going from 1000 to 3000
// and steal from 10 to 110 gives 100 / 2000 = 0.05.
double steal_share(const MachineTicks& a, const MachineTicks& b) {
    const auto total = b.total - a.total;
    return total > 0 ? static_cast<double>(b.steal - a.steal) / static_cast<double>(total) : 0;
}

// The raw verify's CPU time on the server's cores: the median of three samples.
double verify_cpu_us(int server_cores, double secs) {
    std::vector<double> costs;
    // Core time per verify: 4 cores reaching 80000 verifies a second together give 4 * 1e6 / 80000
    // = 50 us.
    for (int i = 0; i < 3; ++i) costs.push_back(server_cores * 1e6 / raw_verify_rate(server_cores, 0, secs));
    return percentile(costs, 0.5);
}

}  // namespace hv::bench::fleet
