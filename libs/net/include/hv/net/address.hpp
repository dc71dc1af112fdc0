#pragma once
// Reading a link's address: what a client connects to, decided before any socket exists.
#include <cstdint>
#include <string>
#include <string_view>

#include "hv/error.hpp"

namespace hv::net {

struct LinkAddress {
    bool tls = false;  // wss
    std::string host;  // a DNS name or an IP address literal, without brackets
    bool host_is_ip = false;
    std::uint16_t port = 0;  // the address's own, else 80 for ws and 443 for wss
    std::string authority;   // the Host header: host (bracketed for IPv6) and the port as written
    std::string target;      // path and query as written, "/" when the path is empty
    bool operator==(const LinkAddress&) const = default;
};

// The kind of the refusal of plain ws:// to a host elsewhere, so that each program can word it
// for its own readers.
struct PlainOffLoopback {
    bool operator==(const PlainOffLoopback&) const = default;
};

// The scheme must be ws or wss (any case) and a host present; the host is a DNS name or an IP
// literal. Plain ws goes only to a host on this machine by its own name: localhost,
// 127.0.0.0/8 or [::1] (not ::ffff:127.0.0.1, not a name that merely resolves there), because
// the links carry credentials and orders; everywhere else wss is required. Every refusal
// quotes the address.
Result<LinkAddress> read_link_address(std::string_view url);

// The rule above for any absolute address: true when its host names this machine by its own
// name (localhost in any case, 127.0.0.0/8, [::1]); false for every other host and for an
// address that does not read.
bool host_is_loopback(std::string_view url);

}  // namespace hv::net
