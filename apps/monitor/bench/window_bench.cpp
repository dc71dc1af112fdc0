// monitor-window-bench: the monitor's window over a fleet of 10,000 kiosks, a new snapshot every
// 2 s with 1 % of the rows changed, as the network thread hands them over. For each snapshot:
// the network thread's decode of the server's answer, and the main thread's work on it (the
// state, the views, the list model and the bindings, then the frame that draws it). Frames are
// asked for at 60 Hz throughout, and their intervals show whether a snapshot stalls the window.
// The window is Qt Quick's software backend, whose frames are drawn on the main thread. Without
// DISPLAY the bench starts an Xvfb of its own. Exit 3: a goal was missed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include "bridge.hpp"
#include "hv/async/channel.hpp"
#include "hv/bench/goals.hpp"
#include "hv/monitor/feed.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/kiosk.hpp"
#include "hv/testing/program.hpp"
#include "window.hpp"

namespace {

namespace proto = hv::proto;
using namespace hv::monitor;
using Clock = std::chrono::steady_clock;

constexpr double main_goal_ms = 8.0;

struct Options {
    int devices = 10'000;
    int snapshots = 10;
    int period_ms = 2'000;
    double changed_pct = 1.0;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The server's fleet: every kiosk on line with a report, in a fixed order.
proto::FleetSnapshot make_fleet(int devices) {
    proto::FleetSnapshot s;
    s.at = 1'800'000'000'000;
    s.devices.reserve(static_cast<std::size_t>(devices));
    for (int i = 0; i < devices; ++i) {
        auto report = hv::testing::sample_report("0.1.0", static_cast<float>(i % 100));
        report.host.hostname = fmt::format("kiosk-pc-{:05}", i);
        report.app = proto::AppReport{proto::AppState::Running, "2026.11.09-1", 0};
        s.devices.push_back(proto::DeviceView{
            proto::kiosk_id_generate(), s.at - 86'400'000, s.at - 3'600'000, s.at - 1'000,
            proto::Stamped{std::make_shared<const proto::LauncherReport>(std::move(report)), s.at - 1'000},
            proto::Channel::Prod, std::nullopt, std::nullopt});
    }
    return s;
}

// 2 s later, with `changed` rows reporting a new CPU load.
void advance(proto::FleetSnapshot& s, int changed, std::mt19937& random) {
    s.at += 2'000;
    std::uniform_int_distribution<std::size_t> pick(0, s.devices.size() - 1);
    for (int i = 0; i < changed; ++i) {
        proto::DeviceView& d = s.devices[pick(random)];
        auto report = std::make_shared<proto::LauncherReport>(*d.report->value);
        report->metrics.cpu_pct = static_cast<float>(random() % 100);
        d.report = proto::Stamped{std::move(report), s.at};
        d.last_seen = s.at;
    }
}

struct Landed {
    double decode_ms = 0;
    double apply_ms = 0;
    double frame_ms = 0;  // the first frame after it: synchronising and drawing
    bool framed = false;
};

int run(const Options& o) {
    int qt_argc = 1;
    char name[] = "monitor-window-bench";
    char* qt_argv[] = {name, nullptr};
    QGuiApplication app(qt_argc, qt_argv);
    substitute_fonts();
    Theme theme;
    Bridge bridge("ws://127.0.0.1:8787");
    QQmlApplicationEngine engine;
    QQuickWindow* window = open_window(engine, bridge, theme);
    if (!window) {
        std::cerr << "the QML root did not load\n";
        return 1;
    }
    auto [commands, unused] = hv::async::push_channel<FeedCommand>();
    bridge.start(std::move(commands));
    window->show();

    // The network thread's stand-in: encodes each snapshot as the server sends it, then times
    // the decode the real thread does and its hand-over (the reports matched against the last
    // snapshot's, the counts taken), and passes the result on through a queue.
    auto [events, received] = hv::async::push_channel<FeedEvent>();
    std::vector<Landed> landed(static_cast<std::size_t>(o.snapshots));
    std::vector<double> decode_ms(static_cast<std::size_t>(o.snapshots));
    std::vector<double> handover_ms(static_cast<std::size_t>(o.snapshots));
    std::size_t applied = 0;
    bool awaiting_frame = false;
    Clock::time_point sync_start;

    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window, [&] { sync_start = Clock::now(); }, Qt::DirectConnection);
    std::vector<Clock::time_point> swaps;
    bool recording = false;  // the main thread's only
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
            const auto now = Clock::now();
            if (recording) swaps.push_back(now);
            if (awaiting_frame) {
                landed[applied - 1].frame_ms = ms(now - sync_start);
                landed[applied - 1].framed = true;
                awaiting_frame = false;
                // The first snapshot fills an empty list once; the intervals are the steady ones.
                if (applied == 1) recording = true;
            }
        },
        Qt::DirectConnection);
    // A 60 Hz display's frames, as an animation would ask for them.
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, window, [&] { window->update(); });
    ticks.start(16);

    // As the window's own queue: the network thread's waker posts one drain to the main thread.
    auto drain = [&] {
        while (auto e = received.try_receive()) {
            QElapsedTimer t;
            t.start();
            bridge.apply(std::move(*e));
            landed[applied].apply_ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
            ++applied;
            awaiting_frame = true;
            window->update();
        }
        if (received.is_closed()) {
            recording = false;
            ticks.stop();
            // One more frame for the last snapshot, then the end.
            QTimer::singleShot(200, &app, &QCoreApplication::quit);
        }
    };
    received.set_waker([&] { QMetaObject::invokeMethod(window, drain, Qt::QueuedConnection); });

    std::thread network([&, events = std::move(events)]() mutable {
        std::mt19937 random(7);
        SnapshotHandover handover;
        proto::FleetSnapshot fleet = make_fleet(o.devices);
        const int changed = std::max(1, static_cast<int>(o.devices * o.changed_pct / 100.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the window is up
        auto next = Clock::now();
        for (int i = 0; i < o.snapshots; ++i) {
            if (i > 0) advance(fleet, changed, random);
            const std::string text = proto::encode_operator_down(proto::OperatorDown(proto::OperatorDownResponse{
                static_cast<std::uint64_t>(i + 1), proto::RequestResult(proto::OperatorResponse(fleet))}));
            std::this_thread::sleep_until(next);
            const auto t0 = Clock::now();
            auto down = proto::decode_operator_down(text);
            if (!down) {
                std::cerr << "the snapshot does not decode: " << down.error().text() << "\n";
                std::abort();
            }
            auto& response = std::get<proto::OperatorDownResponse>(*down);
            auto& snapshot = std::get<proto::FleetSnapshot>(std::get<proto::OperatorResponse>(response.result));
            const auto t1 = Clock::now();
            HeldSnapshot held = handover.hand_over(std::move(snapshot));
            decode_ms[static_cast<std::size_t>(i)] = ms(t1 - t0);
            handover_ms[static_cast<std::size_t>(i)] = ms(Clock::now() - t1);
            (void)events.send(FeedEvent::Fleet{std::move(held)});
            next += std::chrono::milliseconds(o.period_ms);
        }
        std::this_thread::sleep_until(next);
    });
    app.exec();
    network.join();

    std::vector<double> apply, frame, work, decode, handover, intervals;
    for (std::size_t i = 0; i < landed.size(); ++i) {
        apply.push_back(landed[i].apply_ms);
        frame.push_back(landed[i].frame_ms);
        work.push_back(landed[i].apply_ms + landed[i].frame_ms);
        decode.push_back(decode_ms[i]);
        handover.push_back(handover_ms[i]);
    }
    for (std::size_t i = 1; i < swaps.size(); ++i) intervals.push_back(ms(swaps[i] - swaps[i - 1]));
    // The first snapshot fills an empty list; the goal is about the ones that follow.
    std::vector<double> steady(work.begin() + (work.size() > 1 ? 1 : 0), work.end());
    const double worst = largest(steady);
    const double interval_median = median(intervals);
    const double interval_worst = largest(intervals);
    const bool main_met = worst <= main_goal_ms;
    const bool frames_met = interval_worst <= 2 * interval_median;

    std::cout << fmt::format("{} devices, {} snapshots {} ms apart, {} % of rows changed in each\n", o.devices,
                             o.snapshots, o.period_ms, o.changed_pct);
    std::cout << fmt::format("{:>4} {:>12} {:>12} {:>12} {:>12} {:>12}\n", "#", "decode ms", "hand-over ms", "apply ms",
                             "frame ms", "main ms");
    for (std::size_t i = 0; i < landed.size(); ++i)
        std::cout << fmt::format("{:>4} {:>12.2f} {:>12.2f} {:>12.2f} {:>12.2f} {:>12.2f}{}\n", i + 1, decode[i],
                                 handover[i], apply[i], frame[i], work[i], landed[i].framed ? "" : "  (no frame seen)");
    std::cout << fmt::format("{:<52} {:>10} {:>10}\n", "figure", "value", "goal");
    auto row = [](const std::string& what, double value, const std::string& goal, bool met) {
        std::cout << fmt::format("{:<52} {:>10.2f} {:>10}{}{}\n", what, value, goal, met ? "" : " ",
                                 hv::bench::missed_mark(met));
    };
    row("network thread: decode per snapshot, median ms", median(decode), "-", true);
    row("network thread: hand-over per snapshot, median ms", median(handover), "-", true);
    row("main thread: work per snapshot after the first, worst ms", worst, fmt::format("{:.0f}", main_goal_ms),
        main_met);
    row("main thread: work per snapshot, median ms", median(work), "-", true);
    row("frame interval after the first snapshot, median ms", interval_median, "-", true);
    row("frame interval after the first snapshot, longest ms", interval_worst,
        fmt::format("{:.1f}", 2 * interval_median), frames_met);
    return hv::bench::exit_code();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App cli{"The monitor window's cost per fleet snapshot", "monitor-window-bench"};
    cli.add_option("--devices", o.devices, "kiosks in each snapshot")->check(CLI::Range(1, 1'000'000));
    cli.add_option("--snapshots", o.snapshots, "snapshots to hand over")->check(CLI::Range(1, 10'000));
    cli.add_option("--period-ms", o.period_ms, "time between two snapshots")->check(CLI::Range(1, 60'000));
    cli.add_option("--changed-pct", o.changed_pct, "rows changed in each snapshot")->check(CLI::Range(0.0, 100.0));
    CLI11_PARSE(cli, argc, argv);

    // An X server of its own when none is given.
    std::unique_ptr<hv::testing::Program> xvfb;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        xvfb = std::make_unique<hv::testing::Program>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
        std::string number = xvfb->read_until("");
        while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
        if (number.empty()) {
            std::cerr << "Xvfb gave no display\n";
            return 1;
        }
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_QUICK_BACKEND", "software", 1);
    return run(o);
}
