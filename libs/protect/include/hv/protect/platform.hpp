#pragma once
// The platform's data-protection call behind protected storage. On Windows this is
// CryptProtectData / CryptUnprotectData for the calling account; the Linux stand-in seals with
// AES-256-GCM under a per-user key file that only its owner may read, with the entropy as
// associated data, so another key or another entropy fails just as another account would.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "hv/hex.hpp"

namespace hv::protect::platform {

// The one entropy value of the whole system: data sealed by any build unseals in every later
// one, so it never changes.
inline constexpr std::string_view kEntropy = "HalvoraKiosk/protected-storage/v1";
static_assert(kEntropy.size() == 33);

enum class Direction { protect, unprotect };

// Whose protection a call uses. The key file is the account's secret: created on first seal
// (mode 0600, folder 0700) and refused when others could read it.
struct UserScope {
    std::filesystem::path key_file;
};

// $XDG_DATA_HOME/halvora/kiosk/protect.key, else ~/.local/share/halvora/kiosk/protect.key.
std::filesystem::path default_key_file();

// One call of the platform routine; a failure is the system's error code (errno here).
std::expected<Bytes, int> crypt_data(Direction direction, std::span<const std::uint8_t> data,
                                     std::span<const std::uint8_t> entropy, const UserScope& scope);

}  // namespace hv::protect::platform
