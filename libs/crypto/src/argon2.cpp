// argon2 in PHC string form, computed by Botan. Botan 2 implements argon2 version 19 (0x13)
// only, so strings of version 16 parse but never verify.
#include <botan/base64.h>
#include <botan/pwdhash.h>

#include <charconv>
#include <optional>
#include <vector>

#include "hv/crypto.hpp"

namespace hv::crypto {
namespace {

constexpr std::size_t kSalt = 16;
constexpr std::size_t kOutput = 32;

// PHC strings carry base64 without the trailing '=' signs, so the padding Botan adds is cut off.
std::string b64_unpadded(std::span<const std::uint8_t> bytes) {
    std::string s = Botan::base64_encode(bytes.data(), bytes.size());
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// Unpadded standard base64, canonical only (unused trailing bits zero).
std::optional<Bytes> b64_decode_unpadded(std::string_view s) {
    // One leftover character carries just 6 bits, too few for a byte, so no encoder produces that
    // length.
    if (s.empty() || s.size() % 4 == 1) return std::nullopt;
    // This refuses '=' and white space too, so the only padding Botan sees is what is added below:
    // 22 characters get two signs.
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return std::nullopt;
    }
    std::string padded(s);
    padded.append((4 - s.size() % 4) % 4, '=');
    Botan::secure_vector<std::uint8_t> out = Botan::base64_decode(padded, false);
    Bytes bytes(out.begin(), out.end());
    // Encoding again exposes stray trailing bits: "QR" decodes to the same byte as "QQ" but
    // encodes back to "QQ", so it is refused.
    if (b64_unpadded(bytes) != s) return std::nullopt;
    return bytes;
}

std::optional<std::uint32_t> decimal(std::string_view s) {
    std::uint32_t v = 0;
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up and fit 32 bits: "19x" and "4294967296" both give nothing.
    // Leading zeros are accepted.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> named(std::string_view part, std::string_view name) {
    // Requires at least one character after the '=', and the length test comes first so that
    // indexing at name.size() stays in range.
    if (part.size() <= name.size() + 1 || !part.starts_with(name) || part[name.size()] != '=') return std::nullopt;
    return decimal(part.substr(name.size() + 1));
}

// Empty parts are kept, so "$a$b" gives "", "a" and "b". The parts are views into the caller's
// text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Fills out to its full length, so the caller picks the hash size by sizing the buffer. Botan
// reports refused settings by throwing, and both callers catch that.
void derive(std::string_view family, const Argon2Params& p, std::string_view password,
            std::span<const std::uint8_t> salt, std::span<std::uint8_t> out) {
    auto hash_family = Botan::PasswordHashFamily::create_or_throw(std::string(family));
    auto hash = hash_family->from_params(p.memory_kib, p.iterations, p.parallelism);
    hash->derive_key(out.data(), out.size(), password.data(), password.size(), salt.data(), salt.size());
}

}  // namespace

Result<std::string> argon2id_hash(std::string_view password, const Argon2Params& params) {
    Bytes salt = HV_TRY(try_random_bytes(kSalt));
    std::array<std::uint8_t, kOutput> out{};
    try {
        derive("Argon2id", params, password, salt, out);
    } catch (const std::exception& e) {
        return fail(std::string("argon2id 를 계산하지 못했다: ") + e.what());
    }
    // The settings travel with the hash, so later changes to the defaults do not affect stored
    // strings. The defaults give "$argon2id$v=19$m=19456,t=2,p=1$", then 22 characters of salt,
    // '$' and 43 of hash.
    std::string phc = "$argon2id$v=19$m=" + std::to_string(params.memory_kib) +
                      ",t=" + std::to_string(params.iterations) + ",p=" + std::to_string(params.parallelism) + "$" +
                      b64_unpadded(salt) + "$" + b64_unpadded(out);
    return phc;
}

bool argon2_verify(std::string_view password, std::string_view phc) {
    // $<algorithm>[$v=<version>]$m=<kib>,t=<passes>,p=<lanes>$<salt>$<hash>
    std::vector<std::string_view> parts = split(phc, '$');
    // The leading '$' yields an empty first part, so a string has five parts without a version and
    // six with one.
    if (parts.size() != 5 && parts.size() != 6) return false;
    if (!parts[0].empty()) return false;

    std::string_view family;
    if (parts[1] == "argon2id")
        family = "Argon2id";
    else if (parts[1] == "argon2i")
        family = "Argon2i";
    else if (parts[1] == "argon2d")
        family = "Argon2d";
    else
        return false;

    std::size_t next = 2;
    std::uint32_t version = 19;
    if (parts.size() == 6) {
        auto v = named(parts[next++], "v");
        if (!v) return false;
        version = *v;
    }
    if (version != 19 && version != 16) return false;

    // The index is 2 or 3 here, depending on whether a version part was read. The three settings
    // must appear in the order m, t, p.
    std::vector<std::string_view> settings = split(parts[next++], ',');
    if (settings.size() != 3) return false;
    auto m = named(settings[0], "m");
    auto t = named(settings[1], "t");
    auto p = named(settings[2], "p");
    if (!m || !t || !p) return false;

    auto salt = b64_decode_unpadded(parts[next++]);
    auto expected = b64_decode_unpadded(parts[next++]);
    if (!salt || !expected) return false;

    // Botan computes version 19 only; a version 16 hash cannot be checked.
    if (version != 19) return false;

    // The output length follows the stored hash and is not fixed at 32, so strings made elsewhere
    // with another length can also match.
    Bytes actual(expected->size());
    try {
        derive(family, Argon2Params{*m, *t, *p}, password, *salt, actual);
    } catch (const std::exception&) {
        return false;  // parameters Botan refuses, or memory it cannot get
    }
    return equal(actual, *expected);
}

}  // namespace hv::crypto
