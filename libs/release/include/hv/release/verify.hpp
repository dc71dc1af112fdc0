#pragma once
// Trust in releases: the built-in release-signing key, the Ed25519 check, and the two
// manifest checks, always in the order signature, then reading, then identity, so an
// unsigned text is never parsed. Pure: no files, no clock, no shared state.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "hv/error.hpp"
#include "hv/proto/identity.hpp"
#include "hv/release/manifest.hpp"

namespace hv::release {

using ReleaseKey = std::array<std::uint8_t, 32>;

// The error of the release library, in its five variants.
struct ReleaseError {
    struct BadSignature {
        bool operator==(const BadSignature&) const = default;
    };
    struct Unreadable {
        std::string text;
        bool operator==(const Unreadable&) const = default;
    };
    struct WrongRelease {
        std::string wanted;  // "<component> <version>" asked for
        std::string found;   // "<component> <version>" of the manifest
        bool operator==(const WrongRelease&) const = default;
    };
    struct Missing {
        std::string path;  // the entry's path as listed, not a disk path
        bool operator==(const Missing&) const = default;
    };
    struct Corrupt {
        std::string path;
        bool operator==(const Corrupt&) const = default;
    };

    std::variant<BadSignature, Unreadable, WrongRelease, Missing, Corrupt> kind;

    // The text people see.
    std::string message() const;
    // The variant and its fields: `Missing { path: "a/b" }`.
    std::string debug_text() const;
    hv::Error to_error() const { return hv::Error(message()); }
    operator hv::Error() const { return to_error(); }
    bool operator==(const ReleaseError&) const = default;
};

template <class T>
using ReleaseResult = std::expected<T, ReleaseError>;

// The built-in key text: 64 hex digits and a line feed, set when the system is built.
std::string_view builtin_key_text();
// The release-signing key, or none when the built-in text is unusable.
std::optional<ReleaseKey> trusted_key();
// Whether the built-in key is the development key, whose private half anyone with the
// sources can sign with: fine for trying releases out, never for kiosks in use.
bool trusts_development_key();
// The rule trusted_key applies: Unicode white space trimmed, exactly 64 hex digits of either
// case, not all zero.
std::optional<ReleaseKey> key_from_text(std::string_view text);

// Ed25519 (RFC 8032, cofactorless) over `message` with a signature of exactly 128 hex
// digits of either case. No detail: callers turn false into their own error.
bool verify_signature(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                      std::string_view signature);
bool verify_signature(std::span<const std::uint8_t, 32> key, std::string_view message, std::string_view signature);

// Signature, then parse_manifest, then component and version (exact bytes).
ReleaseResult<Manifest> verify_manifest(const SignedManifest& signed_manifest, std::span<const std::uint8_t, 32> key,
                                        std::string_view component, const proto::ReleaseVersion& version);
// Signature, then parse_media_manifest, then component "media" and the version, then
// check_entries.
ReleaseResult<MediaManifest> verify_media_manifest(const SignedManifest& signed_manifest,
                                                   std::span<const std::uint8_t, 32> key,
                                                   const proto::ReleaseVersion& version);

}  // namespace hv::release
