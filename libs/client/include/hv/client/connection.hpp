#pragma once
// The operator channel as both operator tools open it: the WebSocket to "/v1/operator" below
// the server address, a hello with the credential, the welcome; then single JSON text frames
// each way. On top, the two ways to a working connection: the ticket login, which needs no
// password, and the password login, which stores the ticket the welcome carries.
//
// Everything runs on the caller's io_context and never blocks a thread. The library logs
// nothing, retries nothing and sends no close of its own: a connection closes when dropped.
// One task at a time uses a connection.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/error.hpp"
#include "hv/net/client.hpp"
#include "hv/proto/operator.hpp"
#include "hv/time.hpp"

namespace hv::client {

inline constexpr std::string_view operator_path = "/v1/operator";

// Limits on the server's silence. Each counts afresh from every frame that arrives, pings
// and pongs included; `connect` is one deadline for TCP, TLS and the upgrade together.
struct Waits {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
    std::chrono::steady_clock::duration reply = std::chrono::seconds(10);
    std::chrono::steady_clock::duration command = std::chrono::seconds(40);  // device commands
};

struct ClientOptions {
    Waits waits{};
    async::SteadyClock* clock = nullptr;  // the waits' clock; the real one when none
    const Clock* wall = nullptr;          // when tickets run out; the system's when none
    // PEM roots trusted beside the built-in ones, for a test's own CA.
    std::string extra_roots_pem{};
};

// One open, welcomed operator channel.
class OperatorConnection {
public:
    OperatorConnection(net::ClientStream ws, std::string address, ClientOptions options)
        : ws_(std::move(ws)), address_(std::move(address)), options_(std::move(options)) {}

    net::ClientStream& ws() { return ws_; }
    // The full address opened, "/v1/operator" included.
    const std::string& address() const { return address_; }
    const Waits& waits() const { return options_.waits; }
    async::SteadyClock& clock() const { return options_.clock ? *options_.clock : async::SteadyClock::real(); }
    // The number of the next request: 1 for a connection's first, never reused on it.
    std::uint64_t take_next_id() { return ++next_id_; }

private:
    net::ClientStream ws_;
    std::string address_;
    ClientOptions options_;
    std::uint64_t next_id_ = 0;
};

struct Connected {
    OperatorConnection connection;
    std::optional<proto::IssuedSession> session;  // the welcome's ticket, when it has one
};

// Callers pass the options as a named value (g++ 12 rule: hv/async/named_arguments.hpp).

// Opens the channel to `server` (trailing "/" removed), sends the hello with `client` as its
// label and waits for the welcome. A refusal is `rejection_error` of its reason. A password in
// `credential` is wiped once the hello has gone.
boost::asio::awaitable<Result<Connected>> connect(std::string server, std::string client, proto::Credential credential,
                                                  ClientOptions options);

// Logs in with the ticket stored for `server` in `store`; LoginRequired without connecting
// when there is none that runs. A ticket the server refuses is removed, unless a newer one
// took its place meanwhile; any other failure keeps it.
boost::asio::awaitable<Result<OperatorConnection>> connect_with_ticket(std::string server, std::string client,
                                                                       std::filesystem::path store,
                                                                       ClientOptions options);

// Logs in with the password and stores the ticket of the welcome; the connection is ready for
// requests. The password is wiped once the hello has gone.
boost::asio::awaitable<Result<OperatorConnection>> login_with_password(std::string server, std::string client,
                                                                       std::string password,
                                                                       std::filesystem::path store,
                                                                       ClientOptions options);

// One message as one text frame, handed to the transport before this returns. No limit of
// its own.
boost::asio::awaitable<Status> send_up(OperatorConnection& c, const proto::OperatorUp& message);

// The next message the server sends, within `wait` of silence; binary frames are dropped,
// pings answered. A kind the reader does not know comes back as Unknown.
boost::asio::awaitable<Result<proto::OperatorDown>> receive_down(OperatorConnection& c,
                                                                 std::chrono::steady_clock::duration wait);

}  // namespace hv::client
