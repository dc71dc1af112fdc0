/*
 * Makes Ed25519 key pairs, signs and verifies through OpenSSL's raw-key calls. Generation draws a
 * seed and hands it to the from-seed path, so the stored secret is that 32-byte seed, from which
 * signing rebuilds the key on each call. Verification answers false for wrong sizes and library
 * failures alike, whereas signing throws and the from-seed path returns an error.
 */
#include <stdexcept>

#include "hv/crypto.hpp"
#include "ossl.hpp"

namespace hv::crypto {
namespace {

using namespace detail;

}  // namespace

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    bool ok = false;
    if (public_key.size() == 32 && signature.size() == 64) {
        PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
        MdCtxPtr ctx(EVP_MD_CTX_new());
        // The digest type stays null because Ed25519 hashes the message itself, which also
        // requires the one-shot verify call.
        ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
             EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    }
    // take_error reports the oldest queued error, so one left by a refused signature would be
    // blamed for a later, unrelated failure.
    ERR_clear_error();
    return ok;
}

Ed25519KeyPair ed25519_generate() {
    std::array<std::uint8_t, 32> seed{};
    random_bytes(seed);
    auto pair = ed25519_from_seed(seed);
    // Wiped before the result is looked at, so the throwing path leaves no copy here either.
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!pair) throw std::runtime_error(pair.error().text());
    return *pair;
}

Result<Ed25519KeyPair> ed25519_from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != 32) return fail("Ed25519 개인 키는 32바이트여야 한다");
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    Ed25519KeyPair out{};
    // Buffer capacity on the way in, bytes written on the way out.
    std::size_t len = out.public_key.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.public_key.data(), &len) != 1 || len != 32)
        return fail(take_error("Ed25519 key failed"));
    std::copy(seed.begin(), seed.end(), out.secret.begin());
    return out;
}

std::array<std::uint8_t, 64> ed25519_sign(const Ed25519KeyPair& pair, std::span<const std::uint8_t> message) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pair.secret.data(), pair.secret.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
        throw std::runtime_error(take_error("Ed25519 signing failed"));
    return sig;
}

}  // namespace hv::crypto
