#pragma once
// One kiosk looked at from its last report, its logs and the audit log.
#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> diagnose(const Context& ctx, const cmd::Diagnose& args);

}  // namespace hv::hvk
