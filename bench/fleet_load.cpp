// fleet-load: drives a real hv-server over loopback with simulated kiosks and operators that
// speak the real protocol, and prints one table of figures.
//
// The server runs as a child process pinned to part of the machine's cores and the kiosks and
// operators run on the rest. The raw verify rate is measured on the server's cores while the
// server idles, so "handshakes per second against the raw P-256 verify rate" compares like
// with like.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bare_peer.hpp"
#include "hv/async/io_pool.hpp"
#include "hv/client/connection.hpp"
#include "hv/client/requests.hpp"
#include "hv/crypto.hpp"
#include "hv/fd.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/proto/report.hpp"
#include "hv/testing/kiosk.hpp"
#include "hv/testing/link.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using hv::testing::Link;
using namespace hv::proto;

constexpr const char* kPassword = "load-test-password-1";

std::string device_url(std::uint16_t port) { return fmt::format("ws://127.0.0.1:{}/v1/device", port); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- the server child --------------------------------------------------------------------

struct ServerProcess {
    pid_t pid = -1;       // the child started, a prefix (a profiler) when one was given
    pid_t measured = -1;  // the server itself, whose CPU time and memory the figures are
    hv::Fd below;         // the server under a prefix, held by a pidfd so its number cannot be reused
    std::uint16_t port = 0;

    ServerProcess() = default;
    ServerProcess(ServerProcess&& o) noexcept
        : pid(std::exchange(o.pid, -1)), measured(o.measured), below(std::move(o.below)), port(o.port) {}
    ServerProcess& operator=(ServerProcess&& o) noexcept {
        if (this != &o) {
            stop();
            pid = std::exchange(o.pid, -1);
            measured = o.measured;
            below = std::move(o.below);
            port = o.port;
        }
        return *this;
    }
    ~ServerProcess() { stop(); }
    void stop() {
        if (pid <= 0) return;
        // The server under a prefix is told first: a tracer such as strace passes no signal on,
        // and once it has gone the server would run on.
        if (below) ::syscall(SYS_pidfd_send_signal, below.get(), SIGTERM, nullptr, 0);
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        if (below) {
            pollfd ended{below.get(), POLLIN, 0};
            if (::poll(&ended, 1, 5000) == 0) ::syscall(SYS_pidfd_send_signal, below.get(), SIGKILL, nullptr, 0);
            below.reset();
        }
        pid = -1;
    }
};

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

// The process running `bin` at or below `root` (a profiler's child); `root` when none is found.
pid_t process_below(pid_t root, const std::string& bin) {
    std::error_code ec;
    const auto want = std::filesystem::canonical(bin, ec);
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        if (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == want && !ec) return pid;
        for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
            std::ifstream children(task.path() / "children");
            for (pid_t child = 0; children >> child;) todo.push_back(child);
        }
    }
    return root;
}

// Starts `argv` (a bare name is looked up on PATH) in a child pinned to the first `cores` cores,
// with its output in `log` and `env` added to its environment.
pid_t start_pinned(std::vector<std::string> argv, int cores, const std::string& log,
                   std::initializer_list<std::pair<const char*, const char*>> env = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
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

// The machine's CPU time so far, in clock ticks: all of it, and the part the host gave to
// others while this machine wanted it (a virtual machine's stolen time).
struct MachineTicks {
    unsigned long long total = 0;
    unsigned long long steal = 0;
};

MachineTicks machine_ticks() {
    std::ifstream f("/proc/stat");
    std::string cpu;
    MachineTicks t;
    f >> cpu;
    for (int i = 0; i < 8; ++i) {
        unsigned long long v = 0;
        if (!(f >> v)) break;
        t.total += v;
        if (i == 7) t.steal = v;
    }
    return t;
}

double steal_share(const MachineTicks& a, const MachineTicks& b) {
    const auto total = b.total - a.total;
    return total > 0 ? static_cast<double>(b.steal - a.steal) / static_cast<double>(total) : 0;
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

// ---- the load's loops -----------------------------------------------------------------------

// One loop per load core. Polled, a loop never sleeps: on this machine a thread woken from
// sleep costs its waker a trip through the host, and on loopback the waker is the server,
// which would pay for waking the kiosks. Real kiosks sit on machines of their own, where
// that cost never reaches the server. The loops poll while the kiosks connect and sleep
// afterwards, so the spinning does not take the host's time from the server while reports
// and commands are measured.
class LoadLoops {
public:
    LoadLoops(std::size_t loops, bool poll) : pool_(loops) {
        if (!poll) {
            pool_.start();
            return;
        }
        for (std::size_t i = 0; i < pool_.size(); ++i)
            pollers_.emplace_back([this, loop = &pool_.at(i)] {
                while (polling_.load(std::memory_order_relaxed)) loop->poll();
            });
    }
    ~LoadLoops() { stop(); }
    hv::async::IoPool& pool() { return pool_; }
    // From polling to sleeping loops.
    void settle() {
        if (pollers_.empty()) return;
        end_polling();
        pool_.start();
    }
    void stop() {
        end_polling();
        pool_.stop();
        pool_.join();
    }

private:
    void end_polling() {
        polling_ = false;
        for (auto& t : pollers_)
            if (t.joinable()) t.join();
        pollers_.clear();
    }

    hv::async::IoPool pool_;
    std::atomic<bool> polling_{true};
    std::vector<std::thread> pollers_;
};

// ---- kiosks --------------------------------------------------------------------------------

struct Kiosk {
    hv::testing::KioskIdentity identity;
    // Where its connections leave from: the kernel picks a connection's local port by
    // walking the ports in use towards one server address, which past some ten thousand
    // connections from one address grows slower with every kiosk and held back the arrivals.
    asio::ip::address source;
    DevicePublicKey pub = identity.public_key();
    std::shared_ptr<Link> link;
    std::uint64_t seq = 0;
    std::mt19937 rng{static_cast<unsigned>(std::hash<std::string>{}(identity.id().str()))};
    // The sizes of the server's other messages after the welcome (under Run::pushed_mu).
    std::vector<std::size_t> pushed;
};

struct Run {
    std::uint16_t port = 0;
    std::atomic<int> welcomed{0};
    std::atomic<int> pending{0};
    std::atomic<int> failed{0};
    std::atomic<std::uint64_t> reports{0};
    std::atomic<bool> reporting{false};
    std::atomic<bool> stopping{false};
    double report_interval_s = 30;
    // Sizes of the server's messages, for the reference to answer with the same.
    std::atomic<std::size_t> challenge_bytes{0};
    std::atomic<std::size_t> welcome_bytes{0};
    std::atomic<std::size_t> command_bytes{0};
    std::mutex pushed_mu;
};

std::string report_frame(std::uint64_t seq, const Kiosk& k, std::mt19937& rng) {
    auto report = std::make_shared<LauncherReport>();
    report->launcher_version = "0.1.0";
    report->host = HostInfo{"kiosk-" + k.identity.id().str(), "Windows 11 Pro 23H2"};
    report->metrics = HostMetrics{static_cast<float>(rng() % 1000) / 10.0f, 3100, 8192, 120000, 86400 + seq};
    report->app = AppReport{AppState::Running, "2026.11.09-1", 0};
    return hv::json::encode(hv::testing::report_up(std::move(report), seq));
}

// Sends the kiosk's reports on its own timer, the first at a random point of the interval.
// Coroutine parameters, not lambda captures: the coroutine outlives any lambda object.
asio::awaitable<void> reporter(Kiosk& k, Run& run) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto interval = std::chrono::duration<double>(run.report_interval_s);
    t.expires_after(
        std::chrono::duration_cast<Clock::duration>(interval * (static_cast<double>(k.rng() % 1000) / 1000.0)));
    while (!run.stopping) {
        co_await t.async_wait(asio::use_awaitable);
        if (run.stopping) break;
        if (run.reporting) {
            k.link->send(report_frame(++k.seq, k, k.rng));
            ++run.reports;
        }
        t.expires_after(std::chrono::duration_cast<Clock::duration>(interval));
    }
}

// The next message; throws once the link has ended.
asio::awaitable<std::string> next_text(Link& link) {
    auto got = co_await link.read();
    if (got.ec) throw boost::system::system_error(got.ec);
    co_return std::move(got.data);
}

// A failed open ends the session or login that asked for it.
asio::awaitable<void> open_or_throw(Link& link, std::string url, const hv::net::ConnectOptions& options = {}) {
    if (auto opened = co_await link.open(std::move(url), options); !opened)
        throw std::runtime_error(opened.error().text());
}

hv::net::ConnectOptions leaving_from(const Kiosk& k) {
    hv::net::ConnectOptions options;
    options.local_address = k.source;
    return options;
}

// Kiosks per loopback source address: well under the local ports one address pair offers
// a connect (every other port of the range, some 14,000 here).
constexpr int kiosks_per_source = 5000;

// Runs on the kiosk's own loop (k.link's).
asio::awaitable<void> kiosk_session(Kiosk& k, Run& run) {
    try {
        auto ex = co_await asio::this_coro::executor;
        // Named (g++ 12 rule: hv/async/named_arguments.hpp).
        const hv::net::ConnectOptions from = leaving_from(k);
        co_await open_or_throw(*k.link, device_url(run.port), from);
        k.link->send(
            hv::json::encode(DeviceUp(k.identity.hello(ProtoVersion{1, 0}, "0.1.0", HostInfo{"kiosk", "Windows 11"}))));
        const std::string first = co_await next_text(*k.link);
        run.challenge_bytes.store(first.size(), std::memory_order_relaxed);
        auto challenge = hv::json::decode<DeviceDown>(first);
        auto* c = challenge ? std::get_if<DeviceDownChallenge>(&*challenge) : nullptr;
        if (!c) throw std::runtime_error("no challenge");
        k.link->send(hv::json::encode(k.identity.proof(c->nonce)));
        bool reporter_started = false;
        while (!run.stopping) {
            const std::string text = co_await next_text(*k.link);
            auto frame = hv::json::decode<DeviceDown>(text);
            if (!frame) continue;
            if (std::holds_alternative<DeviceDownPending>(*frame)) {
                ++run.pending;
            } else if (std::holds_alternative<DeviceDownWelcome>(*frame)) {
                run.welcome_bytes.store(text.size(), std::memory_order_relaxed);
                ++run.welcomed;
                if (!reporter_started) {
                    reporter_started = true;
                    // Reports on their own timer, spread over the interval.
                    asio::co_spawn(ex, reporter(k, run), asio::detached);
                }
            } else if (auto* cmd = std::get_if<DeviceDownCommand>(&*frame)) {
                run.command_bytes.store(text.size(), std::memory_order_relaxed);
                k.link->send(hv::json::encode(hv::testing::result_up(cmd->id, CommandReply(CommandReplyDone{}))));
            } else if (auto* rej = std::get_if<DeviceDownRejected>(&*frame)) {
                (void)rej;
                throw std::runtime_error("rejected");
            } else if (reporter_started) {
                std::lock_guard lock(run.pushed_mu);
                k.pushed.push_back(text.size());
            }
        }
    } catch (...) {
        if (!run.stopping) ++run.failed;
    }
}

// From one timed fleet answer's arrival to the next request, on both sides. The server's
// operator decodes each answer before it asks again (some 25 ms at 10,000 kiosks); a reference
// that asked at once found its peer's threads still awake and its caches warm, where the
// server's had gone to sleep.
constexpr std::chrono::milliseconds snapshot_gap{100};

// ---- operators -----------------------------------------------------------------------------

class Operator {
public:
    explicit Operator(asio::io_context& loop) : link_(std::make_shared<Link>(loop.get_executor())) {}
    auto executor() { return link_->executor(); }

    asio::awaitable<void> login(std::uint16_t port) {
        co_await open_or_throw(*link_, fmt::format("ws://127.0.0.1:{}/v1/operator", port));
        link_->send(hv::json::encode(hv::testing::password_hello(kPassword, "fleet-load")));
        const std::string text = co_await next_text(*link_);
        auto welcome = hv::json::decode<OperatorDown>(text);
        if (!welcome || !std::holds_alternative<OperatorDownWelcome>(*welcome))
            throw std::runtime_error("operator login refused");
    }

    // One request; gives the result once its response arrived.
    asio::awaitable<RequestResult> request(OperatorRequest req) {
        const std::uint64_t id = ++next_;
        std::string text = hv::json::encode(OperatorUp(OperatorUpRequest{id, std::move(req)}));
        // Timed from here on the link's own loop, as the reference's operator times its asks.
        last_sent_ = Clock::now();
        link_->send(std::move(text));
        for (;;) {
            const std::string text = co_await next_text(*link_);
            last_arrival_ = Clock::now();  // written and carried; our own reading comes after
            last_size_ = text.size();
            auto down = hv::json::decode<OperatorDown>(text);
            if (!down) throw std::runtime_error("unreadable answer: " + down.error().text());
            if (auto* r = std::get_if<OperatorDownResponse>(&*down); r && r->re == id) co_return r->result;
        }
    }

    std::size_t last_size() const { return last_size_; }
    Clock::time_point last_arrival() const { return last_arrival_; }
    // The last request: sent to its answer received, in ms.
    double last_ms() const { return std::chrono::duration<double, std::milli>(last_arrival_ - last_sent_).count(); }

private:
    std::shared_ptr<Link> link_;
    std::uint64_t next_ = 0;
    std::size_t last_size_ = 0;
    Clock::time_point last_arrival_{};
    Clock::time_point last_sent_{};
};

bool is_ok(const RequestResult& r) { return std::holds_alternative<OperatorResponse>(r); }

struct Relayed {
    std::mutex mu;
    std::vector<double> latencies_ms;
    std::atomic<int> failures{0};
    std::atomic<std::size_t> response_bytes{0};  // the answer's size, for the reference
};

// One operator relaying restart_app to random kiosks, one at a time, until the count or the
// time runs out.
asio::awaitable<void> relay(Operator& op, const std::vector<std::unique_ptr<Kiosk>>& kiosks, int count,
                            Clock::time_point until, unsigned seed, Relayed& out) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count && Clock::now() < until; ++i) {
        const auto& k = kiosks[rng() % kiosks.size()];
        // Named first (g++ 12 rule: hv/async/named_arguments.hpp).
        OperatorRequest req(OperatorRequestCommand{k->identity.id(), DeviceCommand(DeviceCommandRestartApp{})});
        RequestResult r = co_await op.request(std::move(req));
        const double ms = op.last_ms();
        out.response_bytes.store(op.last_size(), std::memory_order_relaxed);
        if (!is_ok(r)) {
            ++out.failures;
            continue;
        }
        std::lock_guard lock(out.mu);
        out.latencies_ms.push_back(ms);
    }
}

// ---- the run -------------------------------------------------------------------------------

double percentile(std::vector<double> v, double p);

struct Options {
    int kiosks = 1000;
    double report_interval_s = 30;
    int operators = 2;
    double duration_s = 60;
    int via_waiting_list = 3;
    int approved = 0;    // devices approved in the database before the measured server starts
    int commands = 200;  // per operator
    int parallel = 256;  // handshakes in flight at once
    int server_cores =
        0;  // 0: two fifths of the machine, since a simulated kiosk costs more than the server spends on it
    bool poll = true;
    std::string server_bin;
    std::vector<std::string> server_prefix;
    std::string hvk_bin;  // when set, `hvk status` is timed against a bare client
    int hvk_runs = 5;
    int snapshots = 5;         // fleet requests timed on each side
    bool reference = true;     // the bare reference peer after the real run
    double verify_secs = 3;    // each of the three raw verify samples
    double hold_s = 0;         // kiosks keep reporting this long, memory sampled every 30 s
    double leave_wait_s = 60;  // after every kiosk has left, until the server's memory is taken
};

// `hvk --json status` and `hvk status` against a bare client's connect, fleet request and
// decode of the same fleet, each the median of `runs`, in seconds. The bare client runs as a
// process of its own, started as hvk is, since a process's start and first pages are part of
// what any command-line client costs; the same calls inside this warm process are shown beside.
struct HvkFigures {
    double bare_s = 0;
    double in_process_s = 0;
    double json_s = 0;
    double text_s = 0;
    std::size_t devices = 0;
};

HvkFigures time_hvk(const Options& opt, std::uint16_t port, const std::filesystem::path& dir) {
    const std::string server = fmt::format("ws://127.0.0.1:{}", port);
    const std::filesystem::path operators = dir / "operator";
    ::setenv("HV_OPERATOR_DIR", operators.c_str(), 1);
    const std::filesystem::path store = operators / "sessions";
    const std::string label = "fleet-load (hvk)";
    // Named options (g++ 12 rule: hv/async/named_arguments.hpp).
    const hv::client::ClientOptions options;
    asio::io_context io;
    auto finish = [&io]<class T>(asio::awaitable<T> task) {
        std::optional<T> out;
        auto keep = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
        asio::co_spawn(io, keep, [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.restart();
        io.run();
        return std::move(*out);
    };
    auto login = finish(hv::client::login_with_password(server, label, kPassword, store, options));
    if (!login) throw std::runtime_error("hvk login: " + login.error().text());

    auto bare = [&]() -> asio::awaitable<hv::Result<FleetSnapshot>> {
        auto c = co_await hv::client::connect_with_ticket(server, label, store, options);
        if (!c) co_return hv::fail(std::move(c.error()));
        co_return co_await hv::client::request_fleet(*c);
    };
    HvkFigures f;
    std::vector<double> bare_s, in_process_s, json_s, text_s;
    const hv::testing::Env env{{"HV_OPERATOR_DIR", operators.string()}};
    for (int i = 0; i < opt.hvk_runs; ++i) {
        auto t = Clock::now();
        auto fleet = finish(bare());
        in_process_s.push_back(seconds_since(t));
        if (!fleet) throw std::runtime_error("fleet: " + fleet.error().text());
        f.devices = fleet->devices.size();

        t = Clock::now();
        auto own = hv::testing::run(HV_BARE_CLIENT_BIN, {server, label, store.string()}, env);
        bare_s.push_back(seconds_since(t));
        if (own.code != 0 || own.out != fmt::format("{}\n", f.devices))
            throw std::runtime_error("fleet-bare-client: " + own.err + own.out);

        t = Clock::now();
        auto json = hv::testing::run(opt.hvk_bin, {"--server", server, "--json", "status"}, env);
        json_s.push_back(seconds_since(t));
        if (json.code != 0) throw std::runtime_error("hvk --json status: " + json.err);

        t = Clock::now();
        auto text = hv::testing::run(opt.hvk_bin, {"--server", server, "status"}, env);
        text_s.push_back(seconds_since(t));
        if (text.code != 0) throw std::runtime_error("hvk status: " + text.err);
    }
    f.bare_s = percentile(bare_s, 0.5);
    f.in_process_s = percentile(in_process_s, 0.5);
    f.json_s = percentile(json_s, 0.5);
    f.text_s = percentile(text_s, 0.5);
    return f;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Runs one operator coroutine on the operator's strand and waits for it.
template <class T>
T block_on(Operator& op, asio::awaitable<T> f) {
    return asio::co_spawn(op.executor(), std::move(f), asio::use_future).get();
}

// ---- the reference ------------------------------------------------------------------------

// The sizes of what kiosks and operators send at each step, taken from the real messages.
struct UpSizes {
    std::size_t hello = 0;
    std::size_t proof = 0;
    std::size_t result = 0;
    std::size_t login = 0;
    std::size_t fleet = 0;
    std::size_t command = 0;
};

UpSizes up_sizes(const Kiosk& k) {
    UpSizes u;
    u.hello = hv::json::encode(DeviceUp(k.identity.hello(ProtoVersion{1, 0}, "0.1.0", HostInfo{"kiosk", "Windows 11"})))
                  .size();
    u.proof = hv::json::encode(k.identity.proof(ChallengeNonce{})).size();
    u.result = hv::json::encode(hv::testing::result_up(1, CommandReply(CommandReplyDone{}))).size();
    u.login = hv::json::encode(hv::testing::password_hello(kPassword, "fleet-load")).size();
    u.fleet = hv::json::encode(OperatorUp(OperatorUpRequest{1, OperatorRequest(OperatorRequestFleet{})})).size();
    u.command =
        hv::json::encode(
            OperatorUp(OperatorUpRequest{
                1, OperatorRequest(OperatorRequestCommand{k.identity.id(), DeviceCommand(DeviceCommandRestartApp{})})}))
            .size();
    return u;
}

ServerProcess start_reference(const std::filesystem::path& dir, int cores, const hv::bench::bare::Sizes& sizes) {
    ServerProcess s;
    s.port = hv::testing::free_port();
    const std::string log = (dir / "reference.log").string();
    std::string listed =
        fmt::format("{},{},{},{},{}", sizes.challenge, sizes.welcome, sizes.command, sizes.response, sizes.snapshot);
    for (const std::size_t size : sizes.after_welcome) listed += fmt::format(",{}", size);
    s.pid = start_pinned({"/proc/self/exe", "--bare-serve", std::to_string(s.port), "--bare-loops",
                          std::to_string(cores), "--bare-sizes", listed},
                         cores, log);
    s.measured = s.pid;
    wait_accepting(s, "the reference peer", log);
    return s;
}

std::uint64_t head_number(std::string_view text, int which) {
    std::size_t at = 1;
    std::uint64_t v = 0;
    for (int i = 0; i <= which; ++i) {
        while (at < text.size() && text[at] == ' ') ++at;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), v);
        if (ec != std::errc()) return 0;
        at = static_cast<std::size_t>(end - text.data());
    }
    return v;
}

// A kiosk against the reference: the same steps and sizes, no JSON and no signature.
asio::awaitable<void> reference_session(Kiosk& k, std::size_t index, Run& run, const UpSizes& up) {
    using hv::bench::bare::padded;
    try {
        auto ex = co_await asio::this_coro::executor;
        // Named (g++ 12 rule: hv/async/named_arguments.hpp).
        const hv::net::ConnectOptions from = leaving_from(k);
        co_await open_or_throw(*k.link, device_url(run.port), from);
        k.link->send(padded(fmt::format("H {}", index), up.hello));
        (void)co_await next_text(*k.link);
        k.link->send(padded("P", up.proof));
        (void)co_await next_text(*k.link);
        ++run.welcomed;
        asio::co_spawn(ex, reporter(k, run), asio::detached);
        while (!run.stopping) {
            const std::string text = co_await next_text(*k.link);
            if (text.starts_with('C'))
                k.link->send(padded(fmt::format("R {} {}", head_number(text, 0), head_number(text, 1)), up.result));
        }
    } catch (...) {
        if (!run.stopping) ++run.failed;
    }
}

class ReferenceOperator {
public:
    ReferenceOperator(asio::io_context& loop, std::size_t index, const UpSizes& up)
        : link_(std::make_shared<Link>(loop.get_executor())), index_(index), up_(up) {}
    auto executor() { return link_->executor(); }

    asio::awaitable<void> login(std::uint16_t port) {
        co_await open_or_throw(*link_, fmt::format("ws://127.0.0.1:{}/v1/operator", port));
        link_->send(hv::bench::bare::padded(fmt::format("O {}", index_), up_.login));
        (void)co_await next_text(*link_);
    }
    // The fleet: asked to received, in ms.
    asio::awaitable<double> fleet() {
        const auto t = Clock::now();
        link_->send(hv::bench::bare::padded("F", up_.fleet));
        for (;;) {
            const std::string text = co_await next_text(*link_);
            if (text.starts_with('S')) {
                last_arrival_ = Clock::now();
                co_return std::chrono::duration<double, std::milli>(last_arrival_ - t).count();
            }
        }
    }
    Clock::time_point last_arrival() const { return last_arrival_; }
    asio::awaitable<void> relay(std::size_t kiosk) {
        const std::uint64_t seq = ++next_;
        link_->send(hv::bench::bare::padded(fmt::format("X {} {}", kiosk, seq), up_.command));
        for (;;) {
            const std::string text = co_await next_text(*link_);
            if (text.starts_with('A') && head_number(text, 0) == seq) co_return;
        }
    }

private:
    std::shared_ptr<Link> link_;
    std::size_t index_;
    UpSizes up_;
    std::uint64_t next_ = 0;
    Clock::time_point last_arrival_{};
};

// What one side (the server or the reference) cost.
struct Side {
    int handshakes = 0;
    int failed = 0;
    double handshake_cpu_us = 0;
    double memory_per_kiosk_kib = 0;
    double snapshot_ms = 0;
    std::vector<double> relayed_ms;
    std::vector<double> flush_ms;  // the reference's: a durable 4 KiB write while it relays
};

// What the disk takes to make a small write durable, as a commit's flush does, once a
// millisecond until `done`: the part of a relayed command the bare reference, which keeps
// no state, never pays.
std::vector<double> sample_flushes(const std::filesystem::path& file, const std::atomic<bool>& done) {
    std::vector<double> out;
    const hv::Fd file_fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file_fd) return out;
    const int fd = file_fd.get();
    // Laid out and flushed once first, so each sample rewrites pages the file already has.
    const std::string page(4096, 'x');
    constexpr int pages = 256;
    for (int i = 0; i < pages; ++i) (void)::pwrite(fd, page.data(), page.size(), static_cast<off_t>(i) * 4096);
    (void)::fsync(fd);
    for (int i = 0; !done.load(); ++i) {
        const auto next = Clock::now() + std::chrono::milliseconds(1);
        (void)::pwrite(fd, page.data(), page.size(), static_cast<off_t>(i % pages) * 4096);
        const auto t = Clock::now();
        (void)::fdatasync(fd);
        out.push_back(seconds_since(t) * 1000);
        std::this_thread::sleep_until(next);
    }
    std::filesystem::remove(file);
    return out;
}

Side run_reference(const Options& opt, int server_cores, int load_cores, std::vector<std::unique_ptr<Kiosk>>& kiosks,
                   const hv::bench::bare::Sizes& sizes, const std::filesystem::path& dir) {
    const UpSizes up = up_sizes(*kiosks.front());
    ServerProcess ref = start_reference(dir, server_cores, sizes);
    LoadLoops loops(static_cast<std::size_t>(load_cores), opt.poll);
    hv::async::IoPool& pool = loops.pool();
    // The kiosks outlive these loops: their links go once the loops have stopped and before
    // the loops (and the services the links were made with) do.
    struct DropLinks {
        std::vector<std::unique_ptr<Kiosk>>& kiosks;
        ~DropLinks() {
            for (auto& k : kiosks) k->link.reset();
        }
    } drop_links{kiosks};
    struct StopFirst {
        LoadLoops& loops;
        ~StopFirst() { loops.stop(); }
    } stop_first{loops};
    Run state;
    state.port = ref.port;
    state.report_interval_s = opt.report_interval_s;
    for (std::size_t i = 0; i < kiosks.size(); ++i) {
        kiosks[i]->link = std::make_shared<Link>(pool.at(i).get_executor());
        kiosks[i]->seq = 0;
    }

    Side side;
    const std::uint64_t rss_before = rss_kib(ref.measured);
    const double cpu0 = cpu_seconds(ref.measured);
    for (std::size_t i = 0; i < kiosks.size(); ++i) {
        while (static_cast<int>(i) - (state.welcomed + state.failed) >= opt.parallel)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        asio::co_spawn(kiosks[i]->link->executor(), reference_session(*kiosks[i], i, state, up), asio::detached);
    }
    const auto deadline = Clock::now() + std::chrono::duration<double>(std::max(30.0, opt.kiosks / 100.0));
    while (state.welcomed + state.failed < opt.kiosks && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    side.handshakes = state.welcomed;
    side.failed = state.failed;
    side.handshake_cpu_us = (cpu_seconds(ref.measured) - cpu0) * 1e6 / std::max(1, side.handshakes);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    side.memory_per_kiosk_kib =
        (static_cast<double>(rss_kib(ref.measured)) - static_cast<double>(rss_before)) / std::max(1, opt.kiosks);
    loops.settle();

    state.reporting = true;
    std::vector<std::unique_ptr<ReferenceOperator>> ops;
    for (int i = 0; i <= opt.operators; ++i) {
        ops.push_back(std::make_unique<ReferenceOperator>(pool.next(), static_cast<std::size_t>(i), up));
        asio::co_spawn(ops.back()->executor(), ops.back()->login(ref.port), asio::use_future).get();
    }
    std::vector<double> snapshot_ms;
    for (int i = 0; i < opt.snapshots; ++i) {
        snapshot_ms.push_back(asio::co_spawn(ops.front()->executor(), ops.front()->fleet(), asio::use_future).get());
        std::this_thread::sleep_until(ops.front()->last_arrival() + snapshot_gap);
    }
    side.snapshot_ms = percentile(snapshot_ms, 0.5);

    std::mutex mu;
    std::atomic<bool> relayed{false};
    auto flushes = std::async(std::launch::async, sample_flushes, dir / "flush-sample", std::cref(relayed));
    const auto relay_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(std::max(1.0, opt.duration_s / 2)));
    std::vector<std::future<void>> done;
    for (int o = 1; o <= opt.operators; ++o) {
        ReferenceOperator& op = *ops[static_cast<std::size_t>(o)];
        auto relaying = [](ReferenceOperator& op, std::size_t kiosks, int count, Clock::time_point until, unsigned seed,
                           std::mutex& mu, std::vector<double>& out) -> asio::awaitable<void> {
            std::mt19937 rng(seed);
            for (int i = 0; i < count && Clock::now() < until; ++i) {
                const auto t = Clock::now();
                co_await op.relay(rng() % kiosks);
                const double ms = seconds_since(t) * 1000;
                std::lock_guard lock(mu);
                out.push_back(ms);
            }
        };
        done.push_back(asio::co_spawn(
            op.executor(),
            relaying(op, kiosks.size(), opt.commands, relay_until, static_cast<unsigned>(o), mu, side.relayed_ms),
            asio::use_future));
    }
    for (auto& f : done) f.get();
    relayed = true;
    side.flush_ms = flushes.get();
    state.stopping = true;
    ref.stop();
    loops.stop();
    return side;
}

// The raw verify's CPU time on the server's cores: the median of three samples.
double verify_cpu_us(int server_cores, double secs) {
    std::vector<double> costs;
    for (int i = 0; i < 3; ++i) costs.push_back(server_cores * 1e6 / raw_verify_rate(server_cores, 0, secs));
    return percentile(costs, 0.5);
}

// Drops every kiosk's connection, each on its own loop.
void leave_all(std::vector<std::unique_ptr<Kiosk>>& kiosks) {
    for (auto& k : kiosks) asio::post(k->link->executor(), [link = k->link] { link->drop(); });
}

int run(const Options& opt) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int server_cores =
        std::clamp(opt.server_cores > 0 ? opt.server_cores : cores * 2 / 5, 1, std::max(1, cores - 1));
    const int load_cores = std::max(1, cores - server_cores);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (static_cast<rlim_t>(opt.kiosks + 64) > lim.rlim_cur) {
        std::cerr << fmt::format("열 수 있는 파일 수({})가 키오스크 {}대에 모자란다\n", lim.rlim_cur, opt.kiosks);
        return 1;
    }

    auto dir = std::filesystem::temp_directory_path() / fmt::format("hv-fleet-load-{}", ::getpid());
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    ServerProcess server = start_server(opt.server_bin, opt.server_prefix, dir, server_cores);
    pin_to(server_cores, load_cores);

    LoadLoops loops(static_cast<std::size_t>(load_cores), opt.poll);
    hv::async::IoPool& pool = loops.pool();

    Run state;
    state.port = server.port;
    state.report_interval_s = opt.report_interval_s;

    std::vector<std::unique_ptr<Kiosk>> kiosks;
    kiosks.reserve(static_cast<std::size_t>(opt.kiosks));
    const int sources = (opt.kiosks + kiosks_per_source - 1) / kiosks_per_source;
    for (int i = 0; i < opt.kiosks; ++i) {
        kiosks.push_back(std::make_unique<Kiosk>());
        // 127.0.0.1, 127.0.0.2 ...: the whole 127/8 is this machine's.
        kiosks.back()->source = asio::ip::address_v4(0x7f000001u + static_cast<std::uint32_t>(i % sources));
        kiosks.back()->link = std::make_shared<Link>(pool.at(static_cast<std::size_t>(i)).get_executor());
    }
    Operator admin(pool.next());
    Operator seeder(pool.next());
    std::vector<std::unique_ptr<Operator>> ops;
    // Whatever ends the run, the loops stop before the kiosks and operators they serve go.
    struct StopFirst {
        LoadLoops& loops;
        ~StopFirst() { loops.stop(); }
    } stop_first{loops};

    const int waiting = std::min(opt.via_waiting_list, opt.kiosks);
    // A fleet the server already knows, as after a restart: the devices are approved by import,
    // the kiosks' own first and then others that never connect, and the server is started
    // again on that database before anything is measured.
    const int preapproved_kiosks = std::min(opt.approved, opt.kiosks - waiting);
    double seed_s = 0;
    if (opt.approved > 0) {
        const auto seed_start = Clock::now();
        block_on(seeder, seeder.login(server.port));
        for (int i = 0; i < opt.approved; ++i) {
            auto device = [&] {
                if (i < preapproved_kiosks) {
                    const auto& k = *kiosks[static_cast<std::size_t>(waiting + i)];
                    return ApprovedDevice{k.identity.id(), k.pub, Channel::Prod};
                }
                const hv::testing::KioskIdentity other;
                return ApprovedDevice{other.id(), other.public_key(), Channel::Prod};
            };
            auto r = block_on(seeder, seeder.request(OperatorRequest(OperatorRequestImportDevice{device()})));
            if (!is_ok(r)) throw std::runtime_error("import refused");
        }
        server.stop();  // the database is the server's alone while it runs
        server = start_server(opt.server_bin, opt.server_prefix, dir, server_cores);
        state.port = server.port;
        seed_s = seconds_since(seed_start);
    }

    // Approve all but a few by import; those few go through the waiting list.
    block_on(admin, admin.login(server.port));
    const auto import_start = Clock::now();
    for (int i = waiting + preapproved_kiosks; i < opt.kiosks; ++i) {
        auto r = block_on(admin, admin.request(OperatorRequest(OperatorRequestImportDevice{
                                     ApprovedDevice{kiosks[static_cast<std::size_t>(i)]->identity.id(),
                                                    kiosks[static_cast<std::size_t>(i)]->pub, Channel::Prod}})));
        if (!is_ok(r)) throw std::runtime_error("import refused");
    }
    const double import_s = seconds_since(import_start);
    const int imported = opt.kiosks - waiting - preapproved_kiosks;

    const MachineTicks verify_ticks0 = machine_ticks();
    const double verify_us = verify_cpu_us(server_cores, opt.verify_secs);
    const double verify_steal = steal_share(verify_ticks0, machine_ticks());
    const std::uint64_t rss_before = rss_kib(server.measured);

    // Connect everyone, at most `parallel` handshakes in flight: a burst beyond the kernel's
    // accept queue only measures SYN retransmission, not the server.
    const MachineTicks ticks0 = machine_ticks();
    const double connect_cpu0 = cpu_seconds(server.measured);
    const double load_cpu0 = cpu_seconds(::getpid());
    const auto connect_start = Clock::now();
    for (std::size_t i = 0; i < kiosks.size(); ++i) {
        while (static_cast<int>(i) - (state.welcomed + state.pending + state.failed) >= opt.parallel)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        asio::co_spawn(kiosks[i]->link->executor(), kiosk_session(*kiosks[i], state), asio::detached);
    }
    const int expect_welcomed = opt.kiosks - waiting;
    const auto deadline = Clock::now() + std::chrono::duration<double>(std::max(30.0, opt.kiosks / 100.0));
    while ((state.welcomed < expect_welcomed || state.pending < waiting) &&
           state.welcomed + state.pending + state.failed < opt.kiosks && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double connect_s = seconds_since(connect_start);
    const double connect_cpu = cpu_seconds(server.measured) - connect_cpu0;
    const double connect_steal = steal_share(ticks0, machine_ticks());
    const double connect_cores = connect_cpu / std::max(connect_s, 1e-9);
    const double load_connect_cores = (cpu_seconds(::getpid()) - load_cpu0) / std::max(connect_s, 1e-9);
    const int handshakes = state.welcomed + state.pending;

    // The waiting ones: approved from the fleet's waiting list with their confirmation codes.
    auto fleet = block_on(admin, admin.request(OperatorRequest(OperatorRequestFleet{})));
    int approved = 0;
    if (auto* resp = std::get_if<OperatorResponse>(&fleet))
        if (auto* snap = std::get_if<FleetSnapshot>(resp))
            for (const auto& p : snap->pending) {
                auto r =
                    block_on(admin, admin.request(OperatorRequest(OperatorRequestApprove{p.kiosk_id, p.fingerprint})));
                approved += is_ok(r);
            }
    const auto approve_deadline = Clock::now() + std::chrono::seconds(10);
    while (state.welcomed < opt.kiosks && Clock::now() < approve_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t rss_after = rss_kib(server.measured);
    loops.settle();

    // Reports start; the figures below are taken while they flow.
    state.reporting = true;
    const double window = std::max(1.0, std::min(opt.duration_s / 2, opt.report_interval_s * 1.5));
    const double cpu0 = cpu_seconds(server.measured);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double cpu_share = (cpu_seconds(server.measured) - cpu0) / (seconds_since(w0) * server_cores);

    // Every kiosk keeps reporting for the hold, the server's memory taken every 30 s.
    std::vector<std::uint64_t> hold_kib;
    if (opt.hold_s > 0) {
        // Measured from the moment every kiosk has reported once: until then the fleet view
        // is still taking in first reports, which is no growth.
        const double first_round_s = opt.report_interval_s - window;
        if (first_round_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(first_round_s + 1));
        const Clock::time_point hold_end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.hold_s));
        hold_kib.push_back(rss_kib(server.measured));
        while (Clock::now() < hold_end) {
            std::this_thread::sleep_until(
                std::min<Clock::time_point>(hold_end, Clock::now() + std::chrono::seconds(30)));
            hold_kib.push_back(rss_kib(server.measured));
        }
    }

    std::vector<double> snapshot_ms;
    std::size_t snapshot_bytes = 0;
    for (int i = 0; i < opt.snapshots; ++i) {
        auto r = block_on(admin, admin.request(OperatorRequest(OperatorRequestFleet{})));
        snapshot_ms.push_back(admin.last_ms());
        snapshot_bytes = admin.last_size();
        if (!is_ok(r)) throw std::runtime_error("fleet refused");
        std::this_thread::sleep_until(admin.last_arrival() + snapshot_gap);
    }

    std::optional<HvkFigures> hvk;
    if (!opt.hvk_bin.empty()) hvk = time_hvk(opt, server.port, dir);

    // Relayed commands from every operator at once, each to random online kiosks.
    for (int i = 0; i < opt.operators; ++i) {
        ops.push_back(std::make_unique<Operator>(pool.next()));
        block_on(*ops.back(), ops.back()->login(server.port));
    }
    Relayed relayed;
    const auto relay_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(std::max(1.0, opt.duration_s - window)));
    std::vector<std::future<void>> done;
    for (int o = 0; o < opt.operators; ++o) {
        Operator& op = *ops[static_cast<std::size_t>(o)];
        done.push_back(asio::co_spawn(
            op.executor(), relay(op, kiosks, opt.commands, relay_until, static_cast<unsigned>(o + 1), relayed),
            asio::use_future));
    }
    for (auto& f : done) f.get();

    // Every kiosk leaves; what the server keeps afterwards.
    state.stopping = true;
    const std::uint64_t reports = state.reports;
    leave_all(kiosks);
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.leave_wait_s));
    const std::uint64_t rss_left = rss_kib(server.measured);
    server.stop();
    loops.stop();

    const Side real{
        handshakes,
        state.failed,
        handshakes > 0 ? connect_cpu * 1e6 / handshakes : 0,
        opt.kiosks > 0 ? (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / opt.kiosks : 0,
        percentile(snapshot_ms, 0.5),
        relayed.latencies_ms,
        {}};
    std::optional<Side> ref;
    std::size_t pushes_after_welcome = 0;
    {
        std::lock_guard lock(state.pushed_mu);
        pushes_after_welcome = kiosks.front()->pushed.size();
    }
    if (opt.reference) {
        hv::bench::bare::Sizes sizes{state.challenge_bytes,
                                     state.welcome_bytes,
                                     std::max<std::size_t>(state.command_bytes, 1),
                                     std::max<std::size_t>(relayed.response_bytes, 1),
                                     snapshot_bytes,
                                     {}};
        {
            std::lock_guard lock(state.pushed_mu);
            sizes.after_welcome = kiosks.front()->pushed;
        }
        ref = run_reference(opt, server_cores, load_cores, kiosks, sizes, dir);
    }

    const double hs_rate = connect_s > 0 ? handshakes / connect_s : 0;
    std::cout << fmt::format("fleet-load: {} kiosks, {} operators, report every {} s, {} cores ({} server, {} load)\n",
                             opt.kiosks, opt.operators, opt.report_interval_s, cores, server_cores, load_cores);
    std::cout << fmt::format("{:<48} {:>12} {:>12} {:>7} {:>16}\n", "figure", "value", "reference", "ratio", "goal");
    // A row with a reference shows their ratio, and MISSED when the ratio is over `most`.
    auto row = [](std::string name, std::string value, std::string goal = "") {
        std::cout << fmt::format("{:<48} {:>12} {:>12} {:>7} {:>16}\n", name, value, "", "", goal);
    };
    auto against = [](std::string name, double value, double reference, double most, int digits = 1) {
        const double ratio = reference > 0 ? value / reference : 0;
        const std::string goal =
            most > 0 ? fmt::format("<= {:.2f}x{}", most, reference > 0 && ratio > most ? " MISSED" : "") : "";
        std::cout << fmt::format("{:<48} {:>12.{}f} {:>12.{}f} {:>7.2f} {:>16}\n", name, value, digits, reference,
                                 digits, ratio, goal);
    };
    row("kiosks connected (welcomed / failed)", fmt::format("{} / {}", state.welcomed.load(), state.failed.load()),
        "all / 0");
    row("via the waiting list (approved)", fmt::format("{} / {}", approved, waiting));
    if (opt.approved > 0)
        row("approved before the server started (kiosks)", fmt::format("{} ({})", opt.approved, preapproved_kiosks),
            fmt::format("{:.0f} s with the restart", seed_s));
    if (imported > 0) row("imports per second", fmt::format("{:.0f}", imported / std::max(import_s, 1e-9)));
    row("handshakes per second", fmt::format("{:.0f}", hs_rate));
    row("server cores busy during handshakes", fmt::format("{:.1f} of {}", connect_cores, server_cores));
    row("load cores busy during handshakes", fmt::format("{:.1f} of {}", load_connect_cores, load_cores));
    row("CPU per raw verify (us, median of 3)", fmt::format("{:.0f}", verify_us));
    row("machine time stolen by the host (verifies)", fmt::format("{:.0f}%", verify_steal * 100));
    row("machine time stolen by the host (handshakes)", fmt::format("{:.0f}%", connect_steal * 100));
    row("server memory before the kiosks came (KiB)", fmt::format("{}", rss_before));
    row("server CPU share while reporting", fmt::format("{:.1f}%", cpu_share * 100));
    row("reports sent", fmt::format("{}", reports));
    row("fleet snapshot size (bytes)", fmt::format("{}", snapshot_bytes));
    row("messages pushed after a kiosk's welcome", fmt::format("{}", pushes_after_welcome));
    if (ref) {
        row("reference kiosks connected (welcomed / failed)", fmt::format("{} / {}", ref->handshakes, ref->failed));
        against("server CPU per handshake (us)", real.handshake_cpu_us, ref->handshake_cpu_us, 0, 0);
        against("limit: per handshake vs bare + raw verify (us)", real.handshake_cpu_us,
                ref->handshake_cpu_us + verify_us, 1.25, 0);
        against("server memory per kiosk (KiB)", real.memory_per_kiosk_kib, ref->memory_per_kiosk_kib, 1.3);
        against("fleet snapshot, asked to received (ms, median)", real.snapshot_ms, ref->snapshot_ms, 1.3);
        against("relayed command p99 (ms)", percentile(real.relayed_ms, 0.99), percentile(ref->relayed_ms, 0.99), 2.0,
                2);
        row("relayed command p50 (ms, server / reference)",
            fmt::format("{:.2f} / {:.2f}", percentile(real.relayed_ms, 0.5), percentile(ref->relayed_ms, 0.5)));
        row("disk flush of 4 KiB while the reference relays",
            fmt::format("{:.2f} / {:.2f}", percentile(ref->flush_ms, 0.5), percentile(ref->flush_ms, 0.99)),
            "(ms, p50 / p99)");
        against("floor: relayed p99 vs bare p99 + flush p99 (ms)", percentile(real.relayed_ms, 0.99),
                percentile(ref->relayed_ms, 0.99) + percentile(ref->flush_ms, 0.99), 0, 2);
    } else {
        row("server CPU per handshake (us)", fmt::format("{:.0f}", real.handshake_cpu_us));
        row("server memory per kiosk (KiB)", fmt::format("{:.1f}", real.memory_per_kiosk_kib));
        row("fleet snapshot, asked to received (ms, median)", fmt::format("{:.1f}", real.snapshot_ms));
        row("relayed command p99 (ms)", fmt::format("{:.2f}", percentile(real.relayed_ms, 0.99)));
    }
    const bool big_fleet = opt.kiosks >= 19900;
    row("fleet snapshot under 100 ms at 19,900 kiosks", fmt::format("{:.1f}", real.snapshot_ms),
        big_fleet ? (real.snapshot_ms < 100 ? "< 100" : "< 100 MISSED") : "(bigger fleets)");
    const double left_ratio = rss_before > 0 ? static_cast<double>(rss_left) / static_cast<double>(rss_before) : 0;
    row(fmt::format("server memory {:.0f} s after all kiosks left (KiB)", opt.leave_wait_s),
        fmt::format("{}", rss_left), fmt::format("<= 2x before{}", left_ratio > 2 ? " MISSED" : ""));
    if (!hold_kib.empty()) {
        const auto [lo, hi] = std::minmax_element(hold_kib.begin(), hold_kib.end());
        const double growth = static_cast<double>(hold_kib.back()) / static_cast<double>(hold_kib.front()) - 1;
        row(fmt::format("memory over a {:.0f} s hold: first / last (KiB)", opt.hold_s),
            fmt::format("{} / {}", hold_kib.front(), hold_kib.back()),
            fmt::format("flat (<= 5%){}", growth > 0.05 ? " MISSED" : ""));
        row("memory over the hold: lowest / highest (KiB)", fmt::format("{} / {}", *lo, *hi));
    }
    if (hvk) {
        row(fmt::format("bare client: connect, fleet of {} (ms, median)", hvk->devices),
            fmt::format("{:.1f}", hvk->bare_s * 1000));
        row("the same calls inside this process (ms, median)", fmt::format("{:.1f}", hvk->in_process_s * 1000));
        const double json_ratio = hvk->json_s / std::max(hvk->bare_s, 1e-9);
        const double text_ratio = hvk->text_s / std::max(hvk->bare_s, 1e-9);
        row("hvk --json status / bare client", fmt::format("{:.2f}", json_ratio),
            json_ratio > 1.5 ? "<= 1.5 MISSED" : "<= 1.5");
        row("hvk status / bare client", fmt::format("{:.2f}", text_ratio),
            text_ratio > 1.5 ? "<= 1.5 MISSED" : "<= 1.5");
    }
    row("relayed commands (ok / failed)", fmt::format("{} / {}", relayed.latencies_ms.size(), relayed.failures.load()));
    const bool all_in = state.welcomed == opt.kiosks && state.failed == 0 && relayed.failures == 0 &&
                        (!ref || (ref->handshakes == opt.kiosks && ref->failed == 0));
    return all_in ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"fleet-load: 실제 hv-server 에 키오스크와 운영자 부하를 걸고 수치를 보인다"};
    Options opt;
    opt.server_bin = HV_SERVER_BIN;
    app.add_option("--kiosks", opt.kiosks, "키오스크 수")->check(CLI::Range(1, 60000))->capture_default_str();
    app.add_option("--report-interval", opt.report_interval_s, "보고 간격(초)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--operators", opt.operators, "운영자 수")->check(CLI::Range(1, 64))->capture_default_str();
    app.add_option("--duration", opt.duration_s, "보고와 명령 중계를 재는 시간(초)")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    app.add_option("--via-waiting-list", opt.via_waiting_list, "대기 목록으로 승인할 키오스크 수")
        ->check(CLI::Range(0, 50))
        ->capture_default_str();
    app.add_option("--approved", opt.approved, "서버가 시작하기 전에 데이터베이스에 승인해 둘 장치 수")
        ->check(CLI::Range(0, 200000))
        ->capture_default_str();
    app.add_option("--commands", opt.commands, "운영자마다 보낼 명령 수")
        ->check(CLI::Range(0, 100000))
        ->capture_default_str();
    app.add_option("--parallel", opt.parallel, "한꺼번에 진행할 핸드셰이크 수")
        ->check(CLI::Range(1, 60000))
        ->capture_default_str();
    app.add_option("--server-cores", opt.server_cores, "서버에 줄 코어 수 (0: 전체의 2/5)")
        ->check(CLI::Range(0, 1024))
        ->capture_default_str();
    app.add_flag("--poll,!--no-poll", opt.poll, "부하 쪽 스레드가 잠들지 않고 계속 살핀다")->capture_default_str();
    app.add_option("--server-bin", opt.server_bin, "hv-server 실행 파일")->capture_default_str();
    app.add_option("--server-prefix", opt.server_prefix, "hv-server 를 감싸 실행할 명령 (예: perf record -g --)")
        ->delimiter(' ');
    app.add_option("--hvk", opt.hvk_bin, "이 hvk 의 status 를 맨 클라이언트와 견준다 (예: build/release/apps/hvk/hvk)");
    app.add_option("--hvk-runs", opt.hvk_runs, "hvk 와 맨 클라이언트를 잴 횟수")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    app.add_option("--snapshots", opt.snapshots, "양쪽에서 잴 함대 요청 수 (가운데 값)")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    app.add_flag("--reference,!--no-reference", opt.reference, "실제 실행 뒤 같은 코어에서 맨 Beast 짝과 견준다")
        ->capture_default_str();
    app.add_option("--verify-secs", opt.verify_secs, "원시 서명 확인을 한 번 잴 시간(초, 세 번의 가운데 값)")
        ->check(CLI::Range(0.1, 60.0))
        ->capture_default_str();
    app.add_option("--hold", opt.hold_s, "모든 키오스크가 보고하는 채로 두고 30초마다 메모리를 잴 시간(초)")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    app.add_option("--leave-wait", opt.leave_wait_s, "키오스크가 모두 떠난 뒤 메모리를 잴 때까지(초)")
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
    // The reference peer's own process: started by this program, not by hand.
    std::uint16_t bare_port = 0;
    int bare_loops = 1;
    std::vector<std::size_t> bare_sizes;
    app.add_option("--bare-serve", bare_port)->group("");
    app.add_option("--bare-loops", bare_loops)->group("");
    // Five sizes, then those of the pushes after the welcome.
    app.add_option("--bare-sizes", bare_sizes)->delimiter(',')->expected(5, 64)->group("");
    CLI11_PARSE(app, argc, argv);
    if (bare_port != 0) {
        if (bare_sizes.size() < 5) return 2;
        return hv::bench::bare::serve(bare_port, bare_loops,
                                      {bare_sizes[0], bare_sizes[1], bare_sizes[2], bare_sizes[3], bare_sizes[4],
                                       std::vector<std::size_t>(bare_sizes.begin() + 5, bare_sizes.end())});
    }
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::cerr << "오류: " << e.what() << "\n";
        return 1;
    }
}
