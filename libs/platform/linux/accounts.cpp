/*
 * Maps between Unix uids, SIDs and account names, with the accounts file under the sim root taking
 * precedence over the system's user database. A lookup loads the account list first, and only when
 * no entry matches does it fall back to a fixed SID form or to the passwd lookups. A missing file
 * counts as an empty list, so the fallbacks then decide, while an unreadable one fails the lookup.
 */
#include "hv/platform/accounts.hpp"

#include <pwd.h>

#include <charconv>
#include <string>

#include "hv/atomic_file.hpp"
#include "sim_file.hpp"

namespace hv::platform {
namespace {

constexpr std::string_view unix_user_prefix = "S-1-22-1-";

std::optional<std::string> unix_user_name(uid_t uid) {
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
    return std::string(found->pw_name);
}

std::optional<uid_t> unix_user_uid(const std::string& name) {
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
    return found->pw_uid;
}

}  // namespace

Result<std::vector<Account>> load_accounts(const SimRoot& sim) {
    const auto path = sim.root / accounts_file_name;
    auto text =
        HV_TRY(with_context(detail::read_sim_text(path, hv::state_file_limit), path.string() + " 을 읽지 못했다"));
    if (!text.text) return std::vector<Account>{};
    static detail::Decoded<std::vector<Account>> decoded;
    return decoded.get(text, [&](const std::string& t) {
        return with_context(json::decode<std::vector<Account>>(t), path.string() + " 을 해석하지 못했다");
    });
}

Result<std::string> account_sid_of_uid(const SimRoot& sim, uid_t uid) {
    for (const Account& a : HV_TRY(load_accounts(sim)))
        if (a.uid == uid) return a.sid;
    // An entry for uid 0 would have won above. Otherwise uid 0 gets this fixed SID and uid 1000
    // gets S-1-22-1-1000, forms that account_of_sid can turn back into a uid.
    if (uid == 0) return std::string("S-1-5-18");
    return std::string(unix_user_prefix) + std::to_string(uid);
}

Result<std::optional<Account>> account_of_sid(const SimRoot& sim, std::string_view sid) {
    for (const Account& a : HV_TRY(load_accounts(sim)))
        if (same_name(a.sid, sid)) return a;
    std::optional<uid_t> uid;
    if (same_name(sid, "S-1-5-18")) {
        uid = 0;
    } else if (sid.size() > unix_user_prefix.size() &&
               same_name(sid.substr(0, unix_user_prefix.size()), unix_user_prefix)) {
        const std::string_view digits = sid.substr(unix_user_prefix.size());
        uid_t n = 0;
        // The whole rest must be a number that fits uid_t: S-1-22-1-1000 gives 1000, while
        // S-1-22-1-10x or an overflowing number leaves uid empty and the SID unknown.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc{} && end == digits.data() + digits.size()) uid = n;
    }
    if (!uid) return std::optional<Account>();
    Account a;
    a.sid = std::string(sid);
    a.uid = *uid;
    // A uid with no passwd entry still gives an account, named by its number.
    a.user = unix_user_name(*uid).value_or(std::to_string(*uid));
    return std::optional<Account>(std::move(a));
}

Result<std::string> account_sid_of_name(const SimRoot& sim, std::string_view name) {
    const auto slash = name.find('\\');
    const std::string_view domain = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    const std::string_view user = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // Without a backslash the first entry with that user name wins, whatever its domain.
    for (const Account& a : HV_TRY(load_accounts(sim)))
        if (same_name(a.user, user) && (slash == std::string_view::npos || same_name(a.domain, domain))) return a.sid;
    // Going through account_sid_of_uid lets an entry with the same uid but another name decide the
    // SID.
    if (!user.empty())
        if (auto uid = unix_user_uid(std::string(user))) return account_sid_of_uid(sim, *uid);
    return fail(windows_error(error_none_mapped));
}

}  // namespace hv::platform
