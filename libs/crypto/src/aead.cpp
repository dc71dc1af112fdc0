/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP calls. Both directions keep
 * one order: key and nonce, then the associated data, then the text, then the final step. Sealing
 * fetches the tag after the final step, while opening must supply it before, because that step
 * compares it. A failed seal throws; a failed open returns an error.
 */
#include <climits>
#include <stdexcept>

#include "hv/crypto.hpp"
#include "ossl.hpp"

namespace hv::crypto {
namespace {

using namespace detail;

constexpr std::size_t kKey = 32;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// EVP lengths are ints; one call per INT_MAX-sized piece keeps very large inputs correct.
template <class Fn>
bool in_pieces(std::span<const std::uint8_t> in, std::uint8_t* out, Fn&& step) {
    // Empty input makes no call and counts as success, which covers absent associated data and
    // empty plaintext.
    while (!in.empty()) {
        int n = static_cast<int>(std::min<std::size_t>(in.size(), INT_MAX - 32));
        int written = 0;
        if (step(out, &written, in.data(), n) != 1) return false;
        // For associated data out is null and written stays 0, so the pointer does not move.
        out += written;
        in = in.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool set_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
    int unused = 0;
    // A null output pointer is how EVP tells associated data from text, so this must run before
    // the first text piece.
    return in_pieces(aad, nullptr, [&](std::uint8_t*, int*, const std::uint8_t* p, int n) {
        return encrypt ? EVP_EncryptUpdate(ctx, nullptr, &unused, p, n)
                       : EVP_DecryptUpdate(ctx, nullptr, &unused, p, n);
    });
}

}  // namespace

Bytes aes256gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> plaintext) {
    if (key.size() != kKey) throw std::invalid_argument("AES-256-GCM key must be 32 bytes");
    // Five bytes of plaintext give 12 + 5 + 16 = 33 bytes.
    Bytes out(kNonce + plaintext.size() + kTag);
    random_bytes(std::span(out).first(kNonce));
    std::uint8_t* body = out.data() + kNonce;

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int last = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
              set_aad(ctx.get(), aad, true) &&
              in_pieces(plaintext, body,
                        [&](std::uint8_t* o, int* w, const std::uint8_t* p, int n) {
                            return EVP_EncryptUpdate(ctx.get(), o, w, p, n);
                        }) &&
              EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &last) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, body + plaintext.size()) == 1;
    if (!ok) throw std::runtime_error(take_error("AES-256-GCM seal failed"));
    return out;
}

Result<Bytes> aes256gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> sealed) {
    if (key.size() != kKey) return fail("AES-256-GCM 키는 32바이트여야 한다");
    // Exactly 28 bytes is valid and holds an empty plaintext. Anything shorter would make the
    // length subtraction below wrap around.
    if (sealed.size() < kNonce + kTag) return fail("암호문이 너무 짧다");
    auto nonce = sealed.first(kNonce);
    auto body = sealed.subspan(kNonce, sealed.size() - kNonce - kTag);
    auto tag = sealed.last(kTag);

    Bytes out(body.size());
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int last = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
              set_aad(ctx.get(), aad, false) &&
              in_pieces(body, out.data(),
                        [&](std::uint8_t* o, int* w, const std::uint8_t* p, int n) {
                            return EVP_DecryptUpdate(ctx.get(), o, w, p, n);
                        }) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, const_cast<std::uint8_t*>(tag.data())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &last) == 1;
    // Empties OpenSSL's error queue, so a refused message does not show up in the report of a
    // later, unrelated failure.
    ERR_clear_error();
    if (!ok) {
        // The updates write plaintext before the tag has been compared, so unauthenticated bytes
        // are wiped before the buffer is freed.
        OPENSSL_cleanse(out.data(), out.size());
        return fail("암호문 인증에 실패했다");
    }
    return out;
}

}  // namespace hv::crypto
