/*
 * Keeps secrets as files under the sim root, holding UTF-16 units as little-endian byte pairs. An
 * LsaPolicy comes from open, which demands administrator rights; store, retrieve and remove do not
 * check them again. These operations first ask sim_fault, which can make them fail with a given
 * code.
 */
#include "hv/platform/lsa.hpp"

#include <string>

#include "hv/atomic_file.hpp"
#include "hv/wipe.hpp"

namespace hv::platform {
namespace {

constexpr std::string_view secret_name = "DefaultPassword";

Status fault(const SimRoot& sim, std::string_view op) {
    if (auto code = sim_fault(sim, op)) return fail(windows_error(*code));
    return {};
}

}  // namespace

Result<LsaPolicy> LsaPolicy::open(const SimRoot& sim) {
    HV_TRY_VOID(fault(sim, "lsa_open"));
    if (!running_as_administrator()) return fail(windows_error(error_access_denied));
    return LsaPolicy(sim);
}

std::filesystem::path LsaPolicy::file(std::string_view name) const {
    // The stand-in keeps only the secret the agent uses.
    return name == secret_name ? sim_.root / "lsa.secret" : sim_.root / "lsa.other.secret";
}

Status LsaPolicy::store(std::string_view name, std::span<const char16_t> units) const {
    HV_TRY_VOID(fault(sim_, "lsa_store"));
    std::string bytes;
    bytes.reserve(units.size() * 2);
    // Low byte first: 0xAC00 is written as 00 AC, and retrieve joins the pair in the same order.
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xff));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    std::error_code ec;
    std::filesystem::create_directories(sim_.root, ec);
    auto r = write_file_atomic(file(name), bytes, {.mode = 0600});
    // Wiped before the result is looked at, so a failed write does not leave the secret in this
    // buffer.
    hv::wipe(bytes);
    if (!r) return fail(r.error().cause);
    return {};
}

Result<std::vector<char16_t>> LsaPolicy::retrieve(std::string_view name) const {
    HV_TRY_VOID(fault(sim_, "lsa_retrieve"));
    auto text = read_file_if_present(file(name), hv::state_file_limit);
    if (!text) return fail(std::move(text).error());
    if (!*text) return fail(windows_error(error_file_not_found));
    std::string& bytes = **text;
    std::vector<char16_t> units(bytes.size() / 2);
    // The casts to unsigned char keep bytes from 0x80 up from sign-extending into the other half
    // of the unit.
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    hv::wipe(bytes);
    return units;
}

Status LsaPolicy::remove(std::string_view name) const {
    HV_TRY_VOID(fault(sim_, "lsa_delete"));
    std::error_code ec;
    // A false result means either a failure or a file that was not there; only ec tells them
    // apart.
    if (!std::filesystem::remove(file(name), ec)) {
        if (ec) return fail(os_error(ec));
        return fail(windows_error(error_file_not_found));
    }
    return {};
}

}  // namespace hv::platform
