#pragma once
// `release status`, `release target`, `release apply` and `release rollback`: the channel
// targets and each kiosk's release row, a channel's target set or cleared, the staged target
// applied kiosk by kiosk with a watch to each verdict, and one kiosk sent back.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/client/connection.hpp"
#include "hv/client/rows.hpp"
#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/proto/operator.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> release_status(const Context& ctx);
boost::asio::awaitable<Status> release_target(const Context& ctx, const rel::Target& args);
boost::asio::awaitable<Status> release_apply(const Context& ctx, const rel::Apply& args);
boost::asio::awaitable<Status> release_rollback(const Context& ctx, const rel::Rollback& args);

// The label of a release row's state in the 상태 column; "-" for unknown.
std::string_view patch_state_label(client::PatchState state);
// What `release status` prints: the channel table, then the device table, its notes and the
// music and video section (or the sentence for a fleet without devices).
std::string release_status_text(const proto::FleetSnapshot& snapshot);

// The apply run over an open connection. The watch sleeps and measures its deadline on
// `clock`, so a test runs the 480 seconds in milliseconds.
boost::asio::awaitable<Status> apply_over(client::OperatorConnection& c, const rel::Apply& args,
                                          async::SteadyClock& clock);

}  // namespace hv::hvk
