#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY: see p256_group
// P-256 ECDSA verification through OpenSSL. Signing, through Botan, is apart in p256_sign.cpp,
// so a program that only verifies does not load Botan.
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <stdexcept>

#include "hv/crypto.hpp"
#include "ossl.hpp"

namespace hv::crypto {
namespace {

using namespace detail;

constexpr std::size_t kScalar = 32;

// The curve, made once. Verification goes through the EC_KEY path on purpose: OpenSSL 3's
// provider calls (EVP_PKEY_fromdata, EVP_DigestVerifyInit) fetch and lock on every call,
// which doubled a verify's cost and kept it from scaling over threads. These calls are
// deprecated in 3.0 but remain its fastest road to the P-256 assembly.
const EC_GROUP* p256_group() {
    static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return group;
}

using EcKeyPtr = std::unique_ptr<EC_KEY, Deleter<EC_KEY_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;

}  // namespace

bool p256_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature) {
    // SEC1: 0x02/0x03 + X (compressed) or 0x04 + X + Y; anything else is not a key.
    const bool compressed = public_key.size() == 1 + kScalar && (public_key[0] == 0x02 || public_key[0] == 0x03);
    const bool uncompressed = public_key.size() == 1 + 2 * kScalar && public_key[0] == 0x04;
    if (signature.size() != 2 * kScalar || (!compressed && !uncompressed)) return false;
    const EC_GROUP* group = p256_group();
    bool ok = false;
    EcPointPtr point(group ? EC_POINT_new(group) : nullptr);
    EcKeyPtr key(EC_KEY_new());
    EcdsaSigPtr sig(ECDSA_SIG_new());
    // Decoding the point checks that it lies on the curve.
    if (point && key && sig &&
        EC_POINT_oct2point(group, point.get(), public_key.data(), public_key.size(), nullptr) == 1 &&
        EC_KEY_set_group(key.get(), group) == 1 && EC_KEY_set_public_key(key.get(), point.get()) == 1) {
        BnPtr r(BN_bin2bn(signature.data(), kScalar, nullptr));
        BnPtr s(BN_bin2bn(signature.data() + kScalar, kScalar, nullptr));
        if (r && s && ECDSA_SIG_set0(sig.get(), r.get(), s.get()) == 1) {
            r.release();
            s.release();
            const Digest digest = sha256(message);
            ok = ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig.get(), key.get()) == 1;
        }
    }
    ERR_clear_error();  // a refused key or signature leaves nothing queued for later callers
    return ok;
}

bool p256_public_key_valid(std::span<const std::uint8_t> public_key) {
    const bool compressed = public_key.size() == 1 + kScalar && (public_key[0] == 0x02 || public_key[0] == 0x03);
    const bool uncompressed = public_key.size() == 1 + 2 * kScalar && public_key[0] == 0x04;
    if (!compressed && !uncompressed) return false;
    const EC_GROUP* group = p256_group();
    EcPointPtr point(group ? EC_POINT_new(group) : nullptr);
    const bool ok = point && EC_POINT_oct2point(group, point.get(), public_key.data(), public_key.size(), nullptr) == 1;
    ERR_clear_error();
    return ok;
}

std::optional<std::array<std::uint8_t, 65>> p256_uncompressed(std::span<const std::uint8_t> public_key) {
    const bool compressed = public_key.size() == 1 + kScalar && (public_key[0] == 0x02 || public_key[0] == 0x03);
    const bool uncompressed = public_key.size() == 1 + 2 * kScalar && public_key[0] == 0x04;
    if (!compressed && !uncompressed) return std::nullopt;
    const EC_GROUP* group = p256_group();
    EcPointPtr point(group ? EC_POINT_new(group) : nullptr);
    std::array<std::uint8_t, 65> out{};
    const bool ok =
        point && EC_POINT_oct2point(group, point.get(), public_key.data(), public_key.size(), nullptr) == 1 &&
        EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) ==
            out.size();
    ERR_clear_error();
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace hv::crypto
