/*
 * Builds valid test input and a Monitor wired to a queue that the test can read. The small
 * builders feed one another: kiosk and code check their text, device and pending use them,
 * snapshot collects the results, and fleet wraps a snapshot as an event. The times are fixed
 * numbers, so results do not depend on the clock.
 */
#pragma once
// A Monitor whose commands queue the test holds, and snapshots built from a few values.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hv/monitor/state.hpp"

namespace hv::monitor::testing {

// Goes through the real parser and throws its message, so a mistyped ID fails here and not in a
// later comparison.
inline proto::KioskId kiosk(const std::string& text) {
    auto id = proto::kiosk_id_from_str(text);
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
}

inline proto::Fingerprint code(const std::string& text) {
    auto c = proto::confirmation_code_from_str(text);
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
}

inline proto::DeviceView device(const std::string& id, bool online) {
    std::optional<std::int64_t> since;
    // Lies before the 100'000 that snapshot() uses as its time. Without a value the device counts
    // as offline.
    if (online) since = 50'000;
    return proto::DeviceView{kiosk(id),    1'000,       since, 90'000, std::nullopt, proto::Channel::Prod,
                             std::nullopt, std::nullopt};
}

inline proto::PendingDevice pending(const std::string& id, const std::string& fingerprint) {
    return proto::PendingDevice{kiosk(id), code(fingerprint),
                                55'000,    "10.0.0.7:50123",
                                "0.1.0",   proto::HostInfo{"front-desk", "Windows 11 Pro 23H2"},
                                false};
}

// Sets no channels, so a test about release targets has to add them itself.
inline proto::FleetSnapshot snapshot(std::vector<proto::DeviceView> devices,
                                     std::vector<proto::PendingDevice> waiting = {}) {
    proto::FleetSnapshot s;
    s.at = 100'000;
    s.devices = std::move(devices);
    s.pending = std::move(waiting);
    return s;
}

struct Harness {
    // Creates the channel first and hands both ends to the private constructor, which splits them
    // between the test and the Monitor.
    Harness() : Harness(async::push_channel<FeedCommand>()) {}

    // The commands sent since the last call.
    std::vector<FeedCommand> sent() {
        // Empties the queue without waiting, so a second call returns only what was sent in
        // between.
        std::vector<FeedCommand> out;
        while (auto c = commands.try_receive()) out.push_back(std::move(*c));
        return out;
    }
    // The network thread has gone: every send fails from here on.
    void stop_feed() { commands.close(); }

    // Declared before m and so destroyed after it: the receiving end outlives the Monitor that
    // holds the sender.
    CommandReceiver commands;
    Monitor m;

private:
    explicit Harness(std::pair<CommandSender, CommandReceiver> ends)
        : commands(std::move(ends.second)), m("ws://127.0.0.1:8787", std::move(ends.first)) {}
};

inline FeedEvent fleet(proto::FleetSnapshot s) { return FeedEvent::Fleet{std::move(s)}; }

}  // namespace hv::monitor::testing
