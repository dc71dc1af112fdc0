#pragma once
// The remote address of the party behind a link. Behind the reverse proxy on this PC every
// connection comes from loopback, so with BehindLocalProxy the address the proxy appended to
// X-Forwarded-For is taken instead, but only from loopback peers: anyone else could write
// that header themselves.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

namespace hv::server {

enum class PeerMode { Direct, BehindLocalProxy };

// "Direct" or "BehindLocalProxy", as start-up logs it.
std::string_view peer_mode_text(PeerMode mode);

// One IP address, IPv4 or IPv6, without a port.
using RemoteAddr = boost::asio::ip::address;

// 127.0.0.0/8 and ::1 only; an IPv4-mapped IPv6 address is not loopback.
bool is_loopback(const RemoteAddr& ip);

// An IPv4 address of four decimal parts without leading zeros, or an IPv6 address in the
// text forms of RFC 4291 (with "::" and a dotted IPv4 tail). No brackets, port or zone.
std::optional<RemoteAddr> parse_ip_address(std::string_view text);

// The rule itself: `forwarded` is the last X-Forwarded-For line of the request, if any.
RemoteAddr remote_addr_from(const RemoteAddr& peer, PeerMode mode, std::optional<std::string_view> forwarded);

// The same from a request's headers and its connection's peer address.
RemoteAddr remote_addr(const boost::asio::ip::tcp::endpoint& peer, PeerMode mode,
                       const boost::beast::http::fields& headers);

// The usual text form: dotted for IPv4, colon form for IPv6.
std::string remote_addr_text(const RemoteAddr& ip);

}  // namespace hv::server
