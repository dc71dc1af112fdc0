#pragma once
// LogonUserW as the stand-in answers it: the accounts of accounts.json with a "password"
// member are the ones a password opens, and the policy that refuses blank passwords is the
// LSA key's LimitBlankPasswordUse in the registry stand-in, on (1) when it is not set, as
// Windows ships.
#include <cstdint>
#include <span>
#include <string_view>

#include "hv/error.hpp"
#include "hv/platform/sim.hpp"

namespace hv::platform {

inline constexpr std::uint32_t error_logon_failure = 1326;
inline constexpr std::uint32_t error_account_restriction = 1327;

// An interactive logon of domain\user with the password (UTF-16 units, no NUL); the token is
// closed at once. An unknown account or a wrong password fails with 1326, the right blank
// password under the policy with 1327; faults.json entries of op "logon" (key "domain\user")
// give their own code first.
Status logon_user(const SimRoot& sim, std::string_view user, std::string_view domain,
                  std::span<const char16_t> password);

}  // namespace hv::platform
