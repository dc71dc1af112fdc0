#pragma once
// The Windows machine services that Linux lacks (registry, local security authority, power
// schemes, system programs) kept as small files under one folder, the sim root, which tests
// seed and read. Their failures carry Windows error codes with fixed descriptions, so callers
// decide by the code as they would on Windows.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hv/error.hpp"

namespace hv::platform {

inline constexpr std::uint32_t error_file_not_found = 2;
inline constexpr std::uint32_t error_access_denied = 5;
inline constexpr std::uint32_t error_no_token = 1008;
inline constexpr std::uint32_t error_not_all_assigned = 1300;
inline constexpr std::uint32_t error_none_mapped = 1332;

// The kind an error of these services carries.
struct WindowsCode {
    std::uint32_t code = 0;
    friend bool operator==(const WindowsCode&, const WindowsCode&) = default;
};

// "<description> (os error N)", the form a Windows error takes inside a text.
std::string windows_error_text(std::uint32_t code);
Error windows_error(std::uint32_t code);
// The code of the outermost Windows error in the chain, if any.
std::optional<std::uint32_t> windows_code(const Error& e);

struct SimRoot {
    std::filesystem::path root;
    std::filesystem::path system_dir;  // where the system programs lie

    // HV_SIM_ROOT (default /var/lib/halvora/sim); HV_SYSTEM_DIR (default <root>/system32).
    static SimRoot from_env();
    static SimRoot at(std::filesystem::path root);
};

// faults.json: a list of {"op", "key", "value", "code"}; "key" and "value", compared without
// case, match anything when left out. The code of the first entry that matches, if any.
std::optional<std::uint32_t> sim_fault(const SimRoot& sim, std::string_view op, std::string_view key = {},
                                       std::string_view value = {});

// Windows names compare without case (ASCII letters folded).
bool same_name(std::string_view a, std::string_view b);

// Administrators' rights stand for root here.
bool running_as_administrator();

}  // namespace hv::platform
