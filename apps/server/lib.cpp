/*
 * Turns parsed HTTP requests into either a plain response or a WebSocket upgrade, and assembles
 * the shared server state those upgrades work on. Start-up first builds the state from the store
 * and the configured endpoints, then passes it to the router, whose handler keeps it alive through
 * a shared pointer. For each request the handler picks a route by path, then checks the method,
 * and sends both link routes through one common upgrade step that differs only in the session
 * function it is given.
 */
#include "lib.hpp"

#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "device.hpp"
#include "hv/log.hpp"
#include "operator.hpp"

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
    return target.substr(0, target.find('?'));
}

RouteResult link_upgrade(const std::shared_ptr<ServerState>& state, const LinkSession& session, const Request& req,
                         const std::optional<asio::ip::tcp::endpoint>& peer) {
    if (auto refusal = check_upgrade(req))
        return plain_response(refusal->status, std::string(refusal->body), req.version());
    if (!peer) return plain_response(http::status::internal_server_error, "", req.version());
    RemoteAddr remote = remote_addr(*peer, state->peers, req.base());
    auto key = req[http::field::sec_websocket_key];
    // The callback owns copies of the state pointer, the session function and the remote address,
    // because it runs after this call's reference parameters may be gone.
    return UpgradeTo{std::string(key.data(), key.size()), [state, session, remote](WsStream ws) {
                         return session(state, std::move(ws), remote);
                     }};
}

}  // namespace

Result<std::shared_ptr<ServerState>> build_server_state(Store store, std::vector<proto::IotApi> endpoints,
                                                        PeerMode peers) {
    // Endpoints are looked up by name and the first match wins, so a second one with the same name
    // could never be reached. Each name is compared with those before it.
    for (std::size_t i = 1; i < endpoints.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (endpoints[j].name == endpoints[i].name)
                return hv::fail(fmt::format("iot-api 이름 {} 이 두 번 있다", endpoints[i].name.str()));

    auto devices = HV_TRY(store.read_fleet_devices());
    auto targets = HV_TRY(store.read_channel_targets());
    auto keys = HV_TRY(store.read_approved_keys());

    // Runs before the endpoints are moved into the registry. An unknown name only logs a warning,
    // so removing an endpoint from the configuration does not stop the server from starting.
    for (const auto& d : devices) {
        if (!d.iot_api) continue;
        bool configured = false;
        for (const auto& api : endpoints) configured = configured || api.name == *d.iot_api;
        if (!configured)
            log.warn("기기에 고른 iot-api 가 서버 설정에 없다. 그 기기에는 알리지 않는다. 기기는 마지막으로 들은 주소를 쓴다",
                     {{"kiosk", d.kiosk_id.str()}, {"name", d.iot_api->str()}});
    }

    DeviceRegistry registry(std::move(endpoints), devices, std::move(targets), keys);
    return std::make_shared<ServerState>(std::move(registry), std::move(store), peers);
}

Links default_links() { return Links{device_session, operator_login}; }

Response healthz(unsigned version) {
    Response res{http::status::ok, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "ok";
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

RequestHandler build_router(std::shared_ptr<ServerState> state) { return build_router(std::move(state), default_links()); }

RequestHandler build_router(std::shared_ptr<ServerState> state, Links links) {
    return [state = std::move(state), links = std::move(links)](
               const Request& req, const std::optional<asio::ip::tcp::endpoint>& peer) -> RouteResult {
        auto target = req.target();
        std::string_view path = target_path(std::string_view(target.data(), target.size()));
        enum class Route { healthz, device, operators } route;
        // The path is settled before the method: a POST to an unknown path gets 404, while a POST
        // to "/healthz" gets 405 with the Allow header.
        if (path == "/healthz") route = Route::healthz;
        else if (path == "/v1/device") route = Route::device;
        else if (path == "/v1/operator") route = Route::operators;
        else return plain_response(http::status::not_found, "", req.version());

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
