#pragma once
// The registry stand-in: registry.json under the sim root holds the HKLM and HKU trees, each
// value a registry type and its bytes. Key and value names compare without case, as on
// Windows. Every call reads the file and a change writes it back whole. A hive loaded with
// `load_hive` is a JSON file of one key tree (NTUSER.DAT) mounted under HKU\<name>; unloading
// writes it back to that file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/platform/sim.hpp"

namespace hv::platform {

inline constexpr std::uint32_t reg_sz = 1, reg_expand_sz = 2, reg_binary = 3, reg_dword = 4, reg_multi_sz = 7,
                               reg_qword = 11;

struct RegData {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const RegData&, const RegData&) = default;
};
HV_RECORD(RegData, "RegData", HV_FIELD(type), HV_FIELD(data));

struct RegKey {
    std::map<std::string, RegKey> keys;
    std::map<std::string, RegData> values;
};
HV_RECORD(RegKey, "RegKey", HV_FIELD(keys, hv::json::defaulted), HV_FIELD(values, hv::json::defaulted));

enum class RegRoot { local_machine, users };

// Operations by their Windows calls; a missing key or value fails with code 2 as there.
// Faults are looked up by op ("open", "create", "query", "set", "delete", "load", "unload"),
// the key as "HKLM\path" or "HKU\path", and the value name.
class Registry {
public:
    explicit Registry(SimRoot sim) : sim_(std::move(sim)) {}

    // RegOpenKeyExW.
    Status open_key(RegRoot root, std::string_view path) const;
    // RegQueryValueExW.
    Result<RegData> query_value(RegRoot root, std::string_view path, std::string_view name) const;
    // RegCreateKeyExW: the key and its missing ancestors.
    Status create_key(RegRoot root, std::string_view path) const;
    // RegSetValueExW on an existing key.
    Status set_value(RegRoot root, std::string_view path, std::string_view name, const RegData& data) const;
    // RegDeleteValueW on an existing key.
    Status delete_value(RegRoot root, std::string_view path, std::string_view name) const;
    // RegLoadKeyW under HKU: `file` is a Windows path ("C:\Users\kiosk\NTUSER.DAT").
    Status load_hive(std::string_view name, std::string_view file) const;
    // RegUnLoadKeyW under HKU.
    Status unload_hive(std::string_view name) const;

    // Where a Windows path lies here: <sim root>/<drive letter, lower case>/<rest>.
    std::filesystem::path local_path(std::string_view windows_path) const;
    const SimRoot& sim() const { return sim_; }

private:
    SimRoot sim_;
};

// AdjustTokenPrivileges: granted when running as administrator, else code 1300; faults by op
// "privilege" and the privilege name as key.
Status enable_privilege(const SimRoot& sim, std::string_view name);

}  // namespace hv::platform
