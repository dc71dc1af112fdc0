#pragma once
// `release agent` and `release launcher`: one kiosk's agent or launcher swapped and judged.
#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> release_agent(const Context& ctx, const rel::Agent& args);
boost::asio::awaitable<Status> release_launcher(const Context& ctx, const rel::Launcher& args);

}  // namespace hv::hvk
