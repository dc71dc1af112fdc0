#pragma once
// `release media`: kiosks' music and video brought to a media release.
#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> release_media(const Context& ctx, const rel::Media& args);

}  // namespace hv::hvk
