/*
 * Writes bytes as lowercase hex and reads hex of either case back. hex_decode sizes the output and
 * leaves the work to hex_decode_into, which checks the whole text before it writes, so a refused
 * text leaves the output untouched.
 */
#include "hv/hex.hpp"

#include <fmt/format.h>

namespace hv {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The refused character as a quoted char literal, escaped so the message stays on one line.
std::string char_literal(std::string_view text, std::size_t pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
        // Show the whole UTF-8 sequence the byte begins.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // substr stops at the end of the text, so a sequence cut off there is shown as far as it
        // goes.
        return "'" + std::string(text.substr(pos, len)) + "'";
    }
    switch (c) {
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        case '\0': return "'\\0'";
        default: break;
    }
    if (c < 0x20 || c == 0x7F) return fmt::format("'\\u{{{:x}}}'", c);
    return std::string("'") + static_cast<char>(c) + "'";
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    // Length is judged first, so "xyz" is reported as odd, not for its characters.
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (nibble(text[i]) < 0)
            return fail(fmt::format("Invalid character {} at position {}", char_literal(text, i), i));
    }
    // Stops at the shorter side: digits beyond out are checked but not stored, and bytes of out
    // beyond the digits keep their values.
    for (std::size_t i = 0; i < out.size() && 2 * i + 1 < text.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return {};
}

Result<Bytes> hex_decode(std::string_view text) {
    // An odd length rounds down here, but the call below refuses it.
    Bytes out(text.size() / 2);
    HV_TRY_VOID(hex_decode_into(text, out));
    return out;
}

}  // namespace hv
