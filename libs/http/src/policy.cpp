/*
 * Decides which IP addresses may be connected to, and whether a base address that carries a key
 * may use plain http. The address rule gives a short reason for a refusal, or nothing when the
 * address is allowed, and IPv4 addresses wrapped in IPv6 go through the same IPv4 ranges as bare
 * ones. The base check stands apart: it works on the URL text and consults no ConnectPolicy.
 */
#include "hv/http/policy.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "hv/net/address.hpp"

namespace hv::http {
namespace {

std::optional<std::string_view> v4_refusal(const boost::asio::ip::address_v4& a, bool loopback_ok) {
    const auto n = a.to_uint();
    auto in = [n](std::uint32_t net, int bits) { return (n >> (32 - bits)) == (net >> (32 - bits)); };
    if (in(0x7F000000, 8)) return loopback_ok ? std::nullopt : std::optional<std::string_view>("loopback");
    // 0.0.0.0 reaches this machine's own services, as loopback does.
    if (in(0x00000000, 8)) return "this host";
    if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return "private";
    if (in(0xA9FE0000, 16)) return "link-local";
    return std::nullopt;
}

}  // namespace

ConnectPolicy ConnectPolicy::strict() { return ConnectPolicy(Rule::Strict); }
ConnectPolicy ConnectPolicy::strict_but_loopback() { return ConnectPolicy(Rule::StrictButLoopback); }
ConnectPolicy ConnectPolicy::any_address() { return ConnectPolicy(Rule::Any); }

std::optional<std::string_view> ConnectPolicy::refusal(const boost::asio::ip::address& address) const {
    if (rule_ == Rule::Any) return std::nullopt;
    const bool loopback_ok = rule_ == Rule::StrictButLoopback;
    if (address.is_v4()) return v4_refusal(address.to_v4(), loopback_ok);
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return v4_refusal(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), loopback_ok);
    if (v6.is_loopback()) return loopback_ok ? std::nullopt : std::optional<std::string_view>("loopback");
    if (v6.is_unspecified()) return "this host";
    if (v6.is_link_local()) return "link-local";
    if (v6.is_site_local()) return "private";
    // The mask drops the lowest bit of the first byte, so fc and fd both match (fc00::/7).
    if ((v6.to_bytes()[0] & 0xFE) == 0xFC) return "unique-local";
    return std::nullopt;
}

Status check_key_bearing_base(std::string_view base) {
    auto parsed = boost::urls::parse_uri(base);
    if (!parsed) return fail(fmt::format("주소로 읽을 수 없다({}): {}", base, parsed.error().message()));
    const auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::https) return {};
    if (scheme != boost::urls::scheme::http) return fail(fmt::format("주소는 https:// 여야 한다: {}", base));
    // The attached kind lets a caller tell this refusal from a malformed address or a wrong scheme
    // without reading the text.
    if (!net::host_is_loopback(base))
        return fail(Error(fmt::format("키를 보내는 주소는 https:// 여야 한다. http:// 는 이 PC 안(localhost, "
                                      "127.0.0.0/8, [::1])에만 쓸 수 있다: {}",
                                      base))
                        .kind(PlainKeyOffLoopback{}));
    return {};
}

}  // namespace hv::http
