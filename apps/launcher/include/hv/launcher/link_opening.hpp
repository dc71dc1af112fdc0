#pragma once
// What every link to a server opens with, the device link and a new server's trial alike: the
// address, the socket with its time limit, the hello, and the settings both run on.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/crypto/tls.hpp"
#include "hv/error.hpp"
#include "hv/launcher/identity.hpp"
#include "hv/net/client.hpp"
#include "hv/proto/device.hpp"
#include "hv/proto/report.hpp"

namespace hv::launcher {

// How long a link's opening (connection, TLS, upgrade) may take.
inline constexpr std::chrono::seconds connect_limit{10};

// The server address without surrounding white space and trailing "/", then "/v1/device".
std::string device_url(std::string_view server);

std::string_view reject_reason_text(proto::RejectReason reason);

// The hello of both the device link and the new server's trial.
proto::DeviceHello make_hello(const Identity& identity, const proto::HostInfo& host);

// What the link and its sessions run on; the members are the tests' seams.
struct LinkSettings {
    async::SteadyClock* clock = &async::SteadyClock::real();
    // The roots a wss:// server must lead to: the program's built-in ones when none.
    std::optional<crypto::TlsContext> roots;
    // Standard output.
    std::function<void(std::string_view)> console;
    // The host's figures at each report; all zero until the host probe measures them.
    std::function<proto::HostMetrics()> metrics;
    // Between two reports; only a benchmark shortens it.
    std::chrono::milliseconds report_period = std::chrono::seconds(30);
};

// The opening: ws:// only to this PC, refused before any traffic otherwise.
boost::asio::awaitable<Result<net::ClientStream>> open_link_socket(std::string url, const LinkSettings& settings);

}  // namespace hv::launcher
