#pragma once
// `release ship`: pack a release and bring a channel to it kiosk by kiosk, layer by layer.
#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> ship(const Context& ctx, const rel::Ship& args);

}  // namespace hv::hvk
