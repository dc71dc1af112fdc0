#pragma once
// What the parts of fleet-load share: the clock, the operator password, the run's options, the
// loops the load runs on and the two ways a load link waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "hv/async/io_pool.hpp"
#include "hv/net/client.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/link.hpp"

namespace hv::bench::fleet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using hv::testing::Link;
using namespace hv::proto;

inline constexpr const char* kPassword = "load-test-password-1";

inline std::string device_url(std::uint16_t port) { return fmt::format("ws://127.0.0.1:{}/v1/device", port); }

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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

// Runs the phases against the server and prints the table; the exit code.
int run(const Options& opt);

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

// The next message; throws once the link has ended.
asio::awaitable<std::string> next_text(Link& link);

// A failed open ends the session or login that asked for it.
asio::awaitable<void> open_or_throw(Link& link, std::string url, const hv::net::ConnectOptions& options = {});

// From one timed fleet answer's arrival to the next request, on both sides. The server's
// operator decodes each answer before it asks again (some 25 ms at 10,000 kiosks); a reference
// that asked at once found its peer's threads still awake and its caches warm, where the
// server's had gone to sleep.
constexpr std::chrono::milliseconds snapshot_gap{100};

}  // namespace hv::bench::fleet
