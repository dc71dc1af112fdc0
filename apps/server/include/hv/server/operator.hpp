#pragma once
// The operator link on /v1/operator: the tool's hello, the login by the operator password
// (argon2 runs on a blocking worker thread, never on a network thread) or by a session token
// from an earlier login, the welcome or refusal, and then numbered requests answered one at
// a time, the session checked again before each.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/proto/operator.hpp"
#include "hv/server/auth.hpp"
#include "hv/server/commands.hpp"
#include "hv/server/link_session.hpp"
#include "hv/server/server_state.hpp"
#include "hv/server/store.hpp"
#include "hv/time.hpp"

namespace hv::server {

inline constexpr proto::ProtoVersion operator_proto{1, 0};

// One logged-in connection; its client and remote are the Actor of every stored change.
struct OperatorLogin {
    std::string client;  // the hello's, as sent
    std::string remote;  // the remote address as text
    TokenDigest digest;  // of the connection's session token
    Actor actor() const { return Actor{client, remote}; }
};

// What tests shorten or steer; the defaults are the server's own.
struct OperatorSettings {
    std::chrono::milliseconds hello_limit{10'000};
    std::chrono::milliseconds reply_wait{command_reply_wait_s * 1000};
    const Clock* clock = &Clock::system();  // login times, request times, session checks
};

// The session of one operator link with the server's own settings.
boost::asio::awaitable<void> operator_login(std::shared_ptr<ServerState> state, net::WsStream ws, RemoteAddr remote);
// The same with other settings, for the routes.
LinkSession operator_session(OperatorSettings settings = {});

// Answers one request of a logged-in connection, all but a relayed command, which the link
// relays and answers itself so that the answer can leave as the relay's row is committed.
boost::asio::awaitable<proto::RequestResult> handle_request(ServerState& state, const OperatorLogin& login,
                                                            proto::OperatorRequest request,
                                                            const OperatorSettings& settings);

// Every answer on the link leaves by the link socket's own write of a text frame, never while
// the link reads: a request is answered before the next read, the only place the WebSocket
// layer writes (to answer a ping or a close).
// One OperatorDown as one text frame.
boost::asio::awaitable<Status> send_operator_down(net::WsStream& ws, const proto::OperatorDown& message);
// The same already written in pieces, sent as they lie: the pieces stay put until it returns.
boost::asio::awaitable<Status> send_operator_pieces(net::WsStream& ws, const std::vector<std::string_view>& pieces);
boost::asio::awaitable<Status> send_rejection(net::WsStream& ws, proto::RejectReason reason);
void log_internal_error(std::string_view message, const Error& error);

// A decoding failure's text with every value of the sender's hidden (quoted texts, an unknown
// variant's name, numbers), our own names and hints left as they are: a hello that does not
// decode may hold a password or a token where the reader expected something else, and the
// reader quotes what it found.
std::string hide_string_values(std::string_view text);

}  // namespace hv::server
