#pragma once
// The login-ticket store both operator tools share: one file per user holding one ticket per
// server address, protected for the user. Every operation reads the file afresh; a change
// rewrites it whole through `sessions.tmp` and one rename, under an advisory lock on
// `sessions.lock`, so two programs changing tickets at once keep each other's.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "hv/error.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"
#include "hv/time.hpp"

namespace hv::client {

// Server address (every trailing "/" removed) to its ticket, in byte order of the addresses.
using TicketMap = std::map<std::string, proto::IssuedSession>;

// $HV_OPERATOR_DIR/sessions, else $XDG_DATA_HOME/halvora/kiosk/operator/sessions, else the
// same under ~/.local/share; empty variables count as unset. Reads the environment only.
Result<std::filesystem::path> sessions_path();

// The address as the store keys it: every "/" at its end removed, nothing else changed.
std::string ticket_key(std::string_view server);

// The server's token while `clock` is before its expiry; none otherwise, also when the file
// cannot be read. An expired ticket stays in the file.
std::optional<proto::SessionToken> load_ticket(const std::filesystem::path& store, std::string_view server,
                                               const Clock& clock = Clock::system());
// Stores or replaces the server's ticket.
Status save_ticket(const std::filesystem::path& store, std::string_view server, const proto::IssuedSession& ticket);
// Removes the server's ticket; a file without one is not touched.
Status remove_ticket(const std::filesystem::path& store, std::string_view server);
// Removes the server's ticket only while it is still `refused`: a refusal that comes back late
// must not take away a ticket a new login stored meanwhile.
Status remove_refused_ticket(const std::filesystem::path& store, std::string_view server,
                             const proto::SessionToken& refused);

// The whole map; a missing, unreadable, foreign or malformed file reads as empty.
TicketMap read_store(const std::filesystem::path& store);
// Replaces the file with `tickets`. Callers that read first hold the store's lock.
Status write_store(const std::filesystem::path& store, const TicketMap& tickets);

}  // namespace hv::client
