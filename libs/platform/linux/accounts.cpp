#include "hv/platform/accounts.hpp"

#include <string>

#include "hv/atomic_file.hpp"

namespace hv::platform {

Result<std::vector<Account>> load_accounts(const SimRoot& sim) {
    const auto path = sim.root / accounts_file_name;
    auto text = HV_TRY(with_context(read_file_if_present(path), path.string() + " 을 읽지 못했다"));
    if (!text) return std::vector<Account>{};
    return with_context(json::decode<std::vector<Account>>(*text), path.string() + " 을 해석하지 못했다");
}

Result<std::string> account_sid_of_uid(const SimRoot& sim, uid_t uid) {
    for (const Account& a : HV_TRY(load_accounts(sim)))
        if (a.uid == uid) return a.sid;
    if (uid == 0) return std::string("S-1-5-18");
    return "S-1-22-1-" + std::to_string(uid);
}

}  // namespace hv::platform
