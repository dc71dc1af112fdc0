#pragma once
// The lockdown settings as records: which setting (Target), what it holds (Value), and the
// state file's memory of what each changed setting held before the agent first changed it
// (State, Original, Reverted). One JSON form serves the state file, the check and restore
// rows and the pipe; equality is exact, byte for byte, with no folding of letter case.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

}  // namespace hv::agent
