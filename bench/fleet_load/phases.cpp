// The run's phases against the real server: approve the fleet, connect it, let it report, take
// fleet snapshots, relay commands, let it leave; then the reference and the table.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "hv/bench/goals.hpp"

#include "bare_peer.hpp"
#include "common.hpp"
#include "kiosks.hpp"
#include "operators.hpp"
#include "reference.hpp"
#include "server_child.hpp"

namespace hv::bench::fleet {

// The CPU figures and the memory per kiosk are differences of two readings taken around a phase,
// so a step moved across a reading changes what they measure. A refused import or snapshot throws;
// kiosks that do not connect and commands that fail are counted and decide the exit code at the
// end.
int run(const Options& opt) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // Without an option the server gets two fifths of the cores, at least one and at most all but
    // one: 10 cores give 4 to the server and 6 to the load. On a single core both counts are 1 and
    // the two share it.
    const int server_cores =
        std::clamp(opt.server_cores > 0 ? opt.server_cores : cores * 2 / 5, 1, std::max(1, cores - 1));
    const int load_cores = std::max(1, cores - server_cores);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // Each kiosk holds a socket of its own in this process; the 64 on top leave room for the
    // operators and other descriptors. The limit compared is the soft one, just raised to the hard
    // one.
    if (static_cast<rlim_t>(opt.kiosks + 64) > lim.rlim_cur) {
        std::cerr << fmt::format("열 수 있는 파일 수({})가 키오스크 {}대에 모자란다\n", lim.rlim_cur, opt.kiosks);
        return 1;
    }

    auto dir = std::filesystem::temp_directory_path() / fmt::format("hv-fleet-load-{}", ::getpid());
    std::filesystem::create_directories(dir);
    // Declared before the server and the loops, so it is destroyed after them and the directory
    // goes last. The error_code form reports a failed removal without throwing from the
    // destructor.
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
    // Rounded up, then dealt out in turn by i % sources: were kiosks_per_source 100, 250 kiosks
    // would use 3 addresses. One address has a limited number of local ports towards a single
    // server port, so a large fleet needs several.
    const int sources = (opt.kiosks + kiosks_per_source - 1) / kiosks_per_source;
    for (int i = 0; i < opt.kiosks; ++i) {
        kiosks.push_back(std::make_unique<Kiosk>());
        // 127.0.0.1, 127.0.0.2 ...: the whole 127/8 is this machine's.
        kiosks.back()->source = asio::ip::address_v4(0x7f000001u + static_cast<std::uint32_t>(i % sources));
        kiosks.back()->link = std::make_shared<Link>(pool.at(static_cast<std::size_t>(i)).get_executor());
    }
    Operator admin(pool.next());
    // Used for the preapproved imports alone. Its connection ends with the server's restart, so
    // admin is a second operator that logs in afterwards.
    Operator seeder(pool.next());
    std::vector<std::unique_ptr<Operator>> ops;
    // Whatever ends the run, the loops stop before the kiosks and operators they serve go.
    struct StopFirst {
        LoadLoops& loops;
        ~StopFirst() { loops.stop(); }
    } stop_first{loops};

    // The kiosks are split by index: first the waiting ones, then the preapproved, then those
    // imported later. With 1000 kiosks, 5 waiting and 300 approved, 0 to 4 wait, 5 to 304 are
    // preapproved and 305 to 999 are imported below.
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
    // Read after the imports and before the first kiosk connects, so the memory per kiosk leaves
    // out what the server already held for the approved devices.
    const std::uint64_t rss_before = rss_kib(server.measured);

    // Connect everyone, at most `parallel` handshakes in flight: a burst beyond the kernel's
    // accept queue only measures SYN retransmission, not the server.
    const MachineTicks ticks0 = machine_ticks();
    const double connect_cpu0 = cpu_seconds(server.measured);
    const double load_cpu0 = cpu_seconds(::getpid());
    const auto connect_start = Clock::now();
    for (std::size_t i = 0; i < kiosks.size(); ++i) {
        // Kiosks started less kiosks that reached an outcome are the handshakes in flight: at i =
        // 500 with 430 welcomed, 20 pending and none failed there are 50, and a limit of 50 makes
        // the loop wait.
        while (static_cast<int>(i) - (state.welcomed + state.pending + state.failed) >= opt.parallel)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        asio::co_spawn(kiosks[i]->link->executor(), kiosk_session(*kiosks[i], state), asio::detached);
    }
    const int expect_welcomed = opt.kiosks - waiting;
    // One second per 100 kiosks but no less than 30: 1000 kiosks get 30 s, 19,900 get 199 s. The
    // wait also ends once each kiosk has some outcome, since failures would otherwise hold it
    // until the deadline.
    const auto deadline = Clock::now() + std::chrono::duration<double>(std::max(30.0, opt.kiosks / 100.0));
    while ((state.welcomed < expect_welcomed || state.pending < waiting) &&
           state.welcomed + state.pending + state.failed < opt.kiosks && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double connect_s = seconds_since(connect_start);
    const double connect_cpu = cpu_seconds(server.measured) - connect_cpu0;
    const double connect_steal = steal_share(ticks0, machine_ticks());
    // CPU seconds over wall seconds give the cores busy on average: 12 CPU seconds in 4 s are 3
    // cores. The small floor avoids a division by zero.
    const double connect_cores = connect_cpu / std::max(connect_s, 1e-9);
    const double load_connect_cores = (cpu_seconds(::getpid()) - load_cpu0) / std::max(connect_s, 1e-9);
    const int handshakes = state.welcomed + state.pending;

    // The waiting ones: approved from the fleet's waiting list with their confirmation codes.
    auto fleet = block_on(admin, admin.request(OperatorRequest(OperatorRequestFleet{})));
    int approved = 0;
    // A refusal or another kind of response leaves `approved` at 0 and does not end the run; any
    // waiting kiosks then stay unwelcomed, which the final check counts.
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
    // Half the duration or one and a half report intervals, whichever is shorter, but at least 1
    // s: 60 s with reports every 30 s gives min(30, 45) = 30 s. The relay phase below gets the
    // rest of the duration.
    const double window = std::max(1.0, std::min(opt.duration_s / 2, opt.report_interval_s * 1.5));
    const double cpu0 = cpu_seconds(server.measured);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    // A share of all the server's cores and not of one core: 2 CPU seconds in 10 s on 4 cores are
    // 2 / 40 = 5%.
    const double cpu_share = (cpu_seconds(server.measured) - cpu0) / (seconds_since(w0) * server_cores);

    // Every kiosk keeps reporting for the hold, the server's memory taken every 30 s.
    std::vector<std::uint64_t> hold_kib;
    if (opt.hold_s > 0) {
        // Measured from the moment every kiosk has reported once: until then the fleet view
        // is still taking in first reports, which is no growth.
        const double first_round_s = opt.report_interval_s - window;
        // With a 10 s window and reports every 30 s, 20 s of the first round remain and the sleep
        // takes 21.
        if (first_round_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(first_round_s + 1));
        const Clock::time_point hold_end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.hold_s));
        hold_kib.push_back(rss_kib(server.measured));
        // The last step is cut to the end of the hold, so 70 s give readings at about 0, 30, 60
        // and 70 s.
        while (Clock::now() < hold_end) {
            std::this_thread::sleep_until(
                std::min<Clock::time_point>(hold_end, Clock::now() + std::chrono::seconds(30)));
            hold_kib.push_back(rss_kib(server.measured));
        }
    }

    std::vector<double> snapshot_ms;
    std::size_t snapshot_bytes = 0;
    // The figures in admin are read after block_on has returned, when its request is over, and
    // before its next one replaces them. The gap counts from the answer's arrival, as it does for
    // the reference, so a slow answer does not shorten the pause.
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
        // Logged in one after another before the relay's end time is set, so the logins take
        // nothing from it.
        ops.push_back(std::make_unique<Operator>(pool.next()));
        block_on(*ops.back(), ops.back()->login(server.port));
    }
    Relayed relayed;
    const auto relay_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(std::max(1.0, opt.duration_s - window)));
    std::vector<std::future<void>> done;
    // Each relay runs on its own operator's executor, and seeds from 1 up give the operators
    // different but repeatable sequences of kiosks. They all write to `relayed`, which has to live
    // until the futures are done.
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
    // No session or operator runs after this, which lets run_reference give the kiosks new links.
    // stop_first calls stop() once more at the end of the scope.
    loops.stop();

    // Example: 2 CPU seconds over 1000 handshakes are 2000 us each. The memory readings turn into
    // doubles before the subtraction, as an unsigned difference would wrap if the server had
    // shrunk.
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
        // The reference imitates the sizes seen in this run. The response size stays 0 if nothing
        // was relayed, and the floor of 1 leaves room for the letter that tells its messages
        // apart.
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
        // Reuses the kiosks and leaves them without links, so nothing below may use a kiosk's
        // link. It counts in a Run of its own, and `state` keeps the server's numbers for the
        // table.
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
    // With `most` at 0 the row has no goal. A reference of 0 or less, which a memory difference
    // can give, prints a ratio of 0 and does not count as missed. Example: 130 against 100 is
    // 1.30, over a limit of 1.25.
    auto against = [](std::string name, double value, double reference, double most, int digits = 1) {
        const double ratio = reference > 0 ? value / reference : 0;
        const std::string goal =
            most > 0 ? fmt::format("<= {:.2f}x{}", most, hv::bench::missed_mark(reference <= 0 || ratio <= most)) : "";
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
        // The bare peer checks no signature, so the cost of one raw verify is added to its side:
        // 100 us bare and 60 us verify allow 160 * 1.25 = 200 us.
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
        // The measured flush p99 is added to the reference's p99: 1.5 ms and 2.5 ms give 4 ms to
        // compare with. The row is for information and has no limit.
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
        big_fleet ? fmt::format("< 100{}", hv::bench::missed_mark(real.snapshot_ms < 100)) : "(bigger fleets)");
    const double left_ratio = rss_before > 0 ? static_cast<double>(rss_left) / static_cast<double>(rss_before) : 0;
    row(fmt::format("server memory {:.0f} s after all kiosks left (KiB)", opt.leave_wait_s),
        fmt::format("{}", rss_left), fmt::format("<= 2x before{}", hv::bench::missed_mark(left_ratio <= 2)));
    if (!hold_kib.empty()) {
        const auto [lo, hi] = std::minmax_element(hold_kib.begin(), hold_kib.end());
        // Growth is the last reading against the first: 100,000 to 104,000 KiB is 0.04 and passes.
        // A peak in between shows only in the row of lowest and highest.
        const double growth = static_cast<double>(hold_kib.back()) / static_cast<double>(hold_kib.front()) - 1;
        row(fmt::format("memory over a {:.0f} s hold: first / last (KiB)", opt.hold_s),
            fmt::format("{} / {}", hold_kib.front(), hold_kib.back()),
            fmt::format("flat (<= 5%){}", hv::bench::missed_mark(growth <= 0.05)));
        row("memory over the hold: lowest / highest (KiB)", fmt::format("{} / {}", *lo, *hi));
    }
    if (hvk) {
        row(fmt::format("bare client: connect, fleet of {} (ms, median)", hvk->devices),
            fmt::format("{:.1f}", hvk->bare_s * 1000));
        row("the same calls inside this process (ms, median)", fmt::format("{:.1f}", hvk->in_process_s * 1000));
        const double json_ratio = hvk->json_s / std::max(hvk->bare_s, 1e-9);
        const double text_ratio = hvk->text_s / std::max(hvk->bare_s, 1e-9);
        row("hvk --json status / bare client", fmt::format("{:.2f}", json_ratio),
            fmt::format("<= 1.5{}", hv::bench::missed_mark(json_ratio <= 1.5)));
        row("hvk status / bare client", fmt::format("{:.2f}", text_ratio),
            fmt::format("<= 1.5{}", hv::bench::missed_mark(text_ratio <= 1.5)));
    }
    row("relayed commands (ok / failed)", fmt::format("{} / {}", relayed.latencies_ms.size(), relayed.failures.load()));
    // Waiting kiosks have to be welcomed too, since the count must equal the whole fleet. Without
    // a reference its part is taken as met.
    const bool all_in = state.welcomed == opt.kiosks && state.failed == 0 && relayed.failures == 0 &&
                        (!ref || (ref->handshakes == opt.kiosks && ref->failed == 0));
    return hv::bench::exit_code(all_in ? 0 : 1);
}

}  // namespace hv::bench::fleet
