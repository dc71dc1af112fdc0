/*
 * Carries setting values to and from JSON and puts values and targets into words for a reader. The
 * table value_names ties a JSON name to a Value alternative by position: reading turns a name into
 * an index and fills that alternative, and writing goes from the index back to the name.
 * PresentValue is a bare string in JSON, while the other alternatives are objects with a single
 * key. The display texts go one way and are not read back here.
 */
#include "hv/agent/settings.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "hv/overloaded.hpp"
#include "hv/text.hpp"

namespace hv::agent {
namespace {

namespace json = hv::json;

// The variants' names in the order of Value's alternatives.
constexpr std::array<std::string_view, 9> value_names = {"dword", "qword", "string",    "expand_string", "multi_string",
                                                         "other", "power", "time_zone", "present"};
// The assertions below catch an alternative added without a name, and a moved PresentValue. The
// order of the other names is not checked by the compiler, so value_names and read_alternative
// must be changed together with Value.
constexpr std::size_t present_index = 8;
static_assert(value_names.size() == std::variant_size_v<Value::variant>);
static_assert(std::is_same_v<std::variant_alternative_t<present_index, Value::variant>, PresentValue>);

// What a variant's content is in the reader's words, for a bare name that lacks it.
std::string_view content_kind(std::size_t index) {
    // Positions 5 and 6, other and power, hold several members; the rest that reach this hold a
    // single value.
    return index == 5 || index == 6 ? "struct variant" : "newtype variant";
}

// Exact match, case included; an unknown name gives nullopt and the caller words the error.
std::optional<std::size_t> value_index(std::string_view name) {
    for (std::size_t i = 0; i < value_names.size(); ++i)
        if (value_names[i] == name) return i;
    return std::nullopt;
}

Error unknown_value_name(std::string_view name) { return json::unknown_variant(name, value_names); }

// The content beside a variant name, as that variant.
Status read_alternative(std::size_t index, const json::Value& content, Value& out) {
    // The case numbers are positions in value_names. Each case reads into a local first and
    // assigns out afterwards, so a failed read leaves out as it was.
    switch (index) {
        case 0: {
            DwordValue x;
            HV_TRY_VOID(json::read(content, x.value));
            out = x;
            return {};
        }
        case 1: {
            QwordValue x;
            HV_TRY_VOID(json::read(content, x.value));
            out = x;
            return {};
        }
        case 2: {
            StringValue x;
            HV_TRY_VOID(json::read(content, x.text));
            out = std::move(x);
            return {};
        }
        case 3: {
            ExpandStringValue x;
            HV_TRY_VOID(json::read(content, x.text));
            out = std::move(x);
            return {};
        }
        case 4: {
            MultiStringValue x;
            HV_TRY_VOID(json::read(content, x.texts));
            out = std::move(x);
            return {};
        }
        case 5: {
            OtherValue x;
            // The struct itself is read, not one member of it, because this content is made of
            // several members; power below is the same.
            HV_TRY_VOID(json::read(content, x));
            out = std::move(x);
            return {};
        }
        case 6: {
            PowerValue x;
            HV_TRY_VOID(json::read(content, x));
            out = x;
            return {};
        }
        case 7: {
            TimeZoneValue x;
            HV_TRY_VOID(json::read(content, x.name));
            out = std::move(x);
            return {};
        }
        default:
            // present given as a member: only a null stands beside its name.
            if (!content.is_null()) return fail(json::invalid_type(content, "unit variant"));
            out = PresentValue{};
            return {};
    }
}

}  // namespace

// Takes two shapes, the bare string present or an object with one key. For {"dword":5} the single
// key gives index 0, and read_alternative then sets a DwordValue of 5. A present key with null
// beside it is accepted as well.
Status hv_json_read(const json::Value& v, Value& out) {
    if (v.is_string()) {
        auto index = value_index(v.as_string());
        if (!index) {
            json::detail::failed_here(v);
            return fail(unknown_value_name(v.as_string()));
        }
        // A known name without its content is a different error from an unknown name: the bare
        // string dword is reported as a unit variant where a newtype variant was expected.
        if (*index != present_index) {
            json::detail::failed_here(v);
            return fail(fmt::format("invalid type: unit variant, expected {}", content_kind(*index)));
        }
        out = PresentValue{};
        return {};
    }
    if (!v.is_object()) return fail(json::invalid_type(v, "enum Value"));
    // Rejects an empty object as well as one with several keys, which is what makes taking the
    // first item below valid.
    if (v.items().size() != 1) return fail(json::invalid_value(v, "map with a single key"));
    // This one item serves twice: its key names the alternative and its value is the content.
    const json::Value& only = v.items()[0];
    auto index = value_index(only.key());
    if (!index) {
        json::detail::failed_here(v);
        return fail(unknown_value_name(only.key()));
    }
    return read_alternative(*index, only, out);
}

// Writes the shapes that hv_json_read accepts, so a value survives the round trip: DwordValue 1
// becomes {"dword":1}.
void write_value_json(json::Writer& w, const Value& v) {
    // Must be settled before the object is opened, since present is written without braces. The
    // empty PresentValue arm below is there because std::visit needs an arm for each alternative.
    if (std::holds_alternative<PresentValue>(v)) {
        w.string("present");
        return;
    }
    w.begin_object();
    w.key(value_names[v.index()]);
    std::visit(hv::Overloaded{
                   [&](const DwordValue& x) { w.uint(x.value); },
                   [&](const QwordValue& x) { w.uint(x.value); },
                   [&](const StringValue& x) { w.string(x.text); },
                   [&](const ExpandStringValue& x) { w.string(x.text); },
                   [&](const MultiStringValue& x) { json::write(w, x.texts); },
                   [&](const OtherValue& x) { json::write(w, x); },
                   [&](const PowerValue& x) { json::write(w, x); },
                   [&](const TimeZoneValue& x) { w.string(x.name); },
                   [&](const PresentValue&) {},
               },
               static_cast<const Value::variant&>(v));
    w.end_object();
}

// Meant for logs and messages, not as a key: the account in a user-hive path is replaced by a
// fixed label. For the logon password it gives the name of the secret, not its content.
std::string target_display(const Target& target) {
    return std::visit(hv::Overloaded{
                          [](const RegistryTarget& t) {
                              // Every kiosk account shows the same: the SID is not the reader's concern.
                              const char* root = t.hive == Hive::machine ? "HKLM" : "HKU\\<키오스크 계정>";
                              return fmt::format("{}\\{}\\{}", root, t.path, t.name);
                          },
                          [](const PowerTarget& t) { return fmt::format("전원 {} {}", t.sub, t.setting); },
                          [](const TimeZoneTarget&) { return std::string("시간대"); },
                          [](const LogonPasswordTarget&) { return std::string("LSA 비밀 DefaultPassword"); },
                      },
                      static_cast<const Target::variant&>(target));
}

// Different values can look alike: DwordValue 1 and StringValue 1 both show as 1, so compare the
// values themselves and not this text. Raw data of an OtherValue is shown as its kind and length,
// so five bytes of kind 3 give (종류 3, 5바이트).
std::string value_display(const Value& value) {
    return std::visit(hv::Overloaded{
                          [](const DwordValue& x) { return fmt::format("{}", x.value); },
                          [](const QwordValue& x) { return fmt::format("{}", x.value); },
                          [](const StringValue& x) { return x.text; },
                          [](const ExpandStringValue& x) { return x.text; },
                          [](const MultiStringValue& x) {
                              std::string out = "[";
                              for (std::size_t i = 0; i < x.texts.size(); ++i) {
                                  // The separator goes before each text but the first, and an
                                  // empty list shows as [].
                                  if (i) out += ", ";
                                  out += hv::quoted_form(x.texts[i], std::numeric_limits<std::size_t>::max());
                              }
                              return out + "]";
                          },
                          [](const OtherValue& x) { return fmt::format("(종류 {}, {}바이트)", x.kind, x.data.size()); },
                          [](const PowerValue& x) { return fmt::format("전원 연결 {}초, 배터리 {}초", x.ac, x.dc); },
                          [](const TimeZoneValue& x) { return x.name; },
                          [](const PresentValue&) { return std::string("(있음)"); },
                      },
                      static_cast<const Value::variant&>(value));
}

}  // namespace hv::agent
