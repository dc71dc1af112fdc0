#pragma once
// The kiosk account's password as the install script hands it over once: a one-time pipe only
// that account may open, a buffer of fixed size that is wiped before it goes, and the logon
// test that proves the password before anything is stored.
#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "hv/error.hpp"
#include "hv/platform/sim.hpp"

namespace hv::agent {

// UTF-16 units and one NUL unit, never a text. Moving copies the units and wipes the source;
// every buffer is set to zero before it is freed.
class LogonPassword {
public:
    static constexpr std::size_t max_units = 256;

    LogonPassword() = default;
    LogonPassword(LogonPassword&& other) noexcept;
    LogonPassword& operator=(LogonPassword&& other) noexcept;
    LogonPassword(const LogonPassword&) = delete;
    LogonPassword& operator=(const LogonPassword&) = delete;
    ~LogonPassword() { wipe(); }

    // The bytes of the pipe as units, little-endian: false for an odd count, a NUL unit inside
    // or more than max_units, this value then left empty and zeroed.
    bool assign(std::span<const std::uint8_t> bytes);
    // With the NUL unit at the end.
    std::span<const char16_t> with_nul() const { return {units_.data(), size_ + 1}; }
    std::span<const char16_t> units() const { return {units_.data(), size_}; }
    bool empty() const { return size_ == 0; }
    void wipe();

private:
    std::array<char16_t, max_units + 1> units_{};
    std::size_t size_ = 0;
};

inline constexpr std::chrono::seconds logon_pipe_limit{120};

// Creates `\\.\pipe\halvora-kiosk-logon-<pipe>` for the account alone, waits until the
// deadline for one client and reads until it closes its end: at most 512 bytes.
Result<LogonPassword> receive_logon_password(std::string_view pipe, std::string_view sid,
                                             std::chrono::milliseconds limit,
                                             const platform::SimRoot& sim = platform::SimRoot::from_env());

// An interactive logon with the password; a blank password refused only by policy passes.
Status test_logon(std::string_view user, std::string_view domain, const LogonPassword& password,
                  const platform::SimRoot& sim = platform::SimRoot::from_env());

}  // namespace hv::agent
