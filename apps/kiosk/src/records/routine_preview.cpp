/*
 * Turns routine previews and their parts into JSON and back. Whole records go through as_value,
 * which encodes a record and parses the text again to get a value that owns its memory. Mode and
 * Fan also travel as bare names, and both directions rest on the JSON layer's names for the enum.
 */
#include "hv/kiosk/records/routine_preview.hpp"

namespace hv::kiosk {

namespace json = hv::json;

namespace {

// What the writers hand on is always JSON: fixed names, texts and numbers.
template <class T>
json::OwnedValue as_value(const T& record) {
    return *json::OwnedValue::parse(json::encode(record));
}

// The null pointer is never read; its type alone picks the hv_json_names overload for T. The
// enumerator's number is the index into the names, so their order must match the enum's.
template <class T>
std::string_view name_of(T value) {
    constexpr auto info = hv_json_names(static_cast<const T*>(nullptr));
    return info.names[static_cast<std::size_t>(value)];
}

// Wraps the bare text as a JSON string, so a name is accepted or refused by the same decoder as
// one met inside a record.
template <class T>
Result<T> read_name(std::string_view text) {
    return json::decode_value<T>(json::Value::string(text), json::Reading::value);
}

}  // namespace

json::OwnedValue write_routine(const Routine& routine) { return as_value(routine); }
json::OwnedValue write_touched(const Touched& touched) { return as_value(touched); }
json::OwnedValue write_change(const Change& change) { return as_value(change); }

std::string write_routines_json(const std::vector<Routine>& routines) { return json::encode(routines); }

std::string_view write_mode(Mode mode) { return name_of(mode); }
std::string_view write_fan(Fan fan) { return name_of(fan); }
Result<Mode> read_mode(std::string_view text) { return read_name<Mode>(text); }
Result<Fan> read_fan(std::string_view text) { return read_name<Fan>(text); }
Result<Mode> read_mode(const json::Value& v) { return json::decode_value<Mode>(v, json::Reading::value); }
Result<Fan> read_fan(const json::Value& v) { return json::decode_value<Fan>(v, json::Reading::value); }

Result<Routine> read_routine(const json::Value& v) { return json::decode_value<Routine>(v, json::Reading::value); }
Result<Touched> read_touched(const json::Value& v) { return json::decode_value<Touched>(v, json::Reading::value); }
Result<Change> read_change(const json::Value& v) { return json::decode_value<Change>(v, json::Reading::value); }

}  // namespace hv::kiosk
