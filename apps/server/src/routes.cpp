/*
 * Routes each request to a plain response or to a WebSocket upgrade. The handler reduces the
 * target to its path, matches that, checks the method and then calls the route's function. Both
 * upgrade routes go through the same steps and differ only in the session they start, which comes
 * from Links, so a caller can supply its own sessions. The server state is shared by the handler
 * and the upgrade callbacks it hands out.
 */
#include "hv/server/routes.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>

#include "hv/log.hpp"
#include "hv/server/device.hpp"
#include "hv/server/operator.hpp"

namespace hv::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr hv::log::Target log("hv_server");

// The path of a request target: origin form without its query, or the path of an absolute form.
std::string_view target_path(std::string_view target) {
    if (!target.starts_with('/')) {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return target;
        auto slash = target.find('/', scheme + 3);
        if (slash == std::string_view::npos) return "/";
        target = target.substr(slash);
    }
    // Without a '?', find gives npos and substr keeps the whole target.
    return target.substr(0, target.find('?'));
}

RouteResult link_upgrade(const std::shared_ptr<ServerState>& state, const LinkSession& session, const Request& req,
                         const std::optional<asio::ip::tcp::endpoint>& peer) {
    if (auto refusal = net::check_upgrade(req))
        return plain_response(refusal->status, std::string(refusal->body), req.version());
    // The session needs a remote address, and without the socket's endpoint there is nothing to
    // derive one from.
    if (!peer) return plain_response(http::status::internal_server_error, "", req.version());
    RemoteAddr remote = remote_addr(*peer, state->peers, req.base());
    auto key = req[http::field::sec_websocket_key];
    // The key is copied out of the request, and the callback owns its copies of state, session and
    // remote, so it can run after this function has returned.
    return UpgradeTo{std::string(key.data(), key.size()),
                     [state, session, remote](net::WsStream ws) { return session(state, std::move(ws), remote); }};
}

}  // namespace

Links default_links() { return Links{device_session, operator_login}; }

Response healthz(unsigned version) {
    Response res{http::status::ok, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "ok";
    // Sets the length header from the body, so it has to come after the body is filled in.
    res.prepare_payload();
    return res;
}

RouteResult device_upgrade(const std::shared_ptr<ServerState>& state, const Links& links, const Request& req,
                           const std::optional<asio::ip::tcp::endpoint>& peer) {
    return link_upgrade(state, links.device, req, peer);
}

RouteResult operator_upgrade(const std::shared_ptr<ServerState>& state, const Links& links, const Request& req,
                             const std::optional<asio::ip::tcp::endpoint>& peer) {
    return link_upgrade(state, links.operators, req, peer);
}

RequestHandler build_router(std::shared_ptr<ServerState> state) {
    return build_router(std::move(state), default_links());
}

RequestHandler build_router(std::shared_ptr<ServerState> state, Links links) {
    // The closure owns state and links for as long as the handler exists, and every request it
    // serves uses the same ones.
    return [state = std::move(state), links = std::move(links)](
               const Request& req, const std::optional<asio::ip::tcp::endpoint>& peer) -> RouteResult {
        auto target = req.target();
        std::string_view path = target_path(std::string_view(target.data(), target.size()));
        enum class Route { healthz, device, operators } route;
        // Paths are compared exactly, so "/healthz/" is not found. The path is settled before the
        // method: a POST to an unknown path gets 404, and one to a known path gets 405.
        if (path == "/healthz")
            route = Route::healthz;
        else if (path == "/v1/device")
            route = Route::device;
        else if (path == "/v1/operator")
            route = Route::operators;
        else
            return plain_response(http::status::not_found, "", req.version());

        // GET routes take HEAD requests too.
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = plain_response(http::status::method_not_allowed, "", req.version());
            res.set(http::field::allow, "GET,HEAD");
            return res;
        }
        switch (route) {
            case Route::healthz: return healthz(req.version());
            case Route::device: return device_upgrade(state, links, req, peer);
            case Route::operators: return operator_upgrade(state, links, req, peer);
        }
        return plain_response(http::status::not_found, "", req.version());
    };
}

}  // namespace hv::server
