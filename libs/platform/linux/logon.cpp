/*
 * Checks a user name, domain and password against the accounts file. logon_user decodes the
 * entries, compares passwords as UTF-16 units, and only after a match asks the registry whether a
 * blank password may be used. The decoded passwords are overwritten as the entries are gone
 * through.
 */
#include "hv/platform/logon.hpp"

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/json/codec.hpp"
#include "hv/platform/accounts.hpp"
#include "hv/platform/registry.hpp"
#include "hv/text.hpp"

namespace hv::platform {
namespace {

// The members of an accounts.json entry this stand-in reads; the rest are others'.
struct AccountPassword {
    std::string domain;
    std::string user;
    std::optional<std::string> password;
};
HV_RECORD(AccountPassword, "AccountPassword", HV_FIELD(domain), HV_FIELD(user), HV_FIELD(password));

constexpr std::string_view lsa_key = "SYSTEM\\CurrentControlSet\\Control\\Lsa";

// Refusal is the default: a missing value, another type or a wrong size all refuse. Only four zero
// bytes allow blank passwords, and as the bytes are merely OR-ed, their order does not matter.
bool blank_passwords_refused(const SimRoot& sim) {
    auto data = Registry(sim).query_value(RegRoot::local_machine, lsa_key, "LimitBlankPasswordUse");
    if (!data || data->type != reg_dword || data->data.size() != 4) return true;
    return (data->data[0] | data->data[1] | data->data[2] | data->data[3]) != 0;
}

// The account's password as UTF-16 units, compared in place so no second copy of the
// caller's password is made.
bool same_password(std::string_view stored, std::span<const char16_t> given) {
    std::vector<char16_t> units;
    for (std::size_t pos = 0; pos < stored.size();) {
        auto c = decode_utf8(stored, pos);
        if (!c) return false;
        pos += c->len;
        // Code points beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // giving 0xD83D and 0xDE00.
        if (c->cp >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((c->cp - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c->cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c->cp));
        }
    }
    // The length test comes first and keeps the loop from reading past the end of given.
    bool same = units.size() == given.size();
    for (std::size_t i = 0; same && i < units.size(); ++i) same = units[i] == given[i];
    if (!units.empty()) explicit_bzero(units.data(), units.size() * sizeof(char16_t));
    return same;
}

}  // namespace

Status logon_user(const SimRoot& sim, std::string_view user, std::string_view domain,
                  std::span<const char16_t> password) {
    if (auto code = sim_fault(sim, "logon", fmt::format("{}\\{}", domain, user))) return fail(windows_error(*code));
    const auto path = sim.root / accounts_file_name;
    auto text =
        HV_TRY(with_context(read_file_if_present(path, hv::state_file_limit), path.string() + " 을 읽지 못했다"));
    std::vector<AccountPassword> accounts;
    if (text)
        accounts = HV_TRY(
            with_context(json::decode<std::vector<AccountPassword>>(*text), path.string() + " 을 해석하지 못했다"));
    if (text) explicit_bzero(text->data(), text->size());
    bool opened = false;
    // There is no break on a match, because the passwords of the remaining entries still have to
    // be wiped.
    for (auto& a : accounts) {
        if (!opened && a.password && same_name(a.user, user) && same_name(a.domain, domain))
            opened = same_password(*a.password, password);
        if (a.password && !a.password->empty()) explicit_bzero(a.password->data(), a.password->size());
    }
    // An unknown user, an entry without a password and a wrong password end in the same error.
    if (!opened) return fail(windows_error(error_logon_failure));
    // Comes after the match, so a blank password that is wrong gets the logon failure above
    // instead.
    if (password.empty() && blank_passwords_refused(sim)) return fail(windows_error(error_account_restriction));
    return {};
}

}  // namespace hv::platform
