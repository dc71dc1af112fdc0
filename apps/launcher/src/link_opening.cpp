#include "hv/launcher/link_opening.hpp"

#include <utility>

#include <fmt/format.h>

#include "hv/launcher/version.hpp"
#include "hv/net/address.hpp"
#include "hv/net/roots.hpp"
#include "hv/text.hpp"

namespace hv::launcher {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
}  // namespace

using proto::RejectReason;

proto::DeviceHello make_hello(const Identity& identity, const proto::HostInfo& host) {
    return proto::DeviceHello{{1, 0}, identity.kiosk_id(), std::string(program_version), identity.public_key(), host};
}

std::string device_url(std::string_view server) {
    std::string url(hv::trim_unicode_space(server));
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/v1/device";
}

std::string_view reject_reason_text(RejectReason reason) {
    switch (reason) {
        case RejectReason::IncompatibleProtocol: return "서버와 프로토콜 버전이 맞지 않는다. 런처를 업데이트해야 한다.";
        case RejectReason::BadSignature: return "서버가 이 기기의 서명을 받아들이지 않았다.";
        case RejectReason::Denied: return "운영자가 이 기기의 승인을 거절했다.";
        case RejectReason::Busy: return "승인을 기다리는 기기가 너무 많아 서버가 받지 않았다.";
        default: return "서버가 이 런처를 거절했다(이 런처가 모르는 사유).";
    }
}

asio::awaitable<Result<net::ClientStream>> open_link_socket(std::string url, const LinkSettings& settings) {
    auto address = net::read_link_address(url);
    if (!address) {
        if (address.error().find_kind<net::PlainOffLoopback>())
            co_return fail(fmt::format("ws:// 는 이 PC 안의 서버에만 쓴다. 다른 서버는 wss:// 로 적는다: {}", url));
        co_return std::unexpected(address.error());
    }
    net::ConnectOptions options;
    // The session's own limit is the one that counts; this one only keeps the call bounded.
    options.timeout = connect_limit + 1s;
    options.clock = settings.clock;
    // The built-in roots are read once, and only by a launcher that speaks TLS: a plain link
    // never holds their store.
    if (address->tls) options.tls = settings.roots ? *settings.roots : net::builtin_roots();
    auto opened = co_await net::connect(std::move(url), std::move(options));
    if (opened) {
        // Reports and replies are whole messages written at once: none waits for the
        // server's acknowledgement of the one before.
        boost::system::error_code ignored;
        opened->next_layer().next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    co_return opened;
}

}  // namespace hv::launcher
