/*
 * Wraps OpenSSL's digest and random calls as one-shot and streaming SHA-256, random bytes and a
 * content comparison. Text overloads view their characters as bytes and forward to the span
 * versions, and both hashing paths share one fetched algorithm. A streaming hasher is initialised
 * by its constructor and again by finish, so update may follow either. The random functions share
 * one filling loop and differ in reporting failure: by exception or in the Result.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#include "hv/crypto.hpp"
#include "ossl.hpp"

namespace hv::crypto {
namespace {

using detail::MdCtxPtr;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Fetched once: EVP picks the CPU's SHA extensions when present.
const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // A null fetch is kept by the static as well, so after one failure every later call throws
    // too.
    if (!md) throw std::runtime_error("SHA-256 를 쓸 수 없다");
    return md;
}

void init(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) throw std::bad_alloc();
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
    Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) throw std::bad_alloc();
    return out;
}

Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

struct Sha256::Impl {
    MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx) throw std::bad_alloc();
    init(impl_->ctx.get());
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
    if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) throw std::bad_alloc();
}

void Sha256::update(std::string_view data) { update(as_bytes(data)); }

Digest Sha256::finish() {
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1) throw std::bad_alloc();
    // EVP takes no more updates after a final; starting the context again lets the same object
    // hash the next message from scratch.
    init(impl_->ctx.get());
    return out;
}

namespace {

// RAND_bytes takes an int length; larger requests go in pieces.
bool fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // A request of 3221225472 bytes is filled as 2147483647 and then 1073741825; an empty span
        // makes no call and succeeds.
        std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
        out = out.subspan(n);
    }
    return true;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
    if (!fill(out)) throw std::runtime_error(detail::take_error("RAND_bytes failed"));
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    random_bytes(out);
    return out;
}

Result<Bytes> try_random_bytes(std::size_t n) {
    Bytes out(n);
    if (!fill(out)) return fail(detail::take_error("RAND_bytes failed"));
    return out;
}

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Lengths are not secret; only the contents are compared in constant time.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hv::crypto
