#pragma once
// The machine as the settings passes reach it: one handle, `Machine`, that reads, writes and
// removes a setting named by its Target, and the kiosk account, `KioskUser`, that implements
// it over the platform's registry, local security authority, power schemes and system
// programs. Also the portable pieces beneath: the registry type mapping, UTF-16 texts, the
// power aliases and the system-program runner.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hv/agent/settings.hpp"
#include "hv/error.hpp"
#include "hv/platform/registry.hpp"
#include "hv/platform/sim.hpp"

namespace hv::agent {

class Machine {
public:
    virtual ~Machine() = default;
    // The setting's current value; none when it does not exist.
    virtual Result<std::optional<Value>> read(const Target& target) = 0;
    virtual Status write(const Target& target, const Value& value) = 0;
    // Removing what does not exist succeeds.
    virtual Status remove(const Target& target) = 0;
    // Whether HKU\<sid> exists now: the account is logged on or its hive is loaded.
    virtual Result<bool> user_hive_present() = 0;
    // The password as UTF-16 units ending in one NUL unit; stored without that NUL.
    virtual Status store_logon_password(std::span<const char16_t> password) = 0;
};

// What the handle reaches and how it waits; tests give their own.
struct MachineSeams {
    platform::SimRoot sim = platform::SimRoot::from_env();
    std::function<std::optional<std::string>(const char* name)> env = default_env;
    std::function<void(std::chrono::milliseconds)> sleep = default_sleep;
    std::chrono::milliseconds program_limit = std::chrono::minutes(1);

    static std::optional<std::string> default_env(const char* name);
    static void default_sleep(std::chrono::milliseconds d);
};

// The kiosk account's SID ("S-1-..."; empty when none is known) and the guard of its registry
// hive: a hive this value loaded is unloaded when the value goes, on every path, so a command
// that loaded it leaves it as it found it. Move-only: one owner unloads once.
class KioskUser final : public Machine {
public:
    using Unload = std::function<void(std::string_view sid)>;

    explicit KioskUser(std::string sid, MachineSeams seams = {}) : sid_(std::move(sid)), seams_(std::move(seams)) {}
    ~KioskUser() override { release_hive(); }
    KioskUser(KioskUser&& other) noexcept;
    KioskUser& operator=(KioskUser&& other) noexcept;
    KioskUser(const KioskUser&) = delete;
    KioskUser& operator=(const KioskUser&) = delete;

    const std::string& sid() const { return sid_; }
    // True only when this value itself loaded the hive (not when the account was logged on).
    bool hive_loaded() const { return static_cast<bool>(unload_); }
    // Called by the one that loaded the hive, with how to unload it again.
    void hive_loaded_here(Unload unload) { unload_ = std::move(unload); }
    // Unloads now when this value loaded the hive; afterwards nothing is loaded.
    void release_hive();

    // Makes HKU\<sid> reachable, loading the hive from the account's profile when it is not
    // there; then this value unloads it when it goes (three tries, a second apart).
    Status load_user_hive();

    Result<std::optional<Value>> read(const Target& target) override;
    Status write(const Target& target, const Value& value) override;
    Status remove(const Target& target) override;
    Result<bool> user_hive_present() override;
    Status store_logon_password(std::span<const char16_t> password) override;

private:
    // The registry root and key path of a target's hive; a SID that is not one is refused
    // before it reaches a key path.
    Result<std::pair<platform::RegRoot, std::string>> registry_place(const RegistryTarget& t) const;
    Status checked_sid() const;

    std::string sid_;
    MachineSeams seams_;
    Unload unload_;
};

// "S-1-" followed by digits and hyphens only.
bool sid_is_valid(std::string_view sid);

// The registry type mapping: a registry type and its bytes as a Value, and back; none for the
// values that are no registry values (power, time zone, present).
Value value_from_registry(std::uint32_t type, std::span<const std::uint8_t> data);
std::optional<platform::RegData> registry_from_value(const Value& value);

// UTF-16 to text, an unpaired surrogate becoming U+FFFD; and text to UTF-16.
std::string wide_to_string(std::u16string_view units);
std::u16string string_to_wide(std::string_view text);
// Bytes as text, invalid UTF-8 sequences becoming U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The GUID of one of the five power aliases.
Result<std::string_view> power_setting_guid(std::string_view alias);

// Runs <system folder>/<program> with the arguments (never through a shell) and gives its
// standard output; a non-zero exit or a run past `limit` is an error.
Result<std::string> run_system_program(const std::filesystem::path& system_dir, std::string_view program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit = std::chrono::minutes(1));

// Asks the time service to start and to set the clock right; only logs.
void resync_time(const MachineSeams& seams);

}  // namespace hv::agent
