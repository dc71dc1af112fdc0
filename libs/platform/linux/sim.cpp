/*
 * Provides what the simulated Windows calls share: where the sim's files live, errors that carry a
 * Windows code, name comparison and injected faults. A simulated call passes its name and
 * arguments to sim_fault and turns a returned code into an error with windows_error. Callers
 * further up get the number back through windows_code, without parsing the message.
 */
#include "hv/platform/sim.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/json/codec.hpp"
#include "sim_file.hpp"

namespace hv::platform {
namespace {

// One entry of faults.json. An absent key or value matches whatever the call passes, while a
// present one must match it.
struct SimFault {
    std::string op;
    std::optional<std::string> key;
    std::optional<std::string> value;
    std::uint32_t code = 0;
};
HV_RECORD(SimFault, "SimFault", HV_FIELD(op), HV_FIELD(key), HV_FIELD(value), HV_FIELD(code));

const char* description(std::uint32_t code) {
    switch (code) {
        case 2: return "The system cannot find the file specified.";
        case 3: return "The system cannot find the path specified.";
        case 5: return "Access is denied.";
        case 32: return "The process cannot access the file because it is being used by another process.";
        case 87: return "The parameter is incorrect.";
        case 231: return "All pipe instances are busy.";
        case 1008: return "An attempt was made to reference a token that does not exist.";
        case 1300: return "Not all privileges or groups referenced are assigned to the caller.";
        case 1314: return "A required privilege is not held by the client.";
        case 1326: return "The user name or password is incorrect.";
        case 1327:
            return "Account restrictions are preventing this user from signing in. For example: blank passwords "
                   "aren't allowed, sign-in times are limited, or a policy restriction has been enforced.";
        case 1332: return "No mapping between account names and security IDs was done.";
        case 1337: return "The security ID structure is invalid.";
        default: return nullptr;
    }
}

}  // namespace

// Code 5 gives "Access is denied. (os error 5)"; a code without a description, such as 6, gives
// "Windows error 6 (os error 6)".
std::string windows_error_text(std::uint32_t code) {
    if (const char* d = description(code)) return fmt::format("{} (os error {})", d, code);
    return fmt::format("Windows error {} (os error {})", code, code);
}

// The code is attached as a kind as well as written into the text; windows_code depends on the
// kind alone.
Error windows_error(std::uint32_t code) { return Error(windows_error_text(code)).kind(WindowsCode{code}); }

std::optional<std::uint32_t> windows_code(const Error& e) {
    if (const auto* k = e.find_kind<WindowsCode>()) return k->code;
    return std::nullopt;
}

SimRoot SimRoot::from_env() {
    const char* root = std::getenv("HV_SIM_ROOT");
    // An empty variable counts as unset, here and for the system directory.
    SimRoot sim = at(root && *root ? root : "/var/lib/halvora/sim");
    // Must follow at(), which sets system_dir to its default below the root.
    if (const char* dir = std::getenv("HV_SYSTEM_DIR"); dir && *dir) sim.system_dir = dir;
    return sim;
}

SimRoot SimRoot::at(std::filesystem::path root) {
    SimRoot sim{std::move(root), {}};
    // Built from sim.root because the parameter has already been moved from.
    sim.system_dir = sim.root / "system32";
    return sim;
}

// Folds only ASCII a to z, so "Active" equals "ACTIVE", while other bytes, including those of
// UTF-8 letters, must be identical.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Gives the code of the first entry that fits, so a specific entry has to stand before a general
// one for the same op. With op WTSQuerySessionInformation, key "2" and no value, both the user and
// the domain query of session 2 fail, but those of session 3 go on.
std::optional<std::uint32_t> sim_fault(const SimRoot& sim, std::string_view op, std::string_view key,
                                       std::string_view value) {
    auto text = detail::read_sim_file(sim.root / "faults.json", hv::state_file_limit);
    // A fault file that is absent or cannot be read means no faults; only one that fails to decode
    // throws.
    if (!text || !*text) return std::nullopt;
    auto faults = json::decode<std::vector<SimFault>>(**text);
    // A broken fault list is a broken test.
    if (!faults) throw std::runtime_error("faults.json: " + faults.error().text());
    for (const auto& f : *faults) {
        if (f.op != op) continue;
        if (f.key && !same_name(*f.key, key)) continue;
        if (f.value && !same_name(*f.value, value)) continue;
        return f.code;
    }
    return std::nullopt;
}

bool running_as_administrator() { return ::geteuid() == 0; }

}  // namespace hv::platform
