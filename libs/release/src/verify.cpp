/*
 * Checks that a manifest was signed by a given key and is the release that was asked for. Key and
 * signature arrive as hexadecimal text and are decoded here; the signature is tested over the raw
 * manifest text, and only then is that text parsed and its component and version compared.
 * Failures come back as a ReleaseError, which has one wording for people and one for debugging.
 * File contents are not read here.
 */
#include "hv/release/verify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "hv/crypto.hpp"
#include "hv/release/paths.hpp"
#include "hv/text.hpp"
#include "text.hpp"

#if !defined(HV_RELEASE_PUBLIC_KEY) || !defined(HV_RELEASE_DEV_PUBLIC_KEY)
#error "HV_RELEASE_PUBLIC_KEY and HV_RELEASE_DEV_PUBLIC_KEY must be set by the build (64 hexadecimal digits)"
#endif

namespace hv::release {
namespace {

// The newline is part of the text that builtin_key_text returns; key_from_text trims it. Joining
// it this way needs the macro to be a string literal.
constexpr std::string_view builtin_key = HV_RELEASE_PUBLIC_KEY "\n";
constexpr std::string_view development_key = HV_RELEASE_DEV_PUBLIC_KEY;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits per byte, high half first; false for any other character.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out) {
    // Keeps the indexes below in range. A refusal further on can leave `out` partly written, so
    // callers drop it on false.
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // For example `1f` gives 1 << 4 | 15, which is 31.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string pair_text(std::string_view component, std::string_view version) {
    return fmt::format("{} {}", component, version);
}

}  // namespace

std::string ReleaseError::message() const {
    struct Visit {
        std::string operator()(const BadSignature&) const {
            return "목록의 서명이 맞지 않는다. 이 프로그램이 믿는 열쇠로 서명된 릴리스가 아니다";
        }
        std::string operator()(const Unreadable& e) const { return "목록을 해석할 수 없다: " + e.text; }
        std::string operator()(const WrongRelease& e) const {
            return fmt::format("달라고 한 것과 다른 릴리스다: {} (달라고 한 것: {})", e.found, e.wanted);
        }
        std::string operator()(const Missing& e) const { return "파일이 없다: " + e.path; }
        std::string operator()(const Corrupt& e) const { return "파일의 내용이 목록과 다르다: " + e.path; }
    };
    // Each kind needs its own overload in Visit; a new one without it does not compile, here and
    // in debug_text.
    return std::visit(Visit{}, kind);
}

// Texts go through quoted_form. WrongRelease lists the wanted release first, the other way round
// from message().
std::string ReleaseError::debug_text() const {
    struct Visit {
        std::string operator()(const BadSignature&) const { return "BadSignature"; }
        std::string operator()(const Unreadable& e) const {
            return fmt::format("Unreadable({})", proto::quoted_form(e.text));
        }
        std::string operator()(const WrongRelease& e) const {
            return fmt::format("WrongRelease {{ wanted: {}, found: {} }}", proto::quoted_form(e.wanted),
                               proto::quoted_form(e.found));
        }
        std::string operator()(const Missing& e) const {
            return fmt::format("Missing({})", proto::quoted_form(e.path));
        }
        std::string operator()(const Corrupt& e) const {
            return fmt::format("Corrupt({})", proto::quoted_form(e.path));
        }
    };
    return std::visit(Visit{}, kind);
}

std::string_view builtin_key_text() { return builtin_key; }

// Parsed anew on each call; none when the text built in is not a usable key, so callers have to
// test the result.
std::optional<ReleaseKey> trusted_key() { return key_from_text(builtin_key); }

bool trusts_development_key() {
    auto key = trusted_key();
    // The first test matters: two empty optionals compare equal, so if neither text parsed, the
    // comparison alone would answer true.
    return key && key == key_from_text(development_key);
}

// After trimming, the digits must number exactly twice the key's bytes; upper and lower case are
// both accepted. A key of nothing but zero bytes counts as no key.
std::optional<ReleaseKey> key_from_text(std::string_view text) {
    std::string_view digits = hv::trim_unicode_space(text);
    ReleaseKey key{};
    if (!decode_hex(digits, key)) return std::nullopt;
    if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    return key;
}

// A malformed signature answers false just like a wrong one. 128 digits make the 64 bytes, and
// unlike a key the text is not trimmed, so a trailing newline is refused.
bool verify_signature(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                      std::string_view signature) {
    std::array<std::uint8_t, 64> sig{};
    if (signature.size() != 128 || !decode_hex(signature, sig)) return false;
    return crypto::ed25519_verify(key, message, sig);
}

bool verify_signature(std::span<const std::uint8_t, 32> key, std::string_view message, std::string_view signature) {
    return verify_signature(key, bytes_of(message), signature);
}

ReleaseResult<Manifest> verify_manifest(const SignedManifest& signed_manifest, std::span<const std::uint8_t, 32> key,
                                        std::string_view component, const proto::ReleaseVersion& version) {
    // Comes before parsing, so the parser is given only text that the key has signed.
    if (!verify_signature(key, signed_manifest.manifest, signed_manifest.signature))
        return std::unexpected(ReleaseError{ReleaseError::BadSignature{}});
    auto manifest = parse_manifest(signed_manifest.manifest);
    if (!manifest) return std::unexpected(ReleaseError{ReleaseError::Unreadable{manifest.error().text()}});
    // A good signature does not say which release it belongs to. Without this test a signed
    // manifest of version 1 would be accepted when version 2 was asked for.
    if (manifest->component != component || manifest->version != version)
        return std::unexpected(ReleaseError{ReleaseError::WrongRelease{
            pair_text(component, version.str()), pair_text(manifest->component, manifest->version.str())}});
    return std::move(*manifest);
}

// Follows verify_manifest, with the component fixed to `media` and the list checked as a whole at
// the end.
ReleaseResult<MediaManifest> verify_media_manifest(const SignedManifest& signed_manifest,
                                                   std::span<const std::uint8_t, 32> key,
                                                   const proto::ReleaseVersion& version) {
    if (!verify_signature(key, signed_manifest.manifest, signed_manifest.signature))
        return std::unexpected(ReleaseError{ReleaseError::BadSignature{}});
    auto manifest = parse_media_manifest(signed_manifest.manifest);
    if (!manifest) return std::unexpected(ReleaseError{ReleaseError::Unreadable{manifest.error().text()}});
    if (manifest->component != "media" || manifest->version != version)
        return std::unexpected(ReleaseError{ReleaseError::WrongRelease{
            pair_text("media", version.str()), pair_text(manifest->component, manifest->version.str())}});
    // Signed lists are held to the same rules as pack_media applies, since verify_stored_media
    // builds blob paths from the digests. A breach is reported as Unreadable.
    if (auto entries = check_entries(manifest->files); !entries)
        return std::unexpected(ReleaseError{ReleaseError::Unreadable{entries.error().text()}});
    return std::move(*manifest);
}

}  // namespace hv::release
