#include "hv/net/address.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
// Boost.URL's compiled part, built here once: Debian ships it as source beside the headers.
#include <fmt/format.h>
#include <boost/url/src.hpp>

namespace hv::net {
namespace {

namespace urls = boost::urls;

bool is_dns_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_localhost(std::string_view name) {
    constexpr std::string_view word = "localhost";
    if (name.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = name[i];
        // Folds ASCII capitals only, so "LocalHost" matches whatever the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// Only the host as written counts: a name that merely resolves to this machine does not.
bool names_this_machine(const urls::url_view& u) {
    switch (u.host_type()) {
        case urls::host_type::ipv4: return (u.host_ipv4_address().to_uint() >> 24) == 127;
        case urls::host_type::ipv6: return u.host_ipv6_address().is_loopback();  // ::1 only, not a mapped form
        case urls::host_type::name: return is_localhost(u.host_name());
        default: return false;
    }
}

}  // namespace

// A URL that does not parse gives false, the same answer as a remote host.
bool host_is_loopback(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    return parsed && names_this_machine(*parsed);
}

Result<LinkAddress> read_link_address(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return fail(fmt::format("서버 주소로 읽을 수 없다({}): {}", url, parsed.error().message()));
    const urls::url_view& u = *parsed;
    // The parser ends an IPv4 host at its fourth number and leaves what follows as the path
    // ("ws://127.0.0.1.example.com/" would read as 127.0.0.1); after a host the path must
    // start with "/".
    if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/')
        return fail(fmt::format("서버 주소로 읽을 수 없다({}): 호스트 다음에 / 가 와야 한다", url));

    LinkAddress a;
    if (u.scheme_id() == urls::scheme::wss)
        a.tls = true;
    else if (u.scheme_id() != urls::scheme::ws)
        return fail(fmt::format("서버 주소는 ws:// 나 wss:// 여야 한다: {}", url));
    if (!u.has_authority() || u.encoded_host().empty()) return fail(fmt::format("서버 주소에 호스트가 없다: {}", url));

    const bool loopback = names_this_machine(u);
    std::string host_field;  // the host as the Host header writes it
    switch (u.host_type()) {
        case urls::host_type::ipv4: {
            auto v4 = u.host_ipv4_address();
            a.host = v4.to_string();
            a.host_is_ip = true;
            host_field = a.host;
            break;
        }
        case urls::host_type::ipv6: {
            // Held without brackets, the form a numeric resolve takes; the Host header needs them
            // back, or the address's colons would run into the port's.
            a.host = std::string(u.encoded_host_address());
            a.host_is_ip = true;
            host_field = "[" + a.host + "]";
            break;
        }
        case urls::host_type::name:
            a.host = u.host_name();
            // host_name() is percent-decoded, so "a%20b" arrives here as "a b" and is refused
            // before it can reach the Host header.
            if (!is_dns_name(a.host))
                return fail(fmt::format("서버 주소의 호스트는 DNS 이름이나 IP 주소여야 한다: {}", url));
            host_field = a.host;
            break;
        default: return fail(fmt::format("서버 주소의 호스트는 DNS 이름이나 IP 주소여야 한다: {}", url));
    }

    a.port = a.tls ? 443 : 80;
    std::string_view port = u.has_port() ? std::string_view(u.port()) : std::string_view();
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // A number too large for unsigned comes back in ec rather than wrapping; 0 and 65536 fail
        // the range test, so the cast below loses nothing.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return fail(fmt::format("서버 주소의 포트를 쓸 수 없다: {}", url));
        a.port = static_cast<std::uint16_t>(value);
    }
    a.authority = port.empty() ? host_field : host_field + ":" + std::string(port);

    a.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) a.target += "?" + std::string(u.encoded_query());

    // The error's kind lets a caller tell this refusal from a malformed address.
    if (!a.tls && !loopback)
        return fail(Error(fmt::format("ws:// 는 이 PC 안의 서버(localhost, 127.0.0.0/8, [::1])에만 쓸 수 있다. 다른 "
                                      "서버에는 wss:// 로 접속한다: {}",
                                      url))
                        .kind(PlainOffLoopback{}));
    return a;
}

}  // namespace hv::net
