#pragma once
// Last-seen times on their way to the store. Every welcome and every end of a kiosk link
// writes one; written one by one, each costs a commit (a disk flush) under the store's one
// lock, so a reconnect storm of thousands of kiosks queues behind the disk. Once batching
// is on, a link task only notes its time and one writer stores all that were noted in one
// transaction a moment later. The in-memory fleet view is exact all along; only the stored
// copy lags, by at most one writing interval, and the last round is written at shutdown.
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "hv/async/short_mutex.hpp"
#include "hv/error.hpp"
#include "hv/proto/identity.hpp"
#include "hv/server/store.hpp"

namespace hv::server {

class LastSeenLog {
public:
    // Until batching starts (tests, tools) a time goes straight to the store and its
    // failure comes back to the caller; afterwards the writer reports failures.
    Status note(Store& store, const proto::KioskId& kiosk, std::int64_t at);
    void start_batching();
    // Stores every noted time in one transaction. On failure the times stay noted for the
    // next round, unless a newer time for the same kiosk came meanwhile.
    Status flush(Store& store);
    std::size_t pending() const;

private:
    mutable async::ShortMutex mu_;  // taken alone, never with another lock
    bool batching_ = false;
    std::unordered_map<proto::KioskId, std::int64_t> pending_;
};

}  // namespace hv::server
