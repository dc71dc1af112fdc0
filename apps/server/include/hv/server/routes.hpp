#pragma once
// The server's HTTP routes: /healthz and the upgrades of the two links, each handing its
// upgraded link to the link's session.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hv/net/server.hpp"
#include "hv/server/http.hpp"
#include "hv/server/link_session.hpp"
#include "hv/server/remote.hpp"
#include "hv/server/server_state.hpp"

namespace hv::server {

struct Links {
    LinkSession device;     // /v1/device
    LinkSession operators;  // /v1/operator
};

// The sessions the routes hand their links to.
Links default_links();

// GET /healthz.
Response healthz(unsigned version);

// The upgrade handlers of /v1/device and /v1/operator: the handshake checks, then the
// remote address, then the hand-over to the session.
RouteResult device_upgrade(const std::shared_ptr<ServerState>& state, const Links& links, const Request& req,
                           const std::optional<boost::asio::ip::tcp::endpoint>& peer);
RouteResult operator_upgrade(const std::shared_ptr<ServerState>& state, const Links& links, const Request& req,
                             const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// The three routes; any other path is 404, another method on them 405.
RequestHandler build_router(std::shared_ptr<ServerState> state);
RequestHandler build_router(std::shared_ptr<ServerState> state, Links links);

}  // namespace hv::server
