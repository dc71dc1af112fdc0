#pragma once
// Test fixtures: the development signing key and small file helpers. Every manifest a test
// reads is made and signed here at run time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "hv/crypto.hpp"
#include "hv/hex.hpp"
#include "hv/release/pack.hpp"
#include "hv/testing/files.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::release::test {

namespace fs = std::filesystem;

// The development release-signing seed. Its public half is the build's default
// HV_RELEASE_PUBLIC_KEY; it exists nowhere else.
inline constexpr std::string_view dev_seed_hex = "ed29e12143eefc0cf92b33babcdb6be4eb759be5528f9aa8aebb584ecd8c46e5";

inline const crypto::Ed25519KeyPair& dev_key() {
    static const crypto::Ed25519KeyPair key = *signing_key_from_text(dev_seed_hex);
    return key;
}

// A key nobody trusts, for signatures that must fail.
inline const crypto::Ed25519KeyPair& other_key() {
    static const crypto::Ed25519KeyPair key = crypto::ed25519_generate();
    return key;
}

inline std::span<const std::uint8_t, 32> dev_public() { return dev_key().public_key; }

inline proto::ReleaseVersion version(std::string_view text) { return *proto::release_version_from_str(text); }

using ::hv::testing::TempDir;

using hv::testing::read_text;
using hv::testing::write_text;

inline std::string sha256_hex(std::string_view data) { return hex_encode(crypto::sha256(data)); }

// A signed manifest.json text over `inner`, exactly as the packing tool writes one.
inline std::string signed_text(std::string_view inner, const crypto::Ed25519KeyPair& key = dev_key()) {
    return write_signed_manifest(sign_manifest_text(key, std::string(inner)));
}

}  // namespace hv::release::test
