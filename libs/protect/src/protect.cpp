/*
 * Seals and unseals byte strings by handing them, with the one fixed entropy, to the platform's
 * crypt_data, and turns its error codes into readable failures. The free functions make a
 * ProtectedStorage for each call, and its two methods meet in crypt, differing only in the
 * direction they pass.
 */
#include "hv/protect.hpp"

#include <fmt/format.h>

namespace hv::protect {
namespace {

using platform::Direction;

// The platform's size field is 32 bits wide.
constexpr std::uint64_t kMaxSize = 0xFFFF'FFFFu;

Result<Bytes> crypt(std::span<const std::uint8_t> data, Direction direction, const platform::UserScope& scope) {
    if (data.size() > kMaxSize)
        return fail(
            fmt::format("보호 저장에 넘길 데이터가 너무 크다: {} 바이트 (최대 {} 바이트)", data.size(), kMaxSize));
    const auto* entropy = reinterpret_cast<const std::uint8_t*>(platform::kEntropy.data());
    auto out = platform::crypt_data(direction, data, {entropy, platform::kEntropy.size()}, scope);
    if (!out) return fail("Windows 보호 저장이 실패했다: " + os_error_text(out.error()));
    return std::move(*out);
}

}  // namespace

// The key file's path is worked out once, here, so a later change of the environment does not
// reach an existing object, while the free functions look it up at every call.
ProtectedStorage::ProtectedStorage() : scope_{platform::default_key_file()} {}
ProtectedStorage::ProtectedStorage(platform::UserScope scope) : scope_(std::move(scope)) {}

Result<Bytes> ProtectedStorage::protect_bytes(std::span<const std::uint8_t> data) const {
    return crypt(data, Direction::protect, scope_);
}

Result<Bytes> ProtectedStorage::unprotect_bytes(std::span<const std::uint8_t> data) const {
    return crypt(data, Direction::unprotect, scope_);
}

Result<Bytes> protect_bytes(std::span<const std::uint8_t> data) { return ProtectedStorage().protect_bytes(data); }

Result<Bytes> unprotect_bytes(std::span<const std::uint8_t> data) { return ProtectedStorage().unprotect_bytes(data); }

}  // namespace hv::protect
