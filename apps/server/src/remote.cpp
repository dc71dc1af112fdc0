/*
 * Works out which address a request counts as coming from. The socket's peer address is the
 * default; the last X-Forwarded-For entry replaces it when the mode is not Direct, the peer is
 * loopback and the entry parses. The two parsers accept a whole string or nothing, and their empty
 * result sends the caller back to the peer address. Nothing here keeps state between calls.
 */
#include "hv/server/remote.hpp"

#include <array>
#include <cstdint>

namespace hv::server {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address_v4> parse_v4(std::string_view text) {
    ip::address_v4::bytes_type bytes{};
    std::size_t part = 0;
    std::size_t i = 0;
    while (true) {
        // Text left after a fourth dot, as in "1.2.3.4.5", comes back here with part at 4 and is
        // refused before it could index past bytes.
        if (part == 4) return std::nullopt;
        std::size_t start = i;
        unsigned value = 0;
        // The cap of three digits keeps value at 999 or less. In "1234" the loop stops before the
        // 4, which then fails the test for a dot.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        std::size_t digits = i - start;
        if (digits == 0 || value > 255) return std::nullopt;
        if (digits > 1 && text[start] == '0') return std::nullopt;  // no octal look-alikes
        bytes[part++] = static_cast<std::uint8_t>(value);
        // The text may end only straight after a number. "1.2.3." goes round again instead, finds
        // no digits and is refused.
        if (i == text.size()) break;
        if (text[i] != '.') return std::nullopt;
        ++i;
    }
    if (part != 4) return std::nullopt;
    return ip::address_v4(bytes);
}

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// RFC 4291 section 2.2: eight groups of one to four hex digits, "::" once for a run of zero
// groups, and a dotted IPv4 address in place of the last two groups.
std::optional<ip::address_v6> parse_v6(std::string_view text) {
    // Groups are stored in the order written, with nothing kept for the "::"; the zeros are put in
    // once the whole text has been read.
    std::array<std::uint16_t, 8> groups{};
    std::size_t count = 0;
    std::optional<std::size_t> gap;  // where "::" stands, in groups
    std::size_t i = 0;

    if (text.starts_with("::")) {
        gap = 0;
        i = 2;
        if (i == text.size()) return ip::address_v6();
    } else if (text.starts_with(":")) {
        return std::nullopt;
    }

    while (i < text.size()) {
        // A dotted tail takes the place of two groups and ends the address.
        std::size_t end = text.find(':', i);
        std::string_view group = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (group.find('.') != std::string_view::npos) {
            // The dotted form needs two free slots, so at most six groups may come before it, and
            // no colon may follow it.
            if (end != std::string_view::npos || count > 6) return std::nullopt;
            auto v4 = parse_v4(group);
            if (!v4) return std::nullopt;
            auto b = v4->to_bytes();
            groups[count++] = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
            groups[count++] = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
            i = text.size();
            break;
        }
        // The count test keeps the write below inside the array. An empty group means a stray
        // colon, such as the third one in "1:::2".
        if (group.empty() || group.size() > 4 || count == 8) return std::nullopt;
        std::uint16_t value = 0;
        for (char c : group) {
            auto v = hex_value(c);
            if (!v) return std::nullopt;
            value = static_cast<std::uint16_t>(value << 4 | *v);
        }
        groups[count++] = value;
        i += group.size();
        if (i == text.size()) break;
        // text[i] is ':'
        if (i + 1 < text.size() && text[i + 1] == ':') {
            if (gap) return std::nullopt;
            gap = count;
            i += 2;
            if (i == text.size()) break;
        } else {
            ++i;
            if (i == text.size()) return std::nullopt;  // a single trailing ':'
        }
    }

    std::array<std::uint16_t, 8> full{};
    if (gap) {
        if (count > 7) return std::nullopt;  // "::" stands for at least one group
        // Groups before the gap stay at the front and the rest move to the end. For "2001:db8::1",
        // count is 3 and gap is 2, so tail is 1 and the last group lands in full[7], leaving
        // full[2] to full[6] zero.
        std::size_t tail = count - *gap;
        for (std::size_t k = 0; k < *gap; ++k) full[k] = groups[k];
        for (std::size_t k = 0; k < tail; ++k) full[8 - tail + k] = groups[*gap + k];
    } else {
        if (count != 8) return std::nullopt;
        full = groups;
    }
    ip::address_v6::bytes_type bytes{};
    for (std::size_t k = 0; k < 8; ++k) {
        bytes[2 * k] = static_cast<unsigned char>(full[k] >> 8);
        bytes[2 * k + 1] = static_cast<unsigned char>(full[k] & 0xff);
    }
    return ip::address_v6(bytes);
}

bool visible_ascii_or_tab(std::string_view s) {
    // Taken as unsigned char so that bytes from 0x80 up compare as large values, not as negative
    // ones where char is signed.
    for (unsigned char c : s) {
        if (c == '\t') continue;
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view peer_mode_text(PeerMode mode) { return mode == PeerMode::Direct ? "Direct" : "BehindLocalProxy"; }

bool is_loopback(const RemoteAddr& ip) {
    if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
    return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::optional<RemoteAddr> parse_ip_address(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        if (auto v6 = parse_v6(text)) return RemoteAddr(*v6);
        return std::nullopt;
    }
    if (auto v4 = parse_v4(text)) return RemoteAddr(*v4);
    return std::nullopt;
}

RemoteAddr remote_addr_from(const RemoteAddr& peer, PeerMode mode, std::optional<std::string_view> forwarded) {
    // Any client can send this header, so it counts only when the connection comes from this
    // machine and the mode expects a proxy there.
    if (mode == PeerMode::Direct || !is_loopback(peer) || !forwarded) return peer;
    if (!visible_ascii_or_tab(*forwarded)) return peer;
    std::string_view last = *forwarded;
    // Proxies append the address they saw, so the last entry is the one the nearest proxy wrote.
    // An empty last entry, as after a trailing comma, does not parse and gives the peer.
    if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    if (auto parsed = parse_ip_address(trim_blanks(last))) return *parsed;
    return peer;
}

RemoteAddr remote_addr(const boost::asio::ip::tcp::endpoint& peer, PeerMode mode,
                       const boost::beast::http::fields& headers) {
    // When the header is repeated, the last field wins, matching the choice of the last entry
    // within a field. The view points into headers and is used only during this call.
    std::optional<std::string_view> last;
    for (auto [it, end] = headers.equal_range("X-Forwarded-For"); it != end; ++it)
        last = std::string_view(it->value().data(), it->value().size());
    return remote_addr_from(peer.address(), mode, last);
}

std::string remote_addr_text(const RemoteAddr& ip) { return ip.to_string(); }

}  // namespace hv::server
