#pragma once
// The lockdown settings as records: which setting (Target), what it holds (Value), and the
// state file's memory of what each changed setting held before the agent first changed it
// (State, Original, Reverted). One JSON form serves the state file, the check and restore
// rows and the pipe; equality is exact, byte for byte, with no folding of letter case.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "hv/agent/config.hpp"
#include "hv/error.hpp"
#include "hv/fd.hpp"
#include "hv/json/codec.hpp"

namespace hv::agent {

enum class Hive { machine, user };
HV_NAMES(Hive, "machine", "user");

// One registry value: `path` is the key below the hive's root, backslash-separated.
struct RegistryTarget {
    Hive hive{};
    std::string path;
    std::string name;
    friend bool operator==(const RegistryTarget&, const RegistryTarget&) = default;
};
HV_VARIANT_RECORD(RegistryTarget, "Target::Registry", HV_FIELD(hive), HV_FIELD(path), HV_FIELD(name));

// One setting of the active power scheme, by its subgroup and setting aliases.
struct PowerTarget {
    std::string sub;
    std::string setting;
    friend bool operator==(const PowerTarget&, const PowerTarget&) = default;
};
HV_VARIANT_RECORD(PowerTarget, "Target::Power", HV_FIELD(sub), HV_FIELD(setting));

struct TimeZoneTarget {
    friend bool operator==(const TimeZoneTarget&, const TimeZoneTarget&) = default;
};
// The automatic-logon secret "DefaultPassword".
struct LogonPasswordTarget {
    friend bool operator==(const LogonPasswordTarget&, const LogonPasswordTarget&) = default;
};

struct Target : std::variant<RegistryTarget, PowerTarget, TimeZoneTarget, LogonPasswordTarget> {
    using variant::variant;
    friend bool operator==(const Target& a, const Target& b) {
        return static_cast<const variant&>(a) == static_cast<const variant&>(b);
    }
};
HV_TAGGED(Target, "Target", "kind", hv::json::member_alt<RegistryTarget>("registry"),
          hv::json::member_alt<PowerTarget>("power"), hv::json::unit_alt<TimeZoneTarget>("time_zone"),
          hv::json::unit_alt<LogonPasswordTarget>("logon_password"));

struct DwordValue {
    std::uint32_t value = 0;
    friend bool operator==(const DwordValue&, const DwordValue&) = default;
};
struct QwordValue {
    std::uint64_t value = 0;
    friend bool operator==(const QwordValue&, const QwordValue&) = default;
};
struct StringValue {
    std::string text;
    friend bool operator==(const StringValue&, const StringValue&) = default;
};
// Kept unexpanded.
struct ExpandStringValue {
    std::string text;
    friend bool operator==(const ExpandStringValue&, const ExpandStringValue&) = default;
};
struct MultiStringValue {
    std::vector<std::string> texts;
    friend bool operator==(const MultiStringValue&, const MultiStringValue&) = default;
};
// Any other registry value, also a dword or qword whose data is not 4 or 8 bytes long:
// the registry type number and the raw data.
struct OtherValue {
    std::uint32_t kind = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const OtherValue&, const OtherValue&) = default;
};
HV_VARIANT_RECORD(OtherValue, "Value::Other", HV_FIELD(kind), HV_FIELD(data));
// The power setting's index on mains (`ac`) and on battery (`dc`); seconds for the idle
// time-outs, 0 for never.
struct PowerValue {
    std::uint32_t ac = 0;
    std::uint32_t dc = 0;
    friend bool operator==(const PowerValue&, const PowerValue&) = default;
};
HV_VARIANT_RECORD(PowerValue, "Value::Power", HV_FIELD(ac), HV_FIELD(dc));
struct TimeZoneValue {
    std::string name;  // "Korea Standard Time"
    friend bool operator==(const TimeZoneValue&, const TimeZoneValue&) = default;
};
// The automatic-logon secret exists; its content never enters a record.
struct PresentValue {
    friend bool operator==(const PresentValue&, const PresentValue&) = default;
};

// Absent is never a variant: where a setting may hold nothing, records carry an optional Value.
struct Value : std::variant<DwordValue, QwordValue, StringValue, ExpandStringValue, MultiStringValue, OtherValue,
                            PowerValue, TimeZoneValue, PresentValue> {
    using variant::variant;
    friend bool operator==(const Value& a, const Value& b) {
        return static_cast<const variant&>(a) == static_cast<const variant&>(b);
    }
};
// An object with one member named by the variant, except present: the bare text "present".
Status hv_json_read(const hv::json::Value& v, Value& out);
void write_value_json(hv::json::Writer& w, const Value& v);
// Exactly Value: its alternatives convert to it, and must keep their own forms.
template <class T>
requires std::same_as<T, Value>
void hv_json_write(hv::json::Writer& w, const T& v) { write_value_json(w, v); }

// What a changed setting held before the agent first changed it; absent: it did not exist,
// and writing it back deletes the setting.
struct Original {
    Target target;
    std::optional<Value> value;
    friend bool operator==(const Original&, const Original&) = default;
};
HV_RECORD(Original, "Original", HV_FIELD(target), HV_FIELD(value));

// How often a pass found the setting put back although its original was recorded; at least 1.
struct Reverted {
    Target target;
    std::uint64_t count = 0;
    friend bool operator==(const Reverted&, const Reverted&) = default;
};
HV_RECORD(Reverted, "Reverted", HV_FIELD(target), HV_FIELD(count));

// settings.json: `user_sid` names the kiosk account whose hive the user-hive originals belong to.
struct State {
    std::optional<std::string> user_sid;
    std::vector<Original> originals;
    std::vector<Reverted> reverts;
    friend bool operator==(const State&, const State&) = default;
};
HV_RECORD(State, "State", HV_FIELD(user_sid), HV_FIELD(originals, hv::json::defaulted),
          HV_FIELD(reverts, hv::json::defaulted));

// The short forms people read in reports, log fields and refusals; programs read the JSON.
std::string target_display(const Target& target);
std::string value_display(const Value& value);

// ---- the state file -------------------------------------------------------------------------

inline constexpr const char* settings_file_name = "settings.json";
inline constexpr const char* settings_lock_name = "settings.lock";

// None when the file does not exist; "{} 를 읽지 못했다" / "{} 를 해석하지 못했다" otherwise.
Result<std::optional<State>> read_state_file(const std::filesystem::path& path);
// settings.json of the agent folder, else its .bak; nothing at all is an empty State. The
// error of settings.json when it exists and neither reads.
Result<State> load_settings_state(const std::filesystem::path& agent_folder);
// The whole State through the slot store's atomic writer, the old file kept as .bak.
Status save_settings_state(const std::filesystem::path& agent_folder, const State& state);

// The service, `auto-logon` and `restore` each save their own State whole, so two of them
// working at once would lose what the other recorded. Each holds this exclusive lock on
// <agent folder>/settings.lock from loading the State to its last save of that step.
class SettingsLock {
public:
    static Result<SettingsLock> acquire(const std::filesystem::path& agent_folder);

private:
    explicit SettingsLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;  // the lock goes with the descriptor
};

// Where a pass saves the State it changed.
class StateStore {
public:
    virtual ~StateStore() = default;
    virtual Status save(const State& state) = 0;
};
// settings.json in the agent folder.
class FolderStateStore final : public StateStore {
public:
    explicit FolderStateStore(std::filesystem::path agent_folder) : folder_(std::move(agent_folder)) {}
    Status save(const State& state) override { return save_settings_state(folder_, state); }

private:
    std::filesystem::path folder_;
};
// The check command's store: saves nothing.
class NoSaveStore final : public StateStore {
public:
    Status save(const State&) override { return {}; }
};

// ---- the lockdown table and the rows of the passes --------------------------------------------

struct DesiredSetting {
    Target target;
    std::optional<Value> desired;  // none: the setting must not exist
    std::string why;
    bool needs_logon_password = false;
    friend bool operator==(const DesiredSetting&, const DesiredSetting&) = default;
};

// Rows 1 to 22, DisableTaskMgr only when asked, then the automatic-logon rows when configured.
std::vector<DesiredSetting> desired_settings(bool block_task_manager, const std::optional<AutoLogon>& auto_logon);
std::vector<DesiredSetting> auto_logon_targets(const AutoLogon& auto_logon);
// The row of a place the agent sets, whatever the configuration switches on.
std::optional<DesiredSetting> managed_setting(const Target& target);
// Recorded originals no row wants any more but that the agent set: the ones to release.
std::vector<Original> releasable_originals(const std::vector<Original>& originals,
                                           const std::vector<DesiredSetting>& rows);

namespace action {
struct Kept {
    friend bool operator==(const Kept&, const Kept&) = default;
};
struct Changed {
    bool reverted = false;
    friend bool operator==(const Changed&, const Changed&) = default;
};
struct WouldChange {
    bool reverted = false;
    friend bool operator==(const WouldChange&, const WouldChange&) = default;
};
struct Skipped {
    std::string why;
    friend bool operator==(const Skipped&, const Skipped&) = default;
};
struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Released {
    friend bool operator==(const Released&, const Released&) = default;
};
struct WouldRelease {
    friend bool operator==(const WouldRelease&, const WouldRelease&) = default;
};
}  // namespace action

using ItemAction = std::variant<action::Kept, action::Changed, action::WouldChange, action::Skipped, action::Failed,
                                action::Released, action::WouldRelease>;

struct SettingItem {
    Target target;
    std::string why;
    std::optional<Value> now;
    std::optional<Value> desired;
    ItemAction action;
    friend bool operator==(const SettingItem&, const SettingItem&) = default;
};
// The row's JSON without "reverts"; a skipped row carries its reason in "why".
void hv_json_write(hv::json::Writer& w, const SettingItem& item);
// The rows of a check as a JSON array, each with "reverts" from the State added last.
std::string check_items_json(const std::vector<SettingItem>& items, const State& state);

struct Restored {
    Target target;
    std::optional<Value> to;
    std::optional<std::string> error;
    friend bool operator==(const Restored&, const Restored&) = default;
};
HV_RECORD(Restored, "Restored", HV_FIELD(target), HV_FIELD(to), HV_FIELD(error, hv::json::omit_none));

// ---- the passes ---------------------------------------------------------------------------------

class Machine;

// Brings every row to its desired value, saving each original before its first change.
// `apply` false: a preview that writes, records, counts and saves nothing.
std::vector<SettingItem> apply_settings(Machine& machine, const std::vector<DesiredSetting>& rows, State& state,
                                        std::string_view kiosk_sid, bool apply, StateStore& store);
// apply_settings, then the release of the originals no row wants any more.
std::vector<SettingItem> sync_settings(Machine& machine, const std::vector<DesiredSetting>& rows, State& state,
                                       std::string_view kiosk_sid, bool apply, StateStore& store);
// Writes every recorded original back; the caller saves.
std::vector<Restored> restore_settings(Machine& machine, State& state, bool apply);

// Records that no secret existed before (saved first), then stores the password (UTF-16
// units ending in one NUL unit).
Status record_logon_password_original(Machine& machine, State& state, std::span<const char16_t> password,
                                      StateStore& store);
// The password bytes of the logon pipe as UTF-16 units in `units`, one NUL unit appended:
// false for an odd count or a NUL unit inside, `units` then overwritten with zeros.
bool password_units_from_bytes(std::span<const std::uint8_t> bytes, std::vector<char16_t>& units);
std::optional<std::vector<char16_t>> logon_password_text(std::span<const std::uint8_t> bytes);

}  // namespace hv::agent
