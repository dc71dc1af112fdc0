/*
 * Puts the same load on a bare peer that exchanges messages of the measured sizes, and returns its
 * figures to set beside the real server's. The peer is this same executable started with other
 * arguments. The kiosks get new links to it and connect, then operators ask for snapshots and
 * relay commands while another thread times disk flushes. Messages are told apart by their first
 * letter and carry their numbers as text. The sessions share a Run, whose counters pace the
 * connecting and whose stopping flag has to be set before the peer stops.
 */
#include "reference.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "hv/fd.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"
#include "hv/testing/kiosk.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "server_child.hpp"

namespace hv::bench::fleet {

namespace {

// The sizes of what kiosks and operators send at each step, taken from the real messages.
struct UpSizes {
    std::size_t hello = 0;
    std::size_t proof = 0;
    std::size_t result = 0;
    std::size_t login = 0;
    std::size_t fleet = 0;
    std::size_t command = 0;
};

// Encodes one sample of each real message, with example values in its fields, and keeps only the
// length. One kiosk stands for the whole fleet.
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
    // The order is fixed: five single sizes, then as many pushed ones as there were. Two pushes of
    // 40 bytes could give 120,300,80,60,5000,40,40.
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

// Gives the number at place `which`, counted from 0, after the one-letter tag: "R 12 7" gives 12
// for 0 and 7 for 1. A number that is missing, unreadable or too large for 64 bits gives 0. The
// text must not be empty, as reading starts behind its first character; the callers check that
// letter first.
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
        // The index is the number by which an operator's X message later names this kiosk.
        k.link->send(padded(fmt::format("H {}", index), up.hello));
        (void)co_await next_text(*k.link);
        k.link->send(padded("P", up.proof));
        (void)co_await next_text(*k.link);
        ++run.welcomed;
        asio::co_spawn(ex, reporter(k, run), asio::detached);
        while (!run.stopping) {
            const std::string text = co_await next_text(*k.link);
            // Echoes both numbers of the command, so "C 3 17" is answered with "R 3 17" at the
            // size of a real result. Other messages are read and ignored.
            if (text.starts_with('C'))
                k.link->send(padded(fmt::format("R {} {}", head_number(text, 0), head_number(text, 1)), up.result));
        }
    } catch (...) {
        if (!run.stopping) ++run.failed;
    }
}

// One request at a time, as with Operator: fleet() and relay() drop whatever is not their answer.
// Sequence numbers start at 1, so the 0 that head_number gives for an unreadable answer matches no
// request.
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

// What the disk takes to make a small write durable, as a commit's flush does, once a
// millisecond until `done`: the part of a relayed command the bare reference, which keeps
// no state, never pays.
std::vector<double> sample_flushes(const std::filesystem::path& file, const std::atomic<bool>& done) {
    std::vector<double> out;
    const hv::Fd file_fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // A file that cannot be opened gives no samples and does not end the run.
    if (!file_fd) return out;
    const int fd = file_fd.get();
    // Laid out and flushed once first, so each sample rewrites pages the file already has.
    const std::string page(4096, 'x');
    constexpr int pages = 256;
    for (int i = 0; i < pages; ++i) (void)::pwrite(fd, page.data(), page.size(), static_cast<off_t>(i) * 4096);
    (void)::fsync(fd);
    // The writes go round the 256 pages, 1 MiB in all, so sample 256 is back at page 0. `next` is
    // set before the write: a flush that takes longer than 1 ms is followed by the following
    // sample at once.
    for (int i = 0; !done.load(); ++i) {
        const auto next = Clock::now() + std::chrono::milliseconds(1);
        (void)::pwrite(fd, page.data(), page.size(), static_cast<off_t>(i % pages) * 4096);
        // The clock starts after the write, so a sample holds the flush alone.
        const auto t = Clock::now();
        (void)::fdatasync(fd);
        out.push_back(seconds_since(t) * 1000);
        std::this_thread::sleep_until(next);
    }
    std::filesystem::remove(file);
    return out;
}

}  // namespace

// Needs at least one kiosk, and the loops that served the kiosks before must have stopped, since
// their links are replaced here.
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
    // Declared after drop_links, so its destructor runs first and no loop is running when the
    // links go.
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
    // Copied now, so a link that breaks later in the run does not change the connection figures.
    side.handshakes = state.welcomed;
    side.failed = state.failed;
    side.handshake_cpu_us = (cpu_seconds(ref.measured) - cpu0) * 1e6 / std::max(1, side.handshakes);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    side.memory_per_kiosk_kib =
        (static_cast<double>(rss_kib(ref.measured)) - static_cast<double>(rss_before)) / std::max(1, opt.kiosks);
    loops.settle();

    state.reporting = true;
    std::vector<std::unique_ptr<ReferenceOperator>> ops;
    // One more than opt.operators: number 0 only takes snapshots, as admin does for the server,
    // and the rest relay. With 4 operators, 0 to 4 are made and 1 to 4 relay.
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
    // Samples on a thread of its own while the commands are relayed. The flag goes by reference,
    // so the sampler sees it change, and has to outlive the thread.
    auto flushes = std::async(std::launch::async, sample_flushes, dir / "flush-sample", std::cref(relayed));
    const auto relay_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(std::max(1.0, opt.duration_s / 2)));
    std::vector<std::future<void>> done;
    for (int o = 1; o <= opt.operators; ++o) {
        ReferenceOperator& op = *ops[static_cast<std::size_t>(o)];
        // Captures nothing and takes all it needs as parameters: the lambda object ends with this
        // turn of the loop, while the coroutine runs on and keeps its parameters in its own frame.
        // What they refer to lives until the futures are done.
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
    // Has to be set before flushes.get(), which would otherwise wait for a sampler that does not
    // end.
    relayed = true;
    side.flush_ms = flushes.get();
    // Set before the peer stops, so that sessions whose links then break do not count as failed.
    state.stopping = true;
    ref.stop();
    loops.stop();
    return side;
}

}  // namespace hv::bench::fleet
