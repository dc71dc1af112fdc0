#pragma once
// A kiosk's IoT endpoint shown or chosen.
#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> iot_api(const Context& ctx, const cmd::IotApi& args);

}  // namespace hv::hvk
