#pragma once
// The signing side, in the form the release packing tool produces: for that tool's
// stand-in and for tests. Kiosk-side programs never sign; they link only the checks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "hv/crypto.hpp"
#include "hv/error.hpp"
#include "hv/proto/identity.hpp"
#include "hv/release/manifest.hpp"
#include "hv/release/move_order.hpp"

namespace hv::release {

namespace fs = std::filesystem;

// An Ed25519 seed written as 64 hex digits, white space around it allowed.
Result<crypto::Ed25519KeyPair> signing_key_from_text(std::string_view text);
Result<crypto::Ed25519KeyPair> load_signing_key(const fs::path& file);
// Whether kiosks built with this system's key would accept what `key` signs.
bool is_trusted_signer(const crypto::Ed25519KeyPair& key);

// Signatures as 128 lower-case hex digits: over the text alone for manifests, behind the
// server-move label for orders.
SignedManifest sign_manifest_text(const crypto::Ed25519KeyPair& key, std::string manifest_text);
SignedMove sign_move_order(const crypto::Ed25519KeyPair& key, std::string order_text);

// Packs `source` (a folder, whose regular files are listed in byte order of their paths, or
// a single file, listed under `file_name` when one is given, else under its own name) into
// <store>/<component>/<version>, through .partial-<version> and one rename. Links are refused;
// an existing version is never replaced.
Result<Manifest> pack_release(const fs::path& store, std::string_view component, const fs::path& source,
                              const proto::ReleaseVersion& version, std::int64_t created_at,
                              const crypto::Ed25519KeyPair& key, std::string_view file_name = {});

// Packs a media folder (music/ and video/ below it) into <store>/media/<version>/manifest.json
// with each content under <store>/media/blobs/<sha256>.
Result<MediaManifest> pack_media(const fs::path& store, const fs::path& folder, const proto::ReleaseVersion& version,
                                 std::int64_t created_at, const crypto::Ed25519KeyPair& key);

// A stored media version checked as a kiosk would: manifest, signature, entries, and every
// blob's size and digest.
Result<MediaManifest> verify_stored_media(const fs::path& store, std::span<const std::uint8_t, 32> key,
                                          const proto::ReleaseVersion& version);

}  // namespace hv::release
