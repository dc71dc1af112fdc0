#pragma once
// What a link's session is handed once its upgrade is done, and what the routes hand links to.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "hv/net/server.hpp"
#include "hv/server/remote.hpp"

namespace hv::server {

struct ServerState;

// A link session: the upgraded link, the state and the remote address, until the link ends.
using LinkSession =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<ServerState>, net::WsStream, RemoteAddr)>;

}  // namespace hv::server
