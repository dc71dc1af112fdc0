#pragma once
// Identifiers and checked values shared by every program: kiosk ID, device key, confirmation
// code, release version, channel, IoT endpoint name and address, session token. A value of
// one of these types exists only after its check passed, so holders never check it again.
// The checks are pure: they log nothing and fail only with their own refusal value.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "hv/error.hpp"
#include "hv/hex.hpp"
#include "hv/text.hpp"
#include "hv/time.hpp"

namespace hv::json {
struct Access;
}

namespace hv::proto {

// Clock and time text of the wire and the database: signed milliseconds since 1970.
using hv::format_utc_ms;
using hv::now_ms;

// Whole seconds from `earlier` to `later` (both ms since 1970), truncated; 0 unless `later` is
// after `earlier`. Times from far apart (a kiosk's clock, the server's) never overflow.
std::uint64_t elapsed_secs(std::int64_t later, std::int64_t earlier);

// The protocol major version; the device link refuses a kiosk with another one.
inline constexpr std::uint16_t proto_major = 1;

// "<program> <version> (proto v1)", the line every program logs at start-up.
std::string version_text(std::string_view program, std::string_view version);

// Crockford base-32: digits, then upper-case letters without I, L, O and U.
inline constexpr std::string_view crockford_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The low 5*n bits of `value` as n alphabet characters, most significant first.
std::string crockford_encode(std::uint64_t value, unsigned n);

// The quoted form of refused texts (hv/text.hpp).
using hv::quoted_form;

// ---- Refusals: one record per kind, each with its exact message. ----

namespace detail {
template <class Self>
struct Refusal {
    // The message as the root text of an error, for callers that speak hv::Error.
    hv::Error to_error() const { return hv::Error(static_cast<const Self&>(*this).message()); }
    operator hv::Error() const { return to_error(); }
    bool operator==(const Refusal&) const = default;
};
}  // namespace detail

struct InvalidKioskId : detail::Refusal<InvalidKioskId> {
    std::string text;  // the refused text, unchanged
    explicit InvalidKioskId(std::string refused) : text(std::move(refused)) {}
    std::string message() const;
    std::string debug_text() const;
    bool operator==(const InvalidKioskId&) const = default;
};

struct InvalidPublicKey : detail::Refusal<InvalidPublicKey> {
    std::string message() const;
    std::string debug_text() const;
    bool operator==(const InvalidPublicKey&) const = default;
};

struct InvalidFingerprint : detail::Refusal<InvalidFingerprint> {
    std::string text;
    explicit InvalidFingerprint(std::string refused) : text(std::move(refused)) {}
    std::string message() const;
    std::string debug_text() const;
    bool operator==(const InvalidFingerprint&) const = default;
};

struct InvalidVersion : detail::Refusal<InvalidVersion> {
    std::string text;
    explicit InvalidVersion(std::string refused) : text(std::move(refused)) {}
    std::string message() const;
    std::string debug_text() const;
    bool operator==(const InvalidVersion&) const = default;
};

struct InvalidChannel : detail::Refusal<InvalidChannel> {
    std::string text;
    explicit InvalidChannel(std::string refused) : text(std::move(refused)) {}
    std::string message() const;
    std::string debug_text() const;
    bool operator==(const InvalidChannel&) const = default;
};

struct InvalidIotApiName : detail::Refusal<InvalidIotApiName> {
    std::string text;
    explicit InvalidIotApiName(std::string refused) : text(std::move(refused)) {}
    std::string message() const;
    std::string debug_text() const;
    bool operator==(const InvalidIotApiName&) const = default;
};

struct InvalidIotApiUrl : detail::Refusal<InvalidIotApiUrl> {
    std::string text;  // as given, trailing slashes included
    explicit InvalidIotApiUrl(std::string refused) : text(std::move(refused)) {}
    std::string message() const;
    std::string debug_text() const;
    bool operator==(const InvalidIotApiUrl&) const = default;
};

// A `name=address` entry that failed: no "=", or the name's or the address's own refusal.
struct InvalidIotApiSpec : detail::Refusal<InvalidIotApiSpec> {
    struct NoEquals {
        std::string text;  // the whole entry as given
        bool operator==(const NoEquals&) const = default;
    };
    using Name = InvalidIotApiName;
    using Url = InvalidIotApiUrl;

    std::variant<NoEquals, Name, Url> reason;

    explicit InvalidIotApiSpec(std::variant<NoEquals, Name, Url> r) : reason(std::move(r)) {}
    std::string message() const;
    std::string debug_text() const;
    bool operator==(const InvalidIotApiSpec&) const = default;
};

// ---- Values. Equality, ordering and hashing are those of the exact bytes. ----

class KioskId {
public:
    const std::string& str() const noexcept { return text_; }
    auto operator<=>(const KioskId&) const = default;

private:
    // Blank only inside a JSON reader, which fills it through the check.
    KioskId() = default;
    friend struct hv::json::Access;
    explicit KioskId(std::string text) : text_(std::move(text)) {}
    friend std::expected<KioskId, InvalidKioskId> kiosk_id_new(std::string text);
    std::string text_;
};

// "KSK-" and 8 Crockford characters; nothing trimmed, case significant.
std::expected<KioskId, InvalidKioskId> kiosk_id_new(std::string text);
std::expected<KioskId, InvalidKioskId> kiosk_id_from_str(std::string_view text);
// A new random kiosk ID from 40 bits of the system's random source.
KioskId kiosk_id_generate();
// The launcher's pipe to the kiosk application: "\\.\pipe\halvora-kiosk-" and the kiosk ID.
std::string app_pipe_name(const KioskId& kiosk);

// A P-256 public key in SEC1 compressed form. Whether it is a curve point is left to the
// signature check, which fails for every signature under a key that is not.
class DevicePublicKey {
public:
    static constexpr std::size_t size = 33;
    const std::array<std::uint8_t, size>& bytes() const noexcept { return bytes_; }
    // 66 lower-case hexadecimal digits.
    std::string to_hex() const;
    auto operator<=>(const DevicePublicKey&) const = default;

private:
    // Blank only inside a JSON reader, which fills it through the check.
    DevicePublicKey() = default;
    friend struct hv::json::Access;
    explicit DevicePublicKey(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}
    friend std::expected<DevicePublicKey, InvalidPublicKey> public_key_from_bytes(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, size> bytes_;
};

// Exactly 33 bytes, the first 0x02 or 0x03.
std::expected<DevicePublicKey, InvalidPublicKey> public_key_from_bytes(std::span<const std::uint8_t> bytes);
// The same after decoding hexadecimal digits of either case; every failure is InvalidPublicKey.
std::expected<DevicePublicKey, InvalidPublicKey> public_key_from_hex(std::string_view text);

// The confirmation code: three groups of four Crockford characters joined by "-".
class Fingerprint {
public:
    const std::string& str() const noexcept { return text_; }
    auto operator<=>(const Fingerprint&) const = default;

private:
    // Blank only inside a JSON reader, which fills it through the check.
    Fingerprint() = default;
    friend struct hv::json::Access;
    explicit Fingerprint(std::string text) : text_(std::move(text)) {}
    friend Fingerprint key_fingerprint(const DevicePublicKey& key);
    friend std::expected<Fingerprint, InvalidFingerprint> confirmation_code_from_str(std::string_view text);
    std::string text_;
};

// The code a kiosk shows while it waits and an operator types to approve it.
Fingerprint key_fingerprint(const DevicePublicKey& key);
// A typed code, kept unchanged: matched against a computed one by exact text.
std::expected<Fingerprint, InvalidFingerprint> confirmation_code_from_str(std::string_view text);

// The device signature bytes of a proof, any length; the verifier checks length and value.
// Refuses with hex_decode's texts ("Odd number of digits" first).
hv::Result<hv::Bytes> signature_from_hex(std::string_view text);

// The bytes a kiosk signs to prove its key: challenge tag, a zero byte, the nonce, the kiosk ID.
hv::Bytes challenge_message(std::span<const std::uint8_t, 32> nonce, const KioskId& kiosk);
// True when `signature` (64 bytes, r then s) is the key's ECDSA P-256/SHA-256 signature of the
// challenge message for this nonce and kiosk ID. Any other length, or a key that is no curve
// point, never matches.
bool verify_proof(const DevicePublicKey& key, std::span<const std::uint8_t, 32> nonce, const KioskId& kiosk,
                  std::span<const std::uint8_t> signature);

// A device key's curve point in SEC1 uncompressed form: what a verify reads without first
// taking the square root that a compressed key costs.
using KeyPoint = std::array<std::uint8_t, 65>;
// None for a key that names no curve point.
std::optional<KeyPoint> key_point(const DevicePublicKey& key);
// verify_proof with the key's point, decoded beforehand.
bool verify_proof(const KeyPoint& point, std::span<const std::uint8_t, 32> nonce, const KioskId& kiosk,
                  std::span<const std::uint8_t> signature);

class ReleaseVersion {
public:
    const std::string& str() const noexcept { return text_; }
    auto operator<=>(const ReleaseVersion&) const = default;

private:
    // Blank only inside a JSON reader, which fills it through the check.
    ReleaseVersion() = default;
    friend struct hv::json::Access;
    explicit ReleaseVersion(std::string text) : text_(std::move(text)) {}
    friend std::expected<ReleaseVersion, InvalidVersion> release_version_new(std::string text);
    std::string text_;
};

// 1 to 40 of A-Z a-z 0-9 . - _, the first a letter or digit.
std::expected<ReleaseVersion, InvalidVersion> release_version_new(std::string text);
std::expected<ReleaseVersion, InvalidVersion> release_version_from_str(std::string_view text);
// ReleaseVersion("2026.11.09-1")
std::string debug_text(const ReleaseVersion& version);

// True when `a` orders after `b`. Both are cut into runs of digits and runs of other
// characters, compared run by run: a digit run that fits 64 bits by its number (equal numbers
// by their digits, so "01" before "1"), anything else by its bytes, a number before a
// non-number; with all compared runs equal, the text with more runs is newer. So 1.10.0 is
// newer than 1.9.0.
bool release_version_newer(std::string_view a, std::string_view b);

enum class Channel : std::uint8_t { Dev, Prod };  // Dev orders before Prod

// Exactly "dev" or "prod".
std::expected<Channel, InvalidChannel> channel_from_str(std::string_view text);
std::string_view channel_text(Channel channel);

class IotApiName {
public:
    const std::string& str() const noexcept { return text_; }
    auto operator<=>(const IotApiName&) const = default;

private:
    // Blank only inside a JSON reader, which fills it through the check.
    IotApiName() = default;
    friend struct hv::json::Access;
    explicit IotApiName(std::string text) : text_(std::move(text)) {}
    friend std::expected<IotApiName, InvalidIotApiName> iot_api_name_new(std::string text);
    std::string text_;
};

// 1 to 20 of a-z 0-9 - _, the first a-z or 0-9.
std::expected<IotApiName, InvalidIotApiName> iot_api_name_new(std::string text);
std::expected<IotApiName, InvalidIotApiName> iot_api_name_from_str(std::string_view text);

class IotApiUrl {
public:
    const std::string& str() const noexcept { return text_; }
    auto operator<=>(const IotApiUrl&) const = default;

private:
    // Blank only inside a JSON reader, which fills it through the check.
    IotApiUrl() = default;
    friend struct hv::json::Access;
    explicit IotApiUrl(std::string text) : text_(std::move(text)) {}
    friend std::expected<IotApiUrl, InvalidIotApiUrl> iot_api_url_new(std::string text);
    std::string text_;
};

// An http:// or https:// address of visible ASCII, at most 200 bytes once its trailing "/"
// are removed; the stripped text is kept.
std::expected<IotApiUrl, InvalidIotApiUrl> iot_api_url_new(std::string text);

// One IoT endpoint configured on the fleet server.
struct IotApi {
    IotApiName name;
    IotApiUrl url;
    auto operator<=>(const IotApi&) const = default;
};

// "name=address", each side trimmed of Unicode white space; a further "=" belongs to the address.
std::expected<IotApi, InvalidIotApiSpec> parse_iot_api_spec(std::string_view text);

// An operator login token. Its debug and log form hides the bytes.
class SessionToken {
public:
    static constexpr std::size_t size = 32;
    explicit SessionToken(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}
    const std::array<std::uint8_t, size>& bytes() const noexcept { return bytes_; }
    // 64 lower-case hexadecimal digits: the wire form only, never for logs.
    std::string to_hex() const;
    // Constant time, so a comparison does not leak how much of a guess matched.
    friend bool operator==(const SessionToken& a, const SessionToken& b);

private:
    // Blank only inside a JSON reader, which fills it through the check.
    SessionToken() = default;
    friend struct hv::json::Access;
    std::array<std::uint8_t, size> bytes_;
};

// Exactly 64 hexadecimal digits of either case. Refuses, in this order, "Odd number of
// digits", "Invalid string length", then the first invalid character with its position.
hv::Result<SessionToken> session_token_from_hex(std::string_view text);
// Always "SessionToken(…)".
std::string debug_text(const SessionToken& token);

}  // namespace hv::proto

// Hashing of the exact bytes, for unordered maps keyed by these types.
template <>
struct std::hash<hv::proto::KioskId> {
    std::size_t operator()(const hv::proto::KioskId& v) const noexcept { return std::hash<std::string>{}(v.str()); }
};
template <>
struct std::hash<hv::proto::Fingerprint> {
    std::size_t operator()(const hv::proto::Fingerprint& v) const noexcept { return std::hash<std::string>{}(v.str()); }
};
template <>
struct std::hash<hv::proto::ReleaseVersion> {
    std::size_t operator()(const hv::proto::ReleaseVersion& v) const noexcept {
        return std::hash<std::string>{}(v.str());
    }
};
template <>
struct std::hash<hv::proto::IotApiName> {
    std::size_t operator()(const hv::proto::IotApiName& v) const noexcept { return std::hash<std::string>{}(v.str()); }
};
template <>
struct std::hash<hv::proto::IotApiUrl> {
    std::size_t operator()(const hv::proto::IotApiUrl& v) const noexcept { return std::hash<std::string>{}(v.str()); }
};
template <>
struct std::hash<hv::proto::DevicePublicKey> {
    std::size_t operator()(const hv::proto::DevicePublicKey& v) const noexcept {
        const auto& b = v.bytes();
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
};

// Display forms, used by log fields: each value as its text, the key as hexadecimal, the
// channel as "dev"/"prod"; a session token only as "SessionToken(…)".
namespace hv::proto::detail {
struct TextFormatter : fmt::formatter<std::string_view> {
    template <class T>
    auto format(const T& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.str(), ctx);
    }
};
}  // namespace hv::proto::detail

template <>
struct fmt::formatter<hv::proto::KioskId> : hv::proto::detail::TextFormatter {};
template <>
struct fmt::formatter<hv::proto::Fingerprint> : hv::proto::detail::TextFormatter {};
template <>
struct fmt::formatter<hv::proto::ReleaseVersion> : hv::proto::detail::TextFormatter {};
template <>
struct fmt::formatter<hv::proto::IotApiName> : hv::proto::detail::TextFormatter {};
template <>
struct fmt::formatter<hv::proto::IotApiUrl> : hv::proto::detail::TextFormatter {};

template <>
struct fmt::formatter<hv::proto::DevicePublicKey> : fmt::formatter<std::string_view> {
    auto format(const hv::proto::DevicePublicKey& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.to_hex(), ctx);
    }
};
template <>
struct fmt::formatter<hv::proto::Channel> : fmt::formatter<std::string_view> {
    auto format(hv::proto::Channel v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(hv::proto::channel_text(v), ctx);
    }
};
template <>
struct fmt::formatter<hv::proto::SessionToken> : fmt::formatter<std::string_view> {
    auto format(const hv::proto::SessionToken& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(hv::proto::debug_text(v), ctx);
    }
};
