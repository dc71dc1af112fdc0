#pragma once
// `move-server`: kiosks moved to another control server with a signed order.
#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> move_server(const Context& ctx, const cmd::MoveServer& args);

}  // namespace hv::hvk
