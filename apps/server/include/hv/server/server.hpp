#pragma once
// The server whole, as the program runs it and the tests start it: the state over the store,
// the listener with its routes and links, the last-seen writer beside them, and the stop in its
// order (the fleet taken offline, the listener closed, the links asked to end, and after a
// grace the loops ended), then the last round of last-seen times once the loops are done.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/io_pool.hpp"
#include "hv/error.hpp"
#include "hv/proto/channel.hpp"
#include "hv/server/http.hpp"
#include "hv/server/remote.hpp"
#include "hv/server/routes.hpp"
#include "hv/server/server_state.hpp"
#include "hv/server/store.hpp"
#include "hv/time.hpp"

namespace hv::server {

struct ServerSettings {
    PeerMode peers = PeerMode::Direct;
    std::vector<proto::IotApi> iot_apis{};
    std::optional<Links> links{};  // the real sessions when none
    HttpSettings http{};
    // The last-seen writer's round.
    std::chrono::milliseconds last_seen_every = std::chrono::seconds(1);
    // How long a stop waits for open requests and links before the loops end what remains.
    std::chrono::seconds stop_grace{10};
    // The stop's time, noted as the last-seen time of the kiosks still online.
    const Clock* clock = &Clock::system();
    // The writer's rounds and the stop's grace.
    async::SteadyClock* timers = &async::SteadyClock::real();
};

class Server {
public:
    // The state over `store` (see build_server_state) and the listener bound on the pool's
    // loops; nothing is served before start().
    static Result<std::unique_ptr<Server>> bind(async::IoPool& pool, Store store,
                                                const boost::asio::ip::tcp::endpoint& listen, ServerSettings settings);

    ServerState& state() const { return *state_; }
    HttpServer& http() const { return *http_; }
    boost::asio::ip::tcp::endpoint local_endpoint() const { return http_->local_endpoint(); }

    // Serves on the pool's loops, the last-seen writer batching beside. `done` gets the result,
    // on a loop, once the HTTP connections and then the links have ended.
    void start(std::function<void(Status)> done);

    // From any thread; the first call counts.
    void stop();

    // Once the loops have ended: the store's and the password checks' threads finish, the
    // kiosks welcomed during the grace are taken offline, and the noted last-seen times stored.
    void finish();

private:
    Server(async::IoPool& pool, std::shared_ptr<ServerState> state, std::shared_ptr<HttpServer> http,
           ServerSettings settings)
        : pool_(pool), state_(std::move(state)), http_(std::move(http)), settings_(std::move(settings)) {}

    async::IoPool& pool_;
    std::shared_ptr<ServerState> state_;
    std::shared_ptr<HttpServer> http_;
    ServerSettings settings_;
    std::atomic<bool> stopping_{false};
};

// The last-seen writer: flushes every `every` on `timers` until the run time stops.
boost::asio::awaitable<void> write_last_seen(std::shared_ptr<ServerState> state, std::chrono::milliseconds every,
                                             async::SteadyClock& timers);

// A stopping server's word on the kiosks still online: offline as of `at`, and `at` noted as
// their last-seen time. Their links, ending later, leave both as they are.
void take_fleet_offline(ServerState& state, std::int64_t at);

}  // namespace hv::server
