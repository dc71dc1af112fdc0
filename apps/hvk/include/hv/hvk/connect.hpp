#pragma once
// The operator connection every handler opens: the tool's label and the stored login ticket.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hv/client/connection.hpp"
#include "hv/error.hpp"

namespace hv::hvk {

// "hvk 0.1.0 (proto v1)", the label every hello carries.
std::string client_label();

// A connection with the ticket stored for `server`; LoginRequired when there is none.
boost::asio::awaitable<Result<client::OperatorConnection>> connect_logged_in(std::string server);

}  // namespace hv::hvk
