/*
 * Writes last-seen times straight to the store until batching starts, then gathers them per kiosk
 * for flush() to write in one call; the lock is never held during a store call.
 */
#include "hv/server/last_seen.hpp"

#include <utility>
#include <vector>

namespace hv::server {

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
        // A failed write puts its rows back for the next flush. Notes may have arrived meanwhile,
        // so the later time wins: 100 taken out, 120 noted since, 120 stays.
        for (auto& [kiosk, at] : rows) {
            auto [it, fresh] = pending_.try_emplace(kiosk, at);
            if (!fresh && it->second < at) it->second = at;
        }
    }
    return stored;
}

}  // namespace hv::server
