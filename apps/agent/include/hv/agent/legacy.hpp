#pragma once
// lockdown-backup.json: what an earlier lockdown found before it changed the PC, taken over
// once as the agent's own recorded originals so that `restore` undoes that lockdown too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/agent/settings.hpp"
#include "hv/error.hpp"
#include "hv/json/value.hpp"

namespace hv::agent {

inline constexpr const char* legacy_backup_name = "lockdown-backup.json";
inline constexpr const char* legacy_imported_name = "lockdown-backup.imported.json";

// One registry entry. `value` is the entry's kind and value converted already; none when they
// do not fit (or were not given). Meaningless when the value did not exist.
struct LegacyRegistry {
    std::string hive;  // "Machine" or "User"; anything else ends the import
    std::string path;
    std::string name;
    bool existed = false;
    std::optional<Value> value;
};

struct LegacyPower {
    std::string sub;
    std::string setting;
    std::int64_t ac = 0;
    std::int64_t dc = 0;
};

struct Backup {
    std::optional<std::string> user_sid;
    std::vector<LegacyRegistry> registry;
    std::vector<LegacyPower> power;
};

// The bytes after the byte-order marks: one object, white space around it. A null element of
// an entry list is passed over; any other element that is not an entry fails the whole list.
Result<Backup> read_backup(std::string_view text);

// An entry's "kind" and "value" as a settings value, or none when they do not fit.
std::optional<Value> legacy_value(std::optional<std::string_view> kind, const json::Value* value);

struct LegacyImport {
    std::uint64_t imported = 0;
    bool same_account = false;  // the backup's userSid is the kiosk account's SID
};

// Adds the backup's originals at the agent's own places to the state in memory.
Result<LegacyImport> import_legacy_backup(State& state, std::string_view bytes, std::string_view kiosk_sid);

// The whole step over <agent folder>/lockdown-backup.json: every failure is logged and leaves
// the file for the next time; a complete import of the kiosk account's backup moves it away.
void import_legacy_lockdown(const std::filesystem::path& agent_folder, State& state, std::string_view kiosk_sid);

}  // namespace hv::agent
