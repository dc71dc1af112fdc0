#pragma once
// The simulated kiosks: each its own identity and link, speaking the real device protocol.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common.hpp"
#include "hv/testing/kiosk.hpp"

namespace hv::bench::fleet {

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

// Sends the kiosk's reports on its own timer, the first at a random point of the interval.
// Coroutine parameters, not lambda captures: the coroutine outlives any lambda object.
asio::awaitable<void> reporter(Kiosk& k, Run& run);

// Connect options that leave from the kiosk's own source address.
hv::net::ConnectOptions leaving_from(const Kiosk& k);

// Kiosks per loopback source address: well under the local ports one address pair offers
// a connect (every other port of the range, some 14,000 here).
constexpr int kiosks_per_source = 5000;

// Runs on the kiosk's own loop (k.link's).
asio::awaitable<void> kiosk_session(Kiosk& k, Run& run);

// Drops every kiosk's connection, each on its own loop.
void leave_all(std::vector<std::unique_ptr<Kiosk>>& kiosks);

}  // namespace hv::bench::fleet
