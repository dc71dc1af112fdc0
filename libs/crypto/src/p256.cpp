// P-256 ECDSA: OpenSSL verifies, Botan signs (its ECDSA takes RFC 6979 nonces, so a key and
// a message always give the same signature).
#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <stdexcept>

#include "hv/crypto.hpp"
#include "ossl.hpp"

namespace hv::crypto {
namespace {

using namespace detail;

constexpr std::size_t kScalar = 32;

PkeyPtr p256_public_key(std::span<const std::uint8_t> point) {
    // SEC1: 0x02/0x03 + X (compressed) or 0x04 + X + Y; anything else is not a key.
    bool compressed = point.size() == 1 + kScalar && (point[0] == 0x02 || point[0] == 0x03);
    bool uncompressed = point.size() == 1 + 2 * kScalar && point[0] == 0x04;
    if (!compressed && !uncompressed) return nullptr;

    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* raw = nullptr;
    // Decoding the point checks that it lies on the curve.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
    return PkeyPtr(raw);
}

// r||s as the DER SEQUENCE EVP expects.
Bytes signature_der(std::span<const std::uint8_t> rs) {
    EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!sig) return {};
    BnPtr r(BN_bin2bn(rs.data(), kScalar, nullptr));
    BnPtr s(BN_bin2bn(rs.data() + kScalar, kScalar, nullptr));
    if (!r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
    r.release();
    s.release();
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return {};
    Bytes der(static_cast<std::size_t>(len));
    std::uint8_t* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != len) return {};
    return der;
}

const Botan::EC_Group& p256() {
    static const Botan::EC_Group group("secp256r1");
    return group;
}

}  // namespace

bool p256_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature) {
    bool ok = false;
    if (signature.size() == 2 * kScalar) {
        PkeyPtr key = p256_public_key(public_key);
        Bytes der = key ? signature_der(signature) : Bytes{};
        MdCtxPtr ctx(EVP_MD_CTX_new());
        ok = key && !der.empty() && ctx &&
             EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                                     nullptr) == 1 &&
             EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
    }
    ERR_clear_error();  // a refused key or signature leaves nothing queued for later callers
    return ok;
}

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

}  // namespace hv::crypto
