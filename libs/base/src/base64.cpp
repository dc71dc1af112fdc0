/*
 * Converts between raw bytes and padded Base64 text by packing three bytes, or four characters,
 * into one 24-bit number. Encoding takes any bytes. Decoding is strict: the length, the
 * characters, the place of the padding and the leftover bits are all checked, so each byte string
 * has just one accepted spelling. Both directions use the same alphabet, and the reverse table is
 * built from it at compile time.
 */
#include "hv/base64.hpp"

#include <array>
#include <cstdint>

namespace hv {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by unsigned char, so every possible input byte has an entry; -1 marks what is outside
// the alphabet, '=' included.
constexpr std::array<std::int8_t, 256> sextets = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left over gives two characters and "==", two give three and "=". For "M", n is
    // 0x4D0000, and the sextets 19 and 16 make "TQ==".
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(base64_decoded_bound(text.size()));
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t pad = 0;
        // Only the last group may be padded. An '=' anywhere else, or third in the group with
        // another character after it, meets the -1 entry below and the text is refused.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4 - pad; ++k) {
            const std::int8_t s = sextets[static_cast<unsigned char>(text[i + k])];
            if (s < 0) return std::nullopt;
            n = n << 6 | static_cast<std::uint32_t>(s);
        }
        // Fills the padded places with zero bits so the bytes sit where a full group has them:
        // "TQ==" gives 0x4D0, and 12 bits further up 0x4D0000.
        n <<= 6 * pad;
        // The bits past the last whole byte must be zero.
        if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

}  // namespace hv
