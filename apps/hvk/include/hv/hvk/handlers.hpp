#pragma once
// The handlers of the login, fleet, approval and audit subcommands, and the texts they print.
// Each prints its results on standard output while it works and gives success or one error
// for the run frame.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/proto/operator.hpp"

namespace hv::hvk {

// The global options every handler may use.
struct Context {
    std::string server;
    bool json = false;
};

boost::asio::awaitable<Status> login(const Context& ctx, const cmd::Login& args);
boost::asio::awaitable<Status> logout(const Context& ctx);
boost::asio::awaitable<Status> status(const Context& ctx);
// Redraws the fleet every 2 seconds until Ctrl+C; only a needed login ends it otherwise.
boost::asio::awaitable<Status> status_watch(const Context& ctx);
boost::asio::awaitable<Status> pending(const Context& ctx);
boost::asio::awaitable<Status> approve(const Context& ctx, const cmd::Approve& args);
boost::asio::awaitable<Status> reject(const Context& ctx, const cmd::Reject& args);
boost::asio::awaitable<Status> audit(const Context& ctx, const cmd::Audit& args);

// The waiting entry with this ID (and code, when given), or why there is none to pick.
Result<proto::PendingDevice> pick_pending(const std::vector<proto::PendingDevice>& pending, const KioskId& kiosk,
                                          const std::optional<Fingerprint>& code);
std::string pending_table(const proto::FleetSnapshot& snapshot);
// The block shown before approving one entry, waited time measured against `at`.
std::string approve_block(const proto::PendingDevice& entry, std::int64_t at);
// Entries in the order given (oldest first as `audit` prints them).
std::string audit_table(const std::vector<proto::AuditEntry>& entries);

}  // namespace hv::hvk
