#include "hv/server/last_seen.hpp"

#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/log.hpp"
#include "hv/server/server_state.hpp"

namespace hv::server {
namespace {
constexpr hv::log::Target log("hv_server::device");
}

Status LastSeenLog::note(Store& store, const proto::KioskId& kiosk, std::int64_t at) {
    {
        std::lock_guard lock(mu_);
        if (batching_) {
            auto [it, fresh] = pending_.try_emplace(kiosk, at);
            if (!fresh && it->second < at) it->second = at;
            return {};
        }
    }
    return store.touch_last_seen(kiosk, at);
}

void LastSeenLog::start_batching() {
    std::lock_guard lock(mu_);
    batching_ = true;
}

std::size_t LastSeenLog::pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

Status LastSeenLog::flush(Store& store) {
    std::vector<std::pair<proto::KioskId, std::int64_t>> rows;
    {
        std::lock_guard lock(mu_);
        if (pending_.empty()) return {};
        rows.assign(pending_.begin(), pending_.end());
        pending_.clear();
    }
    auto stored = store.touch_last_seen_many(rows);
    if (!stored) {
        std::lock_guard lock(mu_);
        for (auto& [kiosk, at] : rows) {
            auto [it, fresh] = pending_.try_emplace(kiosk, at);
            if (!fresh && it->second < at) it->second = at;
        }
    }
    return stored;
}

boost::asio::awaitable<void> write_last_seen(std::shared_ptr<ServerState> state, std::chrono::milliseconds every) {
    namespace asio = boost::asio;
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
