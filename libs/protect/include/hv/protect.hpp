#pragma once
// Protected storage: byte strings sealed for the current user, so that a stored secret is
// useless under another account or on another machine. Synchronous, stateless, any thread.
#include <cstdint>
#include <filesystem>
#include <span>

#include "hv/error.hpp"
#include "hv/hex.hpp"
#include "hv/protect/platform.hpp"

namespace hv::protect {

// The current user's protection, as every program of the system uses it.
Result<Bytes> protect_bytes(std::span<const std::uint8_t> data);
Result<Bytes> unprotect_bytes(std::span<const std::uint8_t> data);

// The same under an explicit user scope (here: which key file stands for the account).
class ProtectedStorage {
public:
    ProtectedStorage();  // the current user's default scope
    explicit ProtectedStorage(platform::UserScope scope);

    Result<Bytes> protect_bytes(std::span<const std::uint8_t> data) const;
    Result<Bytes> unprotect_bytes(std::span<const std::uint8_t> data) const;

private:
    platform::UserScope scope_;
};

}  // namespace hv::protect
