#pragma once
// Operator requests that reach past the fleet view: a device command relayed to one online
// kiosk and its reply carried back, and the export and import of a kiosk's approval between
// servers. Also the texts these answers and their audit rows share.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/server/store.hpp"
#include "hv/time.hpp"

namespace hv::server {

struct ServerState;

// How long a relayed command waits for the kiosk's reply; the timeout answer names it.
inline constexpr std::int64_t command_reply_wait_s = 30;

// What one relayed command came to: the kiosk's output (which may be none), or the error
// answered to the operator.
using CommandOutcome = std::expected<std::optional<std::string>, proto::ApiError>;

// The audit action and log name of a command: "reboot", "media_status", "unknown" ...
std::string_view command_action_name(const proto::DeviceCommand& command);

// "done", or the error code's display name, ": " and its message; a server move puts where
// the kiosk was sent in front.
std::string command_audit_detail(const proto::DeviceCommand& command, const CommandOutcome& outcome);

// One JSON object with only white space after it; other members are skipped.
// The server reads an order only for its audit detail: the texts and times, nothing checked.
Result<proto::MoveOrderText> read_move_order(std::string_view text);

// approve or reject of a kiosk ID and code that no one waits under.
proto::ApiError not_waiting_api_error(const proto::KioskId& kiosk, const proto::Fingerprint& code);
// A request whose store operation failed; the text is the caller's own polite sentence.
proto::ApiError internal_api_error(std::string message);
// "{kiosk} 라는 기기가 없습니다."
proto::ApiError no_such_device(const proto::KioskId& kiosk);

// Called on the store's thread once the row of a relay the kiosk ended (its reply or its lost
// link) is committed, with what the relay came to, before the relaying task hears of it: the
// answer can leave from there without waiting for the task's loop to wake. Short, and it
// never blocks.
using RelayCommitted = std::move_only_function<void(const CommandOutcome&)>;

// Sends the command to the kiosk's live link and waits up to `reply_wait` for its reply.
// Every attempt, whatever its outcome, is logged and audited with `clock`'s time. A relay
// not sent or timed out never reaches `committed`: the caller answers it.
boost::asio::awaitable<CommandOutcome> relay_command(ServerState& state, const Actor& actor,
                                                     const proto::KioskId& kiosk, proto::DeviceCommand command,
                                                     std::chrono::milliseconds reply_wait, const Clock& clock,
                                                     RelayCommitted committed = {});

// The kiosk's approval record as this server holds it. Writes no log event and no audit row.
proto::RequestResult export_device(ServerState& state, const proto::KioskId& kiosk);

// Takes another server's record in: a kiosk that waits here with that key is welcomed.
proto::RequestResult import_device(ServerState& state, const Actor& actor, const proto::ApprovedDevice& device,
                                   std::int64_t now);

}  // namespace hv::server
