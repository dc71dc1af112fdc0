#pragma once
// `release agent` and `release launcher`: one kiosk's agent or launcher swapped for a release
// build and watched until the kiosk side has judged it (hv-boot for the agent, the agent for
// the launcher). Only report parts that are new against the snapshot taken just before the
// command count as the answer.
#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/client/connection.hpp"
#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/hvk/layer_verdict.hpp"
#include "hv/hvk/rollout.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> release_agent(const Context& ctx, const rel::Agent& args);
boost::asio::awaitable<Status> release_launcher(const Context& ctx, const rel::Launcher& args);

// What both handlers take, the layer fixed by the subcommand.
struct LayerSwap {
    Layer layer{};
    KioskId kiosk;
    ReleaseVersion version;
    bool retry = false;
    bool allow_older = false;
};
// The clock of the polls and the 900-second deadline; the real one when none.
boost::asio::awaitable<Status> release_layer(const Context& ctx, const LayerSwap& swap, async::SteadyClock* clock);

// Sends the swap to the kiosk of `device` (taken from a fleet view fetched just before) and
// waits for the layer's verdict, polling every 2 seconds; "timeout" once 900 seconds have
// passed since the kiosk answered. Errors: a login that is needed, a fleet request that fails.
boost::asio::awaitable<Result<Verdict>> swap_layer(client::OperatorConnection& c, const proto::DeviceView& device,
                                                   const LayerSwap& swap, async::SteadyClock& clock);

}  // namespace hv::hvk
