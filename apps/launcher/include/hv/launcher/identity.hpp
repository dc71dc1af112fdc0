#pragma once
// The kiosk's lasting identity: a kiosk ID and a P-256 key pair, kept in <data>/state as
// `kiosk-id` (the 12 characters, no line end) and `device-key` (the private scalar sealed by
// protected storage). Made on the first start, read on every later one, never replaced: a
// file that cannot be read stops the start-up with a text that says what a person must do.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "hv/crypto.hpp"
#include "hv/error.hpp"
#include "hv/hex.hpp"
#include "hv/protect.hpp"
#include "hv/proto/identity.hpp"

namespace hv::launcher {

class Identity {
public:
    Identity(proto::KioskId kiosk_id, crypto::P256SigningKey key);

    const proto::KioskId& kiosk_id() const { return kiosk_id_; }
    // SEC1 compressed, 33 bytes: what the hello carries and the server stores.
    const proto::DevicePublicKey& public_key() const { return public_key_; }
    // The confirmation code operators compare before they approve the kiosk.
    proto::Fingerprint code() const { return proto::key_fingerprint(public_key_); }
    // ECDSA P-256 over SHA-256 with RFC 6979 nonces: 64 bytes, r then s. Any thread.
    Bytes sign(std::span<const std::uint8_t> message) const { return key_->sign(message); }

private:
    proto::KioskId kiosk_id_;
    std::shared_ptr<const crypto::P256SigningKey> key_;
    proto::DevicePublicKey public_key_;
};

// What a new identity is made from: the system's random source and the account's protected
// storage. Tests give fixed bytes and a key file of their own.
struct IdentitySettings {
    std::function<Result<Bytes>(std::size_t)> random = crypto::try_random_bytes;
    protect::ProtectedStorage storage;
};

// <data>/state/kiosk-id and <data>/state/device-key, each read when present and made when
// missing; the kiosk ID is settled first, so a new one stays even when the key then fails.
Result<Identity> load_or_create(const std::filesystem::path& data_dir, const IdentitySettings& settings = {});

// Writes one identity file through <name>.tmp in its folder (created when missing), flushed
// before the rename and the folder after it: the next start finds the old state or the new
// one, never an empty file.
Status write_identity_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace hv::launcher
