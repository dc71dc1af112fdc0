#pragma once
// The one cryptography facade of the system. OpenSSL 3 hashes, verifies, seals and draws
// random bytes; Botan 2 signs P-256 with RFC 6979 nonces and hashes passwords with argon2id.
// Nothing outside libs/crypto includes either library.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.hpp"
#include "hv/hex.hpp"

namespace hv::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);

// Streaming SHA-256 for files too large to hold.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data);
    // Returns the digest and starts over, so the object can hash the next input.
    Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The system's random source. These two throw std::runtime_error when it fails (it does not
// in practice); callers that must report that failure as a value use try_random_bytes.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
Result<Bytes> try_random_bytes(std::size_t n);

// P-256 ECDSA verification of SHA-256(message) with a SEC1 (compressed or uncompressed)
// public key and a 64-byte r||s signature. False for a key that is no curve point.
bool p256_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature);

// True for a SEC1 public key (compressed or uncompressed) that names a point of P-256: the
// check p256_verify makes of its key before it looks at a signature.
bool p256_public_key_valid(std::span<const std::uint8_t> public_key);

// The SEC1 uncompressed form (0x04, X, Y) of a P-256 public key in either form; none for a key
// that names no curve point. A verify given this form skips the square root that
// decompressing a key costs.
std::optional<std::array<std::uint8_t, 65>> p256_uncompressed(std::span<const std::uint8_t> public_key);

// A P-256 private key that signs with RFC 6979 deterministic nonces (r||s, 64 bytes).
class P256SigningKey {
public:
    static P256SigningKey generate();
    // 32-byte big-endian private scalar.
    static Result<P256SigningKey> from_bytes(std::span<const std::uint8_t> secret);
    ~P256SigningKey();
    P256SigningKey(P256SigningKey&&) noexcept;
    P256SigningKey& operator=(P256SigningKey&&) noexcept;

    Bytes secret_bytes() const;                               // 32 bytes
    Bytes public_key_compressed() const;                      // 33 bytes, SEC1 compressed
    Bytes sign(std::span<const std::uint8_t> message) const;  // 64 bytes r||s over SHA-256

private:
    P256SigningKey();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Signing keys are kept in pages locked in memory, never swapped out, drawn from one pool made
// when the first key is. That pool is 512 KiB unless this is called before, and each of its
// pages is written at once with a guard page either side: three times its size resident for
// the program's life. A program holding a key or two for months asks for a few KiB here, first
// thing in main (it sets and then restores an environment variable, so no thread may run
// yet); a key that does not fit still works, on the ordinary heap. BOTAN_MLOCK_POOL_SIZE set by
// the operator stands.
void make_locked_key_pool(std::size_t kib);

// Ed25519: verification for releases and move orders; signing for the release tool and tests.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);
struct Ed25519KeyPair {
    std::array<std::uint8_t, 32> secret;  // the seed
    std::array<std::uint8_t, 32> public_key;
};
Ed25519KeyPair ed25519_generate();
Result<Ed25519KeyPair> ed25519_from_seed(std::span<const std::uint8_t> seed);
std::array<std::uint8_t, 64> ed25519_sign(const Ed25519KeyPair& key, std::span<const std::uint8_t> message);

// AES-256-GCM with a 12-byte random nonce; the sealed form is nonce || ciphertext || 16-byte tag.
// The key is 32 bytes; another length is a program fault (std::invalid_argument).
Bytes aes256gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> plaintext);
// Fails (authentication) for another key, another aad or altered bytes.
Result<Bytes> aes256gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> sealed);

// argon2id in PHC string form ("$argon2id$v=19$m=...,t=...,p=...$salt$hash").
struct Argon2Params {
    std::uint32_t memory_kib = 19456;
    std::uint32_t iterations = 2;
    std::uint32_t parallelism = 1;
};
// A fresh 16-byte salt from the system's random source, 32-byte output.
Result<std::string> argon2id_hash(std::string_view password, const Argon2Params& params = {});
// True only for a well-formed argon2 PHC string (argon2id, argon2i or argon2d, with its own
// settings) that the password matches; every other case is false.
bool argon2_verify(std::string_view password, std::string_view phc);

// Constant-time comparison.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace hv::crypto
