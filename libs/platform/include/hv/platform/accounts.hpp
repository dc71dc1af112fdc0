#pragma once
// Windows accounts as the sim root lists them in accounts.json: each account's domain and user
// name, its SID and the POSIX uid that stands for it here. A uid the table does not list is
// LocalSystem (S-1-5-18) when it is 0 and S-1-22-1-<uid> otherwise, the form Samba gives a
// Unix user, so an account needs no entry to be named. `environment` is the account's default
// environment ("NAME=value" texts), what a program started as the account begins with.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/platform/sim.hpp"

namespace hv::platform {

struct Account {
    std::string domain;
    std::string user;
    std::string sid;
    std::uint32_t uid = 0;
    std::vector<std::string> environment;
    friend bool operator==(const Account&, const Account&) = default;
};
// Members not named here are left for others to read.
HV_RECORD(Account, "Account", HV_FIELD(domain), HV_FIELD(user), HV_FIELD(sid), HV_FIELD(uid),
          HV_FIELD(environment, hv::json::defaulted));

inline constexpr const char* accounts_file_name = "accounts.json";

// A list of accounts; none when the file does not exist.
Result<std::vector<Account>> load_accounts(const SimRoot& sim);

// The SID of the account a uid stands for: the first entry with that uid, else the default.
Result<std::string> account_sid_of_uid(const SimRoot& sim, uid_t uid);

// The account of a SID (letters compared without case): the table's entry, else one made from
// the defaults (uid 0 for S-1-5-18, N for S-1-22-1-N, the Unix user's name); none otherwise.
Result<std::optional<Account>> account_of_sid(const SimRoot& sim, std::string_view sid);

// The SID of an account named "domain\user" or "user" (without case), as LookupAccountName
// finds it: the table's entry, else a Unix user of that name; code 1332 when there is none.
Result<std::string> account_sid_of_name(const SimRoot& sim, std::string_view name);

}  // namespace hv::platform
