// launcher-report-bench: hv-launcher --no-app reporting to the real hv-server on a shortened
// period, and what the reports cost each side; a relay between the two counts the launcher's
// messages, so the figures are taken at known counts. Beside them over the same stretch,
// launcher-report-floor sends messages of the reports' size on the same period doing only the
// system calls a report needs, the least any launcher could cost. With --idle-seconds instead: the
// launcher running an idle stand-in application, and what each of the two costs. Memory and
// processor time come from /proc for the programs compared, in the same run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "hv/bench/goals.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/proc_usage.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* password = "report-bench-password";

struct Options {
    int reports = 10'000;
    int period_ms = 1;
    int idle_s = 0;            // above 0: the idle run with the application instead
    bool idle_no_app = false;  // the idle run with no application, beside the floor
    std::string launcher_bin = HV_LAUNCHER_BIN;
    std::string server_bin = HV_SERVER_BIN;
    std::string app_bin = HV_FAKE_KIOSK_BIN;
    std::string floor_bin = HV_REPORT_FLOOR_BIN;
    std::string bare_bin = HV_REPORT_BARE_BIN;
};

// Whole messages in the client's half of a WebSocket stream: the upgrade request passed over,
// then frame headers read, payloads skipped, control frames left out.
class MessageCounter {
public:
    void feed(const unsigned char* p, std::size_t n) {
        while (n > 0 && upgrading_) {
            request_end_ = request_end_ << 8 | *p++;
            --n;
            upgrading_ = (request_end_ & 0xffffffffu) != 0x0d0a0d0au;
        }
        while (n > 0) {
            if (skip_ > 0) {
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
                skip_ -= k;
                p += k;
                n -= k;
                continue;
            }
            head_.push_back(*p++);
            --n;
            if (head_.size() < 2) continue;
            std::uint64_t len = head_[1] & 0x7f;
            std::size_t need = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
            if (head_.size() < need) continue;
            if (len >= 126) {
                const std::size_t bytes = len == 126 ? 2 : 8;
                len = 0;
                for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | head_[2 + i];
            }
            const bool fin = (head_[0] & 0x80) != 0;
            const int opcode = head_[0] & 0x0f;
            if (opcode < 8) bytes_ += head_.size() + len;
            if (fin && opcode < 8) ++messages_;
            skip_ = len;
            head_.clear();
        }
    }
    std::uint64_t messages() const { return messages_.load(); }
    // Of the data frames, headers included.
    std::uint64_t bytes() const { return bytes_.load(); }

private:
    bool upgrading_ = true;
    std::uint64_t request_end_ = 0;  // the last four bytes, to find the blank line
    std::basic_string<unsigned char> head_;
    std::uint64_t skip_ = 0;
    std::atomic<std::uint64_t> messages_{0};
    std::atomic<std::uint64_t> bytes_{0};
};

asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                           MessageCounter* counter) {
    unsigned char buf[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (counter) counter->feed(buf, n);
        auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
        if (wec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
}

// Passes every connection on to the server, counting what the launcher sends.
asio::awaitable<void> relay(tcp::acceptor& acceptor, tcp::endpoint server, MessageCounter& up) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto client = std::make_shared<tcp::socket>(std::move(socket));
        auto back = std::make_shared<tcp::socket>(acceptor.get_executor());
        if (auto [cec] = co_await back->async_connect(server, asio::as_tuple(asio::use_awaitable)); cec) continue;
        // Passed on as they come: the relay must not gather the launcher's messages into
        // fewer segments than the launcher sent, or the server wakes less often than without it.
        boost::system::error_code ignored;
        client->set_option(tcp::no_delay(true), ignored);
        back->set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(acceptor.get_executor(), pipe(client, back, &up), asio::detached);
        asio::co_spawn(acceptor.get_executor(), pipe(back, client, nullptr), asio::detached);
    }
}

// Takes what the floor program sends and counts it.
asio::awaitable<void> sink(tcp::acceptor& acceptor, std::atomic<std::uint64_t>& bytes) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    unsigned char buf[16 * 1024];
    for (;;) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        bytes += n;
    }
}

// Takes the bare client's WebSocket messages and counts them.
asio::awaitable<void> ws_sink(tcp::acceptor& acceptor, std::atomic<std::uint64_t>& messages) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::beast::websocket::stream<tcp::socket> ws(std::move(socket));
    if (auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable)); aec) co_return;
    boost::beast::flat_buffer buffer;
    for (;;) {
        auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        buffer.consume(n);
        ++messages;
    }
}

// A process's resident memory, processor time (user and system, every thread) and how often
// its threads went to sleep, as /proc shows them now.
struct Usage {
    std::uint64_t rss_kib = 0;
    double cpu_s = 0;
    hv::testing::ProcUsage threads;
};

std::uint64_t total_sleeps(const Usage& u) { return u.threads.sleeps(); }

// Each sleep is followed by one wake-up, which is what a report costs beyond its own work.
double wakeups_per(const Usage& first, const Usage& last, double reports) {
    return static_cast<double>(total_sleeps(last) - total_sleeps(first)) / reports;
}

int threads_woken(const Usage& first, const Usage& last) {
    return hv::testing::threads_woken(first.threads, last.threads);
}

Usage usage_of(pid_t pid) {
    Usage u;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stoull(line.substr(6));
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) utime = std::stoull(field);
        if (i == 13) stime = std::stoull(field);
    }
    u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    u.threads = hv::testing::proc_usage(pid);
    if (u.rss_kib == 0) throw std::runtime_error(fmt::format("/proc/{} 를 읽지 못했다", pid));
    return u;
}

// Polled finely: the waits for reports end measured stretches.
template <class Done>
void wait_until(Done done, std::chrono::seconds limit, const char* what) {
    hv::testing::poll_until(done, limit, what, 200us);
}

// The launcher waiting at the server on `port`, approved by an operator whose link stays open
// through the run, as an operator watching the fleet would.
std::unique_ptr<hv::testing::OperatorClient> approve(hv::testing::Program& launcher, const fs::path& data_dir,
                                                     unsigned short port) {
    const auto waiting = hv::testing::read_waiting(launcher, data_dir);
    auto op = std::make_unique<hv::testing::OperatorClient>(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    op->log_in(password);
    auto fleet = op->request(hv::proto::OperatorRequest(hv::proto::OperatorRequestFleet{}));
    auto* response = hv::testing::ok(fleet);
    if (!response) throw std::runtime_error("fleet 요청이 거절됐다");
    if (std::get<hv::proto::FleetSnapshot>(*response).pending.size() != 1)
        throw std::runtime_error("승인을 기다리는 키오스크가 하나가 아니다");
    if (!hv::testing::approve(*op, waiting)) throw std::runtime_error("승인이 거절됐다");
    return op;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The launcher approved at the real server and running the fake application, which says
// hello and then a sign of life every second; both programs' costs over the same stretch.
// The server behind a relay that counts what the kiosk sends, on a loop thread of its own.
struct RelayedServer {
    hv::testing::TempDir dir;
    // Nothing is logged per report, so what the server logs fits in its pipe unread.
    std::optional<hv::testing::ServerProgram> server;
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    MessageCounter up;
    std::thread loop;

    explicit RelayedServer(const Options& opt) {
        fs::create_directories(dir / "server");
        server.emplace(opt.server_bin, dir / "server", password);
        asio::co_spawn(io, relay(acceptor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()), up),
                       asio::detached);
        loop = std::thread([this] { io.run(); });
    }
    RelayedServer(const RelayedServer&) = delete;
    RelayedServer& operator=(const RelayedServer&) = delete;
    ~RelayedServer() {
        io.stop();
        loop.join();
    }
    std::string address() const { return fmt::format("ws://127.0.0.1:{}", acceptor.local_endpoint().port()); }
    // The launcher with no application, on this server through the relay; `extra` joins its
    // environment.
    std::vector<std::string> launcher_args() const {
        return {"--data-dir", (dir / "kiosk").string(), "--no-app", "--server", address()};
    }
    hv::testing::Env launcher_env(hv::testing::Env extra) const {
        hv::testing::Env env = {
            {"XDG_DATA_HOME", (dir / "xdg").string()}, {"HV_KIOSK_ROOT", (dir / "root").string()}, {"NO_COLOR", "1"}};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
};

int run_idle(const Options& opt) {
    hv::testing::TempDir dir;
    fs::create_directories(dir / "server");
    hv::testing::ServerProgram server(opt.server_bin, dir / "server", password);
    const std::string address = fmt::format("ws://127.0.0.1:{}", server.port());
    hv::testing::Program launcher(opt.launcher_bin,
                                  {"--data-dir", (dir / "kiosk").string(), "--app", opt.app_bin, "--server", address},
                                  {{"XDG_DATA_HOME", (dir / "xdg").string()},
                                   {"HV_KIOSK_ROOT", (dir / "root").string()},
                                   {"HV_PIPE_DIR", (dir / "pipes").string()},
                                   {"NO_COLOR", "1"},
                                   {"HV_LOG", "warn"}});
    const auto op = approve(launcher, dir / "kiosk", server.port());

    const fs::path app_log = dir / "kiosk" / "logs" / "app.log";
    const std::string launched = " pid=";
    wait_until([&] { return slurp(app_log).find(launched) != std::string::npos; }, 60s, "앱이 뜨지 않았다");
    const std::string text = slurp(app_log);
    const pid_t app = std::stoi(text.substr(text.find(launched) + launched.size()));
    std::this_thread::sleep_for(5s);  // past the start-up
    const auto first_launcher = usage_of(launcher.pid());
    const auto first_app = usage_of(app);
    std::this_thread::sleep_for(std::chrono::seconds(opt.idle_s));
    if (!fs::exists(fmt::format("/proc/{}", app))) {
        std::cerr << slurp(app_log);
        throw std::runtime_error("앱이 도중에 끝났다. 위는 app.log 다");
    }
    const auto last_launcher = usage_of(launcher.pid());
    const auto last_app = usage_of(app);
    launcher.signal(SIGTERM);
    launcher.wait();

    const double launcher_cpu = last_launcher.cpu_s - first_launcher.cpu_s;
    const double app_cpu = last_app.cpu_s - first_app.cpu_s;
    const auto grown =
        static_cast<std::int64_t>(last_launcher.rss_kib) - static_cast<std::int64_t>(first_launcher.rss_kib);
    const bool cpu_ok = launcher_cpu <= app_cpu;
    const bool memory_ok = grown <= 1024;
    std::cout << fmt::format("launcher-report-bench: the launcher with an idle application for {} s\n", opt.idle_s);
    std::cout << fmt::format("{:<48} {:>12} {:>10}\n", "figure", "value", "goal");
    auto row = [](std::string name, std::string value, std::string goal, bool met = true) {
        std::cout << fmt::format("{:<48} {:>12} {:>10}{}{}\n", name, value, goal, met ? "" : " ",
                                 hv::bench::missed_mark(met));
    };
    row("launcher CPU over the run (ms)", fmt::format("{:.0f}", launcher_cpu * 1000), "<= app", cpu_ok);
    row("application CPU over the run (ms)", fmt::format("{:.0f}", app_cpu * 1000), "");
    row("launcher resident memory at the start (KiB)", fmt::format("{}", first_launcher.rss_kib), "");
    row("launcher resident memory at the end (KiB)", fmt::format("{}", last_launcher.rss_kib), "");
    row("launcher memory growth (KiB)", fmt::format("{}", grown), "<= 1024", memory_ok);
    return hv::bench::exit_code();
}

// A process's proportional share of memory and where it lies, from /proc/<pid>/smaps_rollup,
// and its thread count.
struct Footprint {
    std::map<std::string, std::uint64_t> kib;  // "Pss", "Pss_Anon", "Pss_File" ...
    std::uint64_t threads = 0;
};

Footprint footprint_of(pid_t pid) {
    Footprint f;
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(rollup, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
        f.kib[line.substr(0, colon)] = std::stoull(line.substr(colon + 1));
    }
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) f.threads = std::stoull(line.substr(8));
    if (f.kib.empty()) throw std::runtime_error(fmt::format("/proc/{}/smaps_rollup 를 읽지 못했다", pid));
    return f;
}

// The launcher approved with no application, reporting on its own period, beside the floor
// sending messages of the reports' size on the same period: memory (proportional share) and
// processor time of both over the same stretch.
int run_idle_no_app(const Options& opt) {
    RelayedServer relayed(opt);
    auto& dir = relayed.dir;
    auto& server = *relayed.server;
    auto& io = relayed.io;
    auto& up = relayed.up;
    hv::testing::Env extra = {{"HV_LOG", "warn"}};
    if (opt.period_ms != Options{}.period_ms)
        extra.emplace_back("HV_LAUNCHER_REPORT_PERIOD_MS", std::to_string(opt.period_ms));
    hv::testing::Program launcher(opt.launcher_bin, relayed.launcher_args(), relayed.launcher_env(extra));
    const auto op = approve(launcher, dir / "kiosk", server.port());

    // The hello and the proof, then the first report gives the size the floor sends.
    const int period_ms = opt.period_ms != Options{}.period_ms ? opt.period_ms : 30'000;
    wait_until([&] { return up.messages() >= 3; }, std::chrono::seconds(60 + period_ms / 1000),
               "첫 보고가 오지 않았다");
    const std::uint64_t message_bytes = std::max<std::uint64_t>(1, up.bytes() / up.messages());
    tcp::acceptor floor_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::atomic<std::uint64_t> floor_bytes{0};
    asio::co_spawn(io, sink(floor_acceptor, floor_bytes), asio::detached);
    hv::testing::Program floor(opt.floor_bin,
                               {std::to_string(floor_acceptor.local_endpoint().port()), std::to_string(period_ms),
                                std::to_string(message_bytes), (dir / "kiosk").string()});
    tcp::acceptor bare_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::atomic<std::uint64_t> bare_messages{0};
    asio::co_spawn(io, ws_sink(bare_acceptor, bare_messages), asio::detached);
    hv::testing::Program bare(opt.bare_bin,
                              {std::to_string(bare_acceptor.local_endpoint().port()), std::to_string(period_ms),
                               std::to_string(message_bytes), (dir / "kiosk").string()});
    std::this_thread::sleep_for(5s);  // past the start-ups

    const auto first_launcher = usage_of(launcher.pid());
    const auto first_floor = usage_of(floor.pid());
    const auto first_bare = usage_of(bare.pid());
    const std::uint64_t first_count = up.messages();
    std::this_thread::sleep_for(std::chrono::seconds(opt.idle_s));
    const auto last_launcher = usage_of(launcher.pid());
    const auto last_floor = usage_of(floor.pid());
    const auto last_bare = usage_of(bare.pid());
    const auto launcher_mem = footprint_of(launcher.pid());
    const auto floor_mem = footprint_of(floor.pid());
    const auto bare_mem = footprint_of(bare.pid());
    const std::uint64_t reports = up.messages() - first_count;
    floor.signal(SIGTERM);
    floor.wait();
    bare.signal(SIGTERM);
    bare.wait();
    launcher.signal(SIGTERM);
    launcher.wait();

    const double launcher_cpu = last_launcher.cpu_s - first_launcher.cpu_s;
    const double floor_cpu = last_floor.cpu_s - first_floor.cpu_s;
    const double bare_cpu = last_bare.cpu_s - first_bare.cpu_s;
    auto kib = [](const Footprint& f, const char* key) {
        auto it = f.kib.find(key);
        return static_cast<double>(it == f.kib.end() ? 0 : it->second);
    };
    // A tick of the clock is the finest CPU figure /proc gives: less than one counts as one.
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double cpu_ratio = std::max(launcher_cpu, tick) / std::max(bare_cpu, tick);
    const bool cpu_ok = cpu_ratio <= 1.5;
    std::cout << fmt::format(
        "launcher-report-bench: the launcher with no application, idle for {} s ({} reports), beside a bare Beast "
        "client ({} messages) and the floor\n",
        opt.idle_s, reports, bare_messages.load());
    std::cout << fmt::format("{:<34} {:>10} {:>10} {:>10} {:>7} {:>14}\n", "figure", "launcher", "bare", "floor",
                             "ratio", "goal");
    auto three = [](std::string name, double ours, double theirs, double floor, double most) {
        const double ratio = ours / std::max(theirs, 1e-9);
        std::cout << fmt::format(
            "{:<34} {:>10.0f} {:>10.0f} {:>10.0f} {:>7.2f} {:>14}\n", name, ours, theirs, floor, ratio,
            most > 0 ? fmt::format("<= {:.2f}x{}", most, hv::bench::missed_mark(ratio <= most)) : "");
    };
    for (const char* key : {"Rss", "Pss", "Pss_Anon", "Pss_File", "Private_Dirty", "Shared_Clean"})
        three(fmt::format("{} (KiB)", key), kib(launcher_mem, key), kib(bare_mem, key), kib(floor_mem, key),
              std::string_view(key) == "Pss" ? 2.0 : 0);
    three("threads", static_cast<double>(launcher_mem.threads), static_cast<double>(bare_mem.threads),
          static_cast<double>(floor_mem.threads), 0);
    std::cout << fmt::format("{:<34} {:>10.0f} {:>10.0f} {:>10.0f} {:>7.2f} {:>14}\n", "CPU over the stretch (ms)",
                             launcher_cpu * 1000, bare_cpu * 1000, floor_cpu * 1000, cpu_ratio,
                             fmt::format("<= 1.50x{}", hv::bench::missed_mark(cpu_ok)));
    three("wake-ups over the stretch", static_cast<double>(total_sleeps(last_launcher) - total_sleeps(first_launcher)),
          static_cast<double>(total_sleeps(last_bare) - total_sleeps(first_bare)),
          static_cast<double>(total_sleeps(last_floor) - total_sleeps(first_floor)), 0);
    return hv::bench::exit_code();
}

int run(const Options& opt) {
    if (opt.idle_s > 0 && opt.idle_no_app) return run_idle_no_app(opt);
    if (opt.idle_s > 0) return run_idle(opt);
    RelayedServer relayed(opt);
    auto& dir = relayed.dir;
    auto& server = *relayed.server;
    auto& io = relayed.io;
    auto& up = relayed.up;
    hv::testing::Program launcher(
        opt.launcher_bin, relayed.launcher_args(),
        relayed.launcher_env({{"HV_LAUNCHER_REPORT_PERIOD_MS", std::to_string(opt.period_ms)}}));

    const auto op = approve(launcher, dir / "kiosk", server.port());

    // The hello and the proof come before the reports.
    const std::uint64_t before = 2;
    const auto limit = std::chrono::seconds(60 + opt.reports / 50);
    const std::uint64_t early = std::min<std::uint64_t>(100, static_cast<std::uint64_t>(opt.reports));
    wait_until([&] { return up.messages() >= before + early; }, limit, "처음 보고들이 오지 않았다");

    // The floor: messages of the reports' size so far, the same period, the launcher's disk.
    const std::uint64_t message_bytes = std::max<std::uint64_t>(1, up.bytes() / up.messages());
    tcp::acceptor floor_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::atomic<std::uint64_t> floor_bytes{0};
    asio::co_spawn(io, sink(floor_acceptor, floor_bytes), asio::detached);
    hv::testing::Program floor(opt.floor_bin,
                               {std::to_string(floor_acceptor.local_endpoint().port()), std::to_string(opt.period_ms),
                                std::to_string(message_bytes), (dir / "kiosk").string()});
    auto floor_messages = [&] { return floor_bytes.load() / message_bytes; };
    wait_until([&] { return floor_messages() >= early; }, limit, "바닥 프로그램이 보내지 않았다");

    const auto first_launcher = usage_of(launcher.pid());
    const auto first_server = usage_of(server.program().pid());
    const auto first_floor = usage_of(floor.pid());
    const std::uint64_t first_count = up.messages() - before;
    const std::uint64_t first_floor_count = floor_messages();
    const auto started = std::chrono::steady_clock::now();

    wait_until([&] { return up.messages() >= before + static_cast<std::uint64_t>(opt.reports); }, limit,
               "보고가 끝까지 오지 않았다");
    const auto last_launcher = usage_of(launcher.pid());
    const auto last_server = usage_of(server.program().pid());
    const auto last_floor = usage_of(floor.pid());
    const std::uint64_t last_count = up.messages() - before;
    const std::uint64_t last_floor_count = floor_messages();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    floor.signal(SIGTERM);
    floor.wait();
    launcher.signal(SIGTERM);
    const auto outcome = launcher.wait();

    const double counted = static_cast<double>(last_count - first_count);
    const double launcher_us = (last_launcher.cpu_s - first_launcher.cpu_s) * 1e6 / counted;
    const double server_us = (last_server.cpu_s - first_server.cpu_s) * 1e6 / counted;
    const double floor_counted = static_cast<double>(std::max<std::uint64_t>(1, last_floor_count - first_floor_count));
    const double floor_us = (last_floor.cpu_s - first_floor.cpu_s) * 1e6 / floor_counted;
    const auto grown =
        static_cast<std::int64_t>(last_launcher.rss_kib) - static_cast<std::int64_t>(first_launcher.rss_kib);
    const bool memory_ok = grown <= 1024;
    const bool cpu_ok = launcher_us <= server_us;

    std::cout << fmt::format("launcher-report-bench: {} reports every {} ms to the real server\n", last_count,
                             opt.period_ms);
    std::cout << fmt::format("{:<48} {:>12} {:>10}\n", "figure", "value", "goal");
    auto row = [](std::string name, std::string value, std::string goal, bool met = true) {
        std::cout << fmt::format("{:<48} {:>12} {:>10}{}{}\n", name, value, goal, met ? "" : " ",
                                 hv::bench::missed_mark(met));
    };
    row(fmt::format("launcher resident memory after {} (KiB)", first_count), fmt::format("{}", first_launcher.rss_kib),
        "");
    row(fmt::format("launcher resident memory after {} (KiB)", last_count), fmt::format("{}", last_launcher.rss_kib),
        "");
    row("launcher memory growth (KiB)", fmt::format("{}", grown), "<= 1024", memory_ok);
    row(fmt::format("launcher CPU per report over {} (us)", last_count - first_count),
        fmt::format("{:.1f}", launcher_us), "<= server", cpu_ok);
    row(fmt::format("server CPU per report over {} (us)", last_count - first_count), fmt::format("{:.1f}", server_us),
        "");
    row(fmt::format("floor CPU per message over {} (us)", last_floor_count - first_floor_count),
        fmt::format("{:.1f}", floor_us), "");
    row("launcher wake-ups per report", fmt::format("{:.2f}", wakeups_per(first_launcher, last_launcher, counted)), "");
    row("server wake-ups per report", fmt::format("{:.2f}", wakeups_per(first_server, last_server, counted)), "");
    row("floor wake-ups per message", fmt::format("{:.2f}", wakeups_per(first_floor, last_floor, floor_counted)), "");
    row("report size (bytes)", fmt::format("{}", message_bytes), "");
    row("launcher threads woken during the reports", fmt::format("{}", threads_woken(first_launcher, last_launcher)),
        "");
    row("reports per second", fmt::format("{:.0f}", counted / std::max(elapsed, 1e-9)), "");
    if (outcome.code != 0) {
        std::cerr << "오류: hv-launcher 가 " << outcome.code << " 로 끝났다\n" << outcome.err;
        return 1;
    }
    return hv::bench::exit_code();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"launcher-report-bench: hv-launcher 의 보고를 실제 hv-server 로 보내며 양쪽의 비용을 잰다"};
    Options opt;
    app.add_option("--reports", opt.reports, "보낼 보고 수")->check(CLI::Range(100, 10'000'000))->capture_default_str();
    app.add_option("--period-ms", opt.period_ms, "보고 간격(밀리초)")
        ->check(CLI::Range(1, 60'000))
        ->capture_default_str();
    app.add_option("--idle-seconds", opt.idle_s, "보고 대신, 앱을 띄운 런처를 이만큼 두고 잰다(초)")
        ->check(CLI::Range(0, 86'400))
        ->capture_default_str();
    app.add_flag("--no-app", opt.idle_no_app, "--idle-seconds 와 함께: 앱 없이 승인된 런처를 바닥 프로그램과 견준다");
    app.add_option("--launcher-bin", opt.launcher_bin, "hv-launcher 실행 파일")->capture_default_str();
    app.add_option("--app-bin", opt.app_bin, "키오스크 앱 대역 실행 파일")->capture_default_str();
    app.add_option("--server-bin", opt.server_bin, "hv-server 실행 파일")->capture_default_str();
    app.add_option("--bare-bin", opt.bare_bin, "보고를 보내기만 하는 맨 Beast 클라이언트")->capture_default_str();
    app.add_option("--floor-bin", opt.floor_bin, "보고마다 꼭 필요한 일만 하는 비교용 프로그램")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::cerr << "오류: " << e.what() << "\n";
        return 1;
    }
}
