// P-256 ECDSA signing through Botan: its ECDSA takes RFC 6979 nonces, so a key and a message
// always give the same signature.
#include <botan/asn1_obj.h>
#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>

#include <array>
#include <cstdlib>
#include <string>

#include "hv/crypto.hpp"

namespace hv::crypto {
namespace {

constexpr std::size_t kScalar = 32;

const Botan::EC_Group& p256() {
    // By its OID (secp256r1): the name would first load Botan's whole table of OID names, some
    // 80 KiB of heap kept for as long as the program runs.
    static const Botan::EC_Group group(Botan::OID{1, 2, 840, 10045, 3, 1, 7});
    return group;
}

}  // namespace

struct P256SigningKey::Impl {
    std::unique_ptr<Botan::ECDSA_PrivateKey> key;
};

P256SigningKey::P256SigningKey() : impl_(std::make_unique<Impl>()) {}
P256SigningKey::~P256SigningKey() = default;
P256SigningKey::P256SigningKey(P256SigningKey&&) noexcept = default;
P256SigningKey& P256SigningKey::operator=(P256SigningKey&&) noexcept = default;

P256SigningKey P256SigningKey::generate() {
    // Uniform over [1, n-1]: draw 32 bytes until they are a valid scalar.
    for (;;) {
        std::array<std::uint8_t, kScalar> secret{};
        random_bytes(secret);
        auto key = from_bytes(secret);
        Botan::secure_scrub_memory(secret.data(), secret.size());
        if (key) return std::move(*key);
    }
}

Result<P256SigningKey> P256SigningKey::from_bytes(std::span<const std::uint8_t> secret) {
    if (secret.size() != kScalar) return fail("P-256 개인 키는 32바이트여야 한다");
    Botan::BigInt x(secret.data(), secret.size());
    // Botan would make a random key for zero, so the range is checked here.
    if (x.is_zero() || x >= p256().get_order()) return fail("P-256 개인 키가 올바른 범위에 있지 않다");
    Botan::System_RNG rng;
    P256SigningKey out;
    out.impl_->key = std::make_unique<Botan::ECDSA_PrivateKey>(rng, p256(), x);
    return out;
}

Bytes P256SigningKey::secret_bytes() const {
    Botan::secure_vector<std::uint8_t> s = Botan::BigInt::encode_1363(impl_->key->private_value(), kScalar);
    return Bytes(s.begin(), s.end());
}

Bytes P256SigningKey::public_key_compressed() const {
    return impl_->key->public_point().encode(Botan::PointGFp::COMPRESSED);
}

Bytes P256SigningKey::sign(std::span<const std::uint8_t> message) const {
    // The RNG only blinds the computation; the nonce is RFC 6979's.
    Botan::System_RNG rng;
    Botan::PK_Signer signer(*impl_->key, rng, "EMSA1(SHA-256)", Botan::IEEE_1363);
    return signer.sign_message(message.data(), message.size(), rng);
}

void make_locked_key_pool(std::size_t kib) {
    // Botan reads the variable once, when its first secure allocation makes the pool.
    static constexpr const char* variable = "BOTAN_MLOCK_POOL_SIZE";
    const bool set_by_operator = std::getenv(variable) != nullptr;
    if (!set_by_operator) ::setenv(variable, std::to_string(kib).c_str(), 1);
    { Botan::secure_vector<std::uint8_t> first(1); }
    // The programs this one starts make their own pools as they would have.
    if (!set_by_operator) ::unsetenv(variable);
}

}  // namespace hv::crypto
