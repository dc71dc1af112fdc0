#pragma once
// Where the client may connect, decided before any socket is opened.
//
// An address that comes from outside (a picture in a feed or a search answer) could point into
// this machine or its LAN, where the IoT hub and the launcher listen. The connect policy is
// consulted on each address a host name resolves to, on every hop of a redirect chain; a
// refused address is never connected to, and a request whose addresses are all refused fails
// with Failure::Refused. The addresses actually connected to are the ones checked, so a name
// that resolves differently a moment later gains nothing.
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "hv/error.hpp"

namespace hv::http {

class ConnectPolicy {
public:
    // Refuses loopback (127.0.0.0/8, ::1), this host (0.0.0.0/8, ::), private (10/8,
    // 172.16/12, 192.168/16, fec0::/10), link-local (169.254/16, fe80::/10) and unique-local
    // (fc00::/7) addresses, an IPv4 address written in IPv6 form (::ffff:a.b.c.d) as the IPv4
    // one. The default of every client.
    static ConnectPolicy strict();
    // The strict one with loopback allowed: tests whose stand-in services listen on 127.0.0.1.
    static ConnectPolicy strict_but_loopback();
    // Every address: a store or a service the operator named on purpose, say on the LAN.
    static ConnectPolicy any_address();

    // Why `address` is refused ("loopback", "private", "link-local", "unique-local"), or none
    // when it is allowed.
    std::optional<std::string_view> refusal(const boost::asio::ip::address& address) const;
    bool allows(const boost::asio::ip::address& address) const { return !refusal(address); }

private:
    enum class Rule { Strict, StrictButLoopback, Any };
    explicit ConnectPolicy(Rule rule) : rule_(rule) {}
    Rule rule_;
};

// The kind of the refusal below, for a caller that words it for its own readers.
struct PlainKeyOffLoopback {
    bool operator==(const PlainKeyOffLoopback&) const = default;
};

// A base address that requests carrying a key or a password go to: https, or plain http only
// to this machine by its own name (localhost, 127.0.0.0/8, [::1]; the links' ws:// rule),
// so a key never crosses a network in the clear. Every refusal quotes the address.
Status check_key_bearing_base(std::string_view base);

}  // namespace hv::http
