#include "hv/server/server.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "hv/async/clock.hpp"
#include "hv/log.hpp"

namespace hv::server {
namespace {

namespace asio = boost::asio;

constexpr hv::log::Target log("hv_server");
constexpr hv::log::Target device_log("hv_server::device");

// Serves until the stop: the HTTP connections finish, then the links that were asked to end.
asio::awaitable<Status> serve_until_stopped(std::shared_ptr<HttpServer> server, std::shared_ptr<ServerState> state) {
    Status served = co_await server->run();
    if (served) co_await state->links.ended();
    co_return served;
}

// Whatever still runs once the stop's grace is over ends with the run time.
asio::awaitable<void> stop_at(async::IoPool& pool, async::SteadyClock& timers, async::SteadyClock::time_point at) {
    co_await timers.sleep_until(at);
    pool.stop();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::bind(async::IoPool& pool, Store store, const asio::ip::tcp::endpoint& listen,
                                             ServerSettings settings) {
    auto state = HV_TRY(build_server_state(std::move(store), settings.iot_apis, settings.peers));
    auto router = settings.links ? build_router(state, *settings.links) : build_router(state);
    auto http = HV_TRY(HttpServer::bind(pool, listen, std::move(router), settings.http));
    return std::unique_ptr<Server>(new Server(pool, std::move(state), std::move(http), std::move(settings)));
}

void Server::start(std::function<void(Status)> done) {
    asio::co_spawn(pool_.first(), serve_until_stopped(http_, state_),
                   [done = std::move(done)](std::exception_ptr e, Status result) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               result = hv::fail(ex.what());
                           }
                       }
                       done(std::move(result));
                   });
    state_->last_seen.start_batching();
    asio::co_spawn(pool_.first(), write_last_seen(state_, settings_.last_seen_every, *settings_.timers),
                   asio::detached);
}

void Server::stop() {
    if (stopping_.exchange(true)) return;
    const auto grace_ends = settings_.timers->now() + settings_.stop_grace;
    // The kiosks online now were seen until now, however long their links take to end.
    take_fleet_offline(*state_, settings_.clock->now_ms());
    http_->shutdown();
    state_->links.stop();
    asio::co_spawn(pool_.first(), stop_at(pool_, *settings_.timers, grace_ends), asio::detached);
}

void Server::finish() {
    state_->store_thread.join();
    state_->login_workers.join();
    // Kiosks welcomed during the grace, or online when serving failed.
    take_fleet_offline(*state_, settings_.clock->now_ms());
    // The last round of last-seen times, noted after the writer's final pass.
    if (auto stored = state_->last_seen.flush(state_->store); !stored)
        log.error("마지막 접속 시각을 기록하지 못했다", {{"error", stored.error().text()}});
}

asio::awaitable<void> write_last_seen(std::shared_ptr<ServerState> state, std::chrono::milliseconds every,
                                      async::SteadyClock& timers) {
    for (;;) {
        co_await timers.sleep_until(timers.now() + every);
        const std::size_t count = state->last_seen.pending();
        // Each round's commit is made on the store's thread, off the loop that times it.
        auto job = [&last_seen = state->last_seen, &store = state->store] { return last_seen.flush(store); };
        Status stored = co_await state->store_thread.run(std::move(job));
        if (!stored)
            device_log.error("마지막 접속 시각을 기록하지 못했다", {{"kiosks", count}, {"error", stored.error()}});
    }
}

void take_fleet_offline(ServerState& state, std::int64_t at) {
    // The fleet view's lock is released before the times are noted.
    const auto kiosks = state.registry.lock()->mark_all_offline(at);
    for (const auto& kiosk : kiosks)
        if (auto noted = state.last_seen.note(state.store, kiosk, at); !noted)
            device_log.error("마지막 접속 시각을 기록하지 못했다", {{"kiosk", kiosk.str()}, {"error", noted.error()}});
}

}  // namespace hv::server
