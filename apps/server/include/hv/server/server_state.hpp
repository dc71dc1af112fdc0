#pragma once
// The server's one shared state. Every connection task holds its own
// reference to the state; the members are reached only through their own locks, each held
// for a short section that never waits for the network, a timer or another task. Lock order:
// the fleet view first, then the session table's or the store's inside it, never these two
// together; the wrong-password list's lock is always taken alone.
#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "hv/async/locked.hpp"
#include "hv/async/stop_group.hpp"
#include "hv/error.hpp"
#include "hv/proto/identity.hpp"
#include "hv/server/audit_log.hpp"
#include "hv/server/auth.hpp"
#include "hv/server/last_seen.hpp"
#include "hv/server/registry.hpp"
#include "hv/server/remote.hpp"
#include "hv/server/sessions.hpp"
#include "hv/server/store.hpp"
#include "hv/server/workers.hpp"

namespace hv::server {

struct ServerState {
    ServerState(DeviceRegistry reg, Store st, PeerMode mode)
        : registry(std::move(reg)), store(std::move(st)), peers(mode) {}

    async::Locked<DeviceRegistry> registry;
    async::Locked<SessionTable> sessions;
    Store store;                   // its own lock inside
    LoginFailures login_failures;  // the wrong-password list, its own lock inside
    LastSeenLog last_seen;         // last-seen times on their way to the store, its own lock
    async::StopGroup links;        // the link sessions, which a stopping server asks to end
    const PeerMode peers;
    // The relays' rows, committed on the store's thread below (kept only by reference here).
    AuditLog audits{store, store_thread};
    // Last, so they are gone first: the work they still do reaches the members above.
    // The store's checkpoints, off the commits that hand them over (see Store). Before the
    // store thread, whose last commits may still hand one over while it finishes.
    Workers checkpoint_thread{1};
    // One store thread: writes are made one after another in the order handed over, as the
    // store's one writing connection makes them anyway.
    Workers store_thread{1};
    Workers login_workers{std::max(2u, std::thread::hardware_concurrency())};
};

// Refuses an endpoint name given twice, then reads the approved devices and the channel
// targets and warns about devices whose chosen endpoint is not configured.
Result<std::shared_ptr<ServerState>> build_server_state(Store store, std::vector<proto::IotApi> endpoints,
                                                        PeerMode peers);

}  // namespace hv::server
