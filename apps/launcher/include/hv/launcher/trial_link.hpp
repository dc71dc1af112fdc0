#pragma once
// The new server's trial: a second connection beside the device link that says hello,
// proves the key and waits until the new server welcomes the kiosk. Only a welcome counts;
// nothing else the new server sends is acted on, and no report goes to it.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/watch.hpp"
#include "hv/proto/device.hpp"

namespace hv::launcher {

class Identity;
struct LinkSettings;

// How a trial ended: welcomed, or why not.
struct TrialEnd {
    bool accepted = false;
    std::string reason;  // of a trial that was not accepted
};

struct AttemptEnd {
    enum Kind { Welcomed, Refused, Retry };
    Kind kind = Retry;
    std::string text;
};

using ProgressSender = async::WatchSender<std::optional<std::string>>;

// One attempt; the trial's deadline is applied around it, not inside.
boost::asio::awaitable<AttemptEnd> try_new_server(std::string url, const Identity& identity,
                                                  const proto::HostInfo& host, ProgressSender& progress,
                                                  const LinkSettings& settings);

struct TrialInputs {
    std::string url;  // the new server's device endpoint
    const Identity* identity = nullptr;
    proto::HostInfo host;
    async::SteadyClock::time_point deadline;
    ProgressSender progress;
    async::WatchReceiver<std::optional<std::string>> progress_view;  // read for the deadline text
    const LinkSettings* settings = nullptr;
};

// Attempts with back-off until a welcome, a refusal or the deadline.
boost::asio::awaitable<TrialEnd> run_trial_link(TrialInputs inputs);

}  // namespace hv::launcher
