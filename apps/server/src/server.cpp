#include "hv/server/server.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/log.hpp"

namespace hv::server {
namespace {
namespace asio = boost::asio;
constexpr hv::log::Target log("hv_server::device");
}  // namespace

asio::awaitable<void> write_last_seen(std::shared_ptr<ServerState> state, std::chrono::milliseconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(every);
        auto [ec] = co_await timer.async_wait(async::use_tuple);
        if (ec) co_return;
        const std::size_t count = state->last_seen.pending();
        // Each round's commit is made on the store's thread, off the loop that times it.
        auto job = [&last_seen = state->last_seen, &store = state->store] { return last_seen.flush(store); };
        Status stored = co_await state->store_thread.run(std::move(job));
        if (!stored) log.error("마지막 접속 시각을 기록하지 못했다", {{"kiosks", count}, {"error", stored.error()}});
    }
}

void take_fleet_offline(ServerState& state, std::int64_t at) {
    // The fleet view's lock is released before the times are noted.
    const auto kiosks = state.registry.lock()->mark_all_offline(at);
    for (const auto& kiosk : kiosks)
        if (auto noted = state.last_seen.note(state.store, kiosk, at); !noted)
            log.error("마지막 접속 시각을 기록하지 못했다", {{"kiosk", kiosk.str()}, {"error", noted.error()}});
}

}  // namespace hv::server
