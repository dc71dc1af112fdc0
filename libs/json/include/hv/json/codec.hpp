#pragma once
// Typed reading and writing. Each record, tagged enumeration and name enumeration declares
// its members once (HV_RECORD, HV_TAGGED, HV_NAMES beside the type, in its namespace);
// its reader and writer both come from that declaration.
//
//   struct HostInfo { std::string hostname; std::string os; };
//   HV_RECORD(HostInfo, "HostInfo", HV_FIELD(hostname), HV_FIELD(os));
//
//   struct DeviceUp : std::variant<DeviceHello, Proof, hv::json::Unknown> { using variant::variant; };
//   HV_TAGGED(DeviceUp, "DeviceUp", "kind",
//             hv::json::inline_alt<DeviceHello>("hello"), hv::json::member_alt<Proof>("proof"),
//             hv::json::unknown_alt());
//
//   enum class RejectReason { bad_signature, unknown };
//   HV_NAMES(RejectReason, "bad_signature", "unknown");   // "unknown" is the catch-all
//
//   struct Change : std::variant<change::Switch, change::Hsv> { using variant::variant; };
//   HV_EXTERNAL(Change, "Change", hv::json::newtype_variant<change::Switch>("switch"),
//               hv::json::tuple_variant<change::Hsv>("hsv"));   // {"switch":true}, {"hsv":[1,2,3]}
//
// Three ways of reading share these declarations: the link readers' (decode, decode_value,
// decode_located); a text read in text order, every failure with its position (decode_strict);
// and an already parsed value, no position (decode_value with Reading::value).
//
// A type with its own rule (a validated text, a byte string) provides
// `Status hv_json_read(const hv::json::Value&, T&)` and `void hv_json_write(hv::json::Writer&, const T&)`
// in its namespace.
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/value.hpp"
#include "hv/json/writer.hpp"

namespace hv::json {

// How a reading names what it met and what it does with an array longer than its record.
enum class Reading : std::uint8_t {
    fleet,  // the link readers: null is a "unit value", too long is "N elements in sequence"
    text,   // from a text in text order: null is "null", an element past the last field is
            // "trailing characters" at that element, one too few counts the elements met
    value,  // from an already parsed value: null is "null", too long is "fewer elements in array"
};

// Makes the blank value a reader fills in. A checked type whose values exist only after its
// check keeps its default constructor private and befriends Access, so only readers make
// blanks, and a blank never outlives a successful read.
struct Access {
    template <class T>
    static T make() {
        return T{};
    }
};

// ---- failure texts -------------------------------------------------------------------------

Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error invalid_length(std::size_t n, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view name, std::span<const std::string_view> allowed);
// "invalid type: {found}, expected {expected}" for what is no value of its own ("unit variant").
Error invalid_type_text(std::string_view found, std::string_view expected);
std::string elements_text(std::size_t n);  // "1 element" / "N elements"
// "command_done" -> "CommandDone".
std::string upper_camel(std::string_view wire);

// ---- declarations ---------------------------------------------------------------------------

enum FieldFlags : unsigned {
    required = 0,
    defaulted = 1u,     // absent (also at the end of the array form) keeps the declared default
    omit_none = 2u,     // an absent optional is left out when written, not written as null
    omit_default = 4u,  // left out when written while it holds its declared default
    keep_null = 8u,     // an optional that holds a JSON null as a value: only an absent member is none
};

template <class C, class M>
struct FieldInfo {
    std::string_view name;
    M C::*ptr;
    unsigned flags;
};

template <class C, class M>
constexpr FieldInfo<C, M> field(std::string_view name, M C::*ptr, unsigned flags = required) {
    return {name, ptr, flags};
}

template <class... F>
struct RecordInfo {
    std::string_view name;  // type-level name: "HostInfo", or "DeviceUp::Proof" for a variant
    bool variant;           // a member variant of a tagged enumeration
    std::tuple<F...> fields;
};

template <class... F>
constexpr RecordInfo<F...> record_info(std::string_view name, bool variant, F... fields) {
    return {name, variant, std::tuple<F...>{fields...}};
}

enum class AltKind { inline_record, member, unit, unknown };

struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

template <class V>
struct Alt {
    using type = V;
    std::string_view wire;
    AltKind kind;
};
template <class V>
constexpr Alt<V> inline_alt(std::string_view wire) {
    return {wire, AltKind::inline_record};
}
template <class V>
constexpr Alt<V> member_alt(std::string_view wire) {
    return {wire, AltKind::member};
}
template <class V>
constexpr Alt<V> unit_alt(std::string_view wire) {
    return {wire, AltKind::unit};
}
constexpr Alt<Unknown> unknown_alt() { return {"unknown", AltKind::unknown}; }

template <class... A>
struct TaggedInfo {
    std::string_view name;  // "DeviceUp"
    std::string_view tag;   // "kind"
    std::tuple<A...> alts;
};
template <class... A>
constexpr TaggedInfo<A...> tagged_info(std::string_view name, std::string_view tag, A... alts) {
    return {name, tag, std::tuple<A...>{alts...}};
}

template <std::size_t N>
struct NamesInfo {
    std::array<std::string_view, N> names;  // in the order of the enumerators
    std::string_view other = "unknown";     // the catch-all, when it is among the names
};
template <class... S>
constexpr NamesInfo<sizeof...(S)> names_info(S... names) {
    return {{std::string_view(names)...}};
}
template <class... S>
constexpr NamesInfo<sizeof...(S)> names_info_other(std::string_view other, S... names) {
    return {{std::string_view(names)...}, other};
}

// An externally tagged enumeration: one member named after the variant holding its value
// ({"mode":"DRY"}), or the bare name for a unit variant. A newtype variant's record has one
// field, the value; a tuple variant's record has the elements of its array in order.
enum class ExternalKind { unit, newtype, tuple };

template <class V>
struct ExternalAlt {
    using type = V;
    std::string_view wire;
    ExternalKind kind;
};
template <class V>
constexpr ExternalAlt<V> unit_variant(std::string_view wire) {
    return {wire, ExternalKind::unit};
}
template <class V>
constexpr ExternalAlt<V> newtype_variant(std::string_view wire) {
    return {wire, ExternalKind::newtype};
}
template <class V>
constexpr ExternalAlt<V> tuple_variant(std::string_view wire) {
    return {wire, ExternalKind::tuple};
}

template <class... A>
struct ExternalInfo {
    std::string_view name;  // "Change"
    std::tuple<A...> alts;
};
template <class... A>
constexpr ExternalInfo<A...> external_info(std::string_view name, A... alts) {
    return {name, std::tuple<A...>{alts...}};
}

#define HV_FIELD(m, ...) ::hv::json::field(#m, &Self::m __VA_OPT__(, ) __VA_ARGS__)
#define HV_FIELD_AS(wire, m, ...) ::hv::json::field(wire, &Self::m __VA_OPT__(, ) __VA_ARGS__)
#define HV_RECORD(T, NAME, ...)                                                 \
    [[maybe_unused]] constexpr auto hv_json_record(const T*) {                  \
        using Self [[maybe_unused]] = T;                                        \
        return ::hv::json::record_info(NAME, false __VA_OPT__(, ) __VA_ARGS__); \
    }
#define HV_VARIANT_RECORD(T, NAME, ...)                                        \
    [[maybe_unused]] constexpr auto hv_json_record(const T*) {                 \
        using Self [[maybe_unused]] = T;                                       \
        return ::hv::json::record_info(NAME, true __VA_OPT__(, ) __VA_ARGS__); \
    }
#define HV_TAGGED(T, NAME, TAG, ...) \
    [[maybe_unused]] constexpr auto hv_json_tagged(const T*) { return ::hv::json::tagged_info(NAME, TAG, __VA_ARGS__); }
#define HV_NAMES(T, ...) \
    [[maybe_unused]] constexpr auto hv_json_names(const T*) { return ::hv::json::names_info(__VA_ARGS__); }
// Names whose catch-all is `OTHER` (one of the names) instead of "unknown".
#define HV_NAMES_OTHER(T, OTHER, ...) \
    [[maybe_unused]] constexpr auto hv_json_names(const T*) { return ::hv::json::names_info_other(OTHER, __VA_ARGS__); }
#define HV_EXTERNAL(T, NAME, ...) \
    [[maybe_unused]] constexpr auto hv_json_external(const T*) { return ::hv::json::external_info(NAME, __VA_ARGS__); }

// ---- traits ---------------------------------------------------------------------------------

template <class T>
concept Record = requires {
    hv_json_record(static_cast<const T*>(nullptr));
};
template <class T>
concept Tagged = requires {
    hv_json_tagged(static_cast<const T*>(nullptr));
};
template <class T>
concept Names = std::is_enum_v<T> && requires {
    hv_json_names(static_cast<const T*>(nullptr));
};
template <class T>
concept External = requires {
    hv_json_external(static_cast<const T*>(nullptr));
};
template <class T>
concept CustomRead = requires(const Value& v, T& t) {
    { hv_json_read(v, t) } -> std::same_as<Status>;
};
template <class T>
concept CustomWrite = requires(Writer& w, const T& t) {
    hv_json_write(w, t);
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class... X>
std::variant<X...> variant_base_of(const std::variant<X...>&);
template <class T>
using variant_base_t = decltype(variant_base_of(std::declval<const T&>()));

template <class T>
constexpr auto record_of() {
    return hv_json_record(static_cast<const T*>(nullptr));
}
template <class T>
constexpr auto tagged_of() {
    return hv_json_tagged(static_cast<const T*>(nullptr));
}
template <class T>
constexpr auto external_of() {
    return hv_json_external(static_cast<const T*>(nullptr));
}

template <class T>
std::string record_expected() {
    constexpr auto info = record_of<T>();
    return std::string(info.variant ? "struct variant " : "struct ") + std::string(info.name);
}
template <class T>
std::string record_array_expected() {
    constexpr auto info = record_of<T>();
    return record_expected<T>() + " with " + elements_text(std::tuple_size_v<decltype(info.fields)>);
}

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}

template <class F, std::size_t... I>
constexpr void for_each_index(F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
}

// ---- reading --------------------------------------------------------------------------------

namespace detail {
// The innermost value whose reading failed on this thread, kept from the moment a located
// read began (decode_located). Only the places that refuse a value write it (the failure
// texts above that name a value among them), so reading that succeeds pays nothing.
inline thread_local const Value* failed_at = nullptr;
inline void failed_here(const Value& v) {
    if (!failed_at) failed_at = &v;
}

// The way of reading in force on this thread, set by the entry points for the length of one
// read. A text read keeps its text, so a failure that is no value's (an element too many)
// can name its own place.
struct ReadingState {
    Reading mode = Reading::fleet;
    std::string_view text;
    std::optional<std::size_t> stop;  // where a text read stopped, when no value says
};
inline thread_local ReadingState reading{};

class ReadingScope {
public:
    explicit ReadingScope(Reading mode, std::string_view text = {}) : saved_(reading) {
        reading = ReadingState{mode, text, std::nullopt};
    }
    ~ReadingScope() { reading = saved_; }
    ReadingScope(const ReadingScope&) = delete;
    ReadingScope& operator=(const ReadingScope&) = delete;

private:
    ReadingState saved_;
};

// Where the element after the one ending at `end` begins: past blanks, the comma and blanks.
std::size_t next_element(std::string_view text, std::size_t end);
}  // namespace detail

// The refusal of an array with `n` elements where at most `max` are taken; `items` are its
// elements, so a text read can point at the first one too many.
Error too_many_elements(std::span<const Value> items, std::size_t max);

template <class T>
Status read(const Value& v, T& out);

template <class T>
Status read_field_value(const Value& v, T& out) {
    if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        out = Access::make<typename T::value_type>();
        return read(v, *out);
    } else {
        return read(v, out);
    }
}

template <unsigned Flags, class T>
Status read_field(const Value& v, T& out) {
    if constexpr (is_optional<T>::value && (Flags & keep_null) != 0) {
        out = Access::make<typename T::value_type>();
        return read(v, *out);
    } else {
        return read_field_value(v, out);
    }
}

// The members of a record in object form; `skip` names a member that is not the record's
// (the tag of an enclosing tagged enumeration).
template <class T>
Status read_members(std::span<const Value> members, T& out, std::string_view skip = {}) {
    constexpr auto info = record_of<T>();
    constexpr std::size_t N = std::tuple_size_v<decltype(info.fields)>;
    std::array<bool, N> seen{};
    for (const Value& m : members) {
        if (!skip.empty() && m.key() == skip) continue;
        Status st;
        bool matched = false;
        for_each_index(
            [&](auto I) {
                constexpr auto f = std::get<I>(info.fields);
                if (matched || m.key() != f.name) return;
                matched = true;
                if (seen[I]) {
                    detail::failed_here(m);
                    st = fail(duplicate_field(f.name));
                    return;
                }
                seen[I] = true;
                st = read_field<f.flags>(m, out.*(f.ptr));
            },
            std::make_index_sequence<N>{});
        if (!st) return st;
    }
    Status st;
    for_each_index(
        [&](auto I) {
            constexpr auto f = std::get<I>(info.fields);
            using M = std::remove_cvref_t<decltype(out.*(f.ptr))>;
            if (!st || seen[I]) return;
            if (is_optional<M>::value || (f.flags & defaulted)) return;
            st = fail(missing_field(f.name));
        },
        std::make_index_sequence<N>{});
    return st;
}

template <class T>
Status read_elements(std::span<const Value> items, T& out) {
    constexpr auto info = record_of<T>();
    constexpr std::size_t N = std::tuple_size_v<decltype(info.fields)>;
    Status st;
    for_each_index(
        [&](auto I) {
            constexpr auto f = std::get<I>(info.fields);
            if (!st) return;
            if (I < items.size()) {
                st = read_field<f.flags>(items[I], out.*(f.ptr));
            } else if (!(f.flags & defaulted)) {
                // A text read in order counts the elements it met; the other readings name
                // the missing field's position (they differ only past a defaulted field).
                const std::size_t n = detail::reading.mode == Reading::text ? items.size() : I;
                st = fail(invalid_length(n, record_array_expected<T>()));
            }
        },
        std::make_index_sequence<N>{});
    if (!st) return st;
    if (items.size() > N) return fail(too_many_elements(items, N));
    return {};
}

template <class T>
Status read_record(const Value& v, T& out) {
    if (!v.is_object() && !v.is_array()) return fail(invalid_type(v, record_expected<T>()));
    Status st = v.is_object() ? read_members(v.items(), out) : read_elements(v.items(), out);
    // A member missing, or a refusal that names no value of its own: the record stops here.
    if (!st) [[unlikely]]
        detail::failed_here(v);
    return st;
}

// The variant at position `index` of a tagged enumeration, from the members beside the tag
// (object form) or the elements after it (array form).
template <class T>
Status read_alternative(std::size_t index, std::span<const Value> rest, bool array_form, std::string_view tag,
                        std::optional<T>& out) {
    constexpr auto info = tagged_of<T>();
    constexpr std::size_t N = std::tuple_size_v<decltype(info.alts)>;
    Status st;
    for_each_index(
        [&](auto I) {
            if (I != index) return;
            constexpr auto alt = std::get<I>(info.alts);
            using V = typename decltype(alt)::type;
            static_assert(std::is_same_v<V, std::variant_alternative_t<I, variant_base_t<T>>>,
                          "tagged declaration order must match the variant");
            V value = Access::make<V>();
            if constexpr (alt.kind == AltKind::unit || alt.kind == AltKind::unknown) {
                if (array_form && !rest.empty()) st = fail(too_many_elements(rest, 0));
            } else if (array_form) {
                st = read_elements(rest, value);
            } else {
                st = read_members(rest, value, tag);
            }
            if (st) out.emplace(std::move(value));
        },
        std::make_index_sequence<N>{});
    return st;
}

template <class T>
constexpr std::size_t alternative_count() {
    return std::tuple_size_v<decltype(tagged_of<T>().alts)>;
}

template <class T>
constexpr std::optional<std::size_t> unknown_index() {
    constexpr auto info = tagged_of<T>();
    std::optional<std::size_t> at;
    for_each_index(
        [&](auto I) {
            if (std::get<I>(info.alts).kind == AltKind::unknown && !at) at = I;
        },
        std::make_index_sequence<alternative_count<T>()>{});
    return at;
}

// The position selected by a tag name: exact comparison, anything else Unknown.
template <class T>
std::optional<std::size_t> alternative_by_name(std::string_view name) {
    constexpr auto info = tagged_of<T>();
    std::optional<std::size_t> found;
    for_each_index(
        [&](auto I) {
            constexpr auto alt = std::get<I>(info.alts);
            if (!found && alt.kind != AltKind::unknown && alt.wire == name) found = I;
        },
        std::make_index_sequence<alternative_count<T>()>{});
    return found ? found : unknown_index<T>();
}

template <class T>
Error unknown_tag(std::string_view name) {
    constexpr auto info = tagged_of<T>();
    std::vector<std::string_view> names;
    std::apply([&](auto... alt) { (names.push_back(alt.wire), ...); }, info.alts);
    return unknown_variant(name, names);
}

template <class T>
Status read_tag_value(const Value& tag, std::size_t& index) {
    if (tag.is_string()) {
        auto i = alternative_by_name<T>(tag.as_string());
        if (!i) {
            detail::failed_here(tag);
            return fail(unknown_tag<T>(tag.as_string()));
        }
        index = *i;
        return {};
    }
    if (tag.kind() == Kind::uint) {
        constexpr auto unk = unknown_index<T>();
        const std::uint64_t n = tag.as_uint();
        if (unk && n >= *unk)
            index = *unk;
        else if (n < alternative_count<T>())
            index = static_cast<std::size_t>(n);
        else
            return fail(invalid_value(tag, "variant index 0 <= i < " + std::to_string(alternative_count<T>())));
        return {};
    }
    return fail(invalid_type(tag, "variant identifier"));
}

// The tag and the variant's members of a tagged object or array.
template <class T>
Status read_tagged_members(const Value& v, std::optional<T>& out) {
    constexpr auto info = tagged_of<T>();
    if (v.is_object()) {
        const Value* tag = nullptr;
        for (const Value& m : v.items()) {
            if (m.key() != info.tag) continue;
            if (tag) {
                detail::failed_here(m);
                return fail(duplicate_field(info.tag));
            }
            tag = &m;
        }
        if (!tag) return fail(missing_field(info.tag));
        std::size_t index = 0;
        HV_TRY_VOID(read_tag_value<T>(*tag, index));
        return read_alternative(index, v.items(), false, info.tag, out);
    }
    auto items = v.items();
    if (items.empty()) return fail(missing_field(info.tag));
    std::size_t index = 0;
    HV_TRY_VOID(read_tag_value<T>(items[0], index));
    return read_alternative(index, items.subspan(1), true, info.tag, out);
}

// A tagged value nested in a message; it need not have a blank form, so it is made only
// once its variant has been read.
template <class T>
Status read_tagged_into(const Value& v, std::optional<T>& out) {
    constexpr auto info = tagged_of<T>();
    if (!v.is_object() && !v.is_array())
        return fail(invalid_type(v, "internally tagged enum " + std::string(info.name)));
    Status st = read_tagged_members(v, out);
    if (!st) [[unlikely]]
        detail::failed_here(v);
    return st;
}

template <class T>
Status read_tagged(const Value& v, T& out) {
    std::optional<T> result;
    HV_TRY_VOID(read_tagged_into(v, result));
    out = std::move(*result);
    return {};
}

template <class T>
Status read_names(const Value& v, T& out) {
    constexpr auto info = hv_json_names(static_cast<const T*>(nullptr));
    auto select = [&](std::string_view name) -> Status {
        for (std::size_t i = 0; i < info.names.size(); ++i)
            if (info.names[i] == name) {
                out = static_cast<T>(i);
                return {};
            }
        for (std::size_t i = 0; i < info.names.size(); ++i)
            if (info.names[i] == info.other) {
                out = static_cast<T>(i);
                return {};
            }
        detail::failed_here(v);
        return fail(unknown_variant(name, info.names));
    };
    if (v.is_string()) return select(v.as_string());
    if (v.is_object()) {
        if (v.items().size() != 1) return fail(invalid_value(v, "map with a single key"));
        const Value& only = v.items()[0];
        // The link readers also take an empty map for the unit; the others a null alone.
        const bool empty_map = only.is_object() && only.items().empty() && detail::reading.mode == Reading::fleet;
        if (!only.is_null() && !empty_map) return fail(invalid_type(only, "unit"));
        return select(only.key());
    }
    return fail(invalid_type(v, "string or map"));
}

template <class T>
Error unknown_external(std::string_view name) {
    constexpr auto info = external_of<T>();
    std::vector<std::string_view> names;
    std::apply([&](auto... alt) { (names.push_back(alt.wire), ...); }, info.alts);
    return unknown_variant(name, names);
}

// One variant's value; `value` is null for the bare name.
template <class T, std::size_t I>
Status read_external_variant(const Value& whole, const Value* value, std::optional<T>& out) {
    constexpr auto info = external_of<T>();
    constexpr auto alt = std::get<I>(info.alts);
    using V = typename decltype(alt)::type;
    static_assert(std::is_same_v<V, std::variant_alternative_t<I, variant_base_t<T>>>,
                  "external declaration order must match the variant");
    V result = Access::make<V>();
    if constexpr (alt.kind == ExternalKind::unit) {
        if (value && !value->is_null()) return fail(invalid_type(*value, "unit"));
    } else if constexpr (alt.kind == ExternalKind::newtype) {
        constexpr auto rec = record_of<V>();
        static_assert(std::tuple_size_v<decltype(rec.fields)> == 1, "a newtype variant holds one field");
        if (!value) {
            detail::failed_here(whole);
            return fail(invalid_type_text("unit variant", "newtype variant"));
        }
        HV_TRY_VOID(read_field<std::get<0>(rec.fields).flags>(*value, result.*(std::get<0>(rec.fields).ptr)));
    } else {
        constexpr auto rec = record_of<V>();
        constexpr std::size_t N = std::tuple_size_v<decltype(rec.fields)>;
        if (!value) {
            detail::failed_here(whole);
            return fail(invalid_type_text("unit variant", "tuple variant"));
        }
        if (!value->is_array()) return fail(invalid_type(*value, "tuple variant"));
        const std::string expected = "tuple variant " + std::string(info.name) + "::" + upper_camel(alt.wire);
        const auto items = value->items();
        // A parsed value hands an empty array over as a unit.
        if (items.empty() && detail::reading.mode == Reading::value) {
            detail::failed_here(*value);
            return fail(invalid_type_text("null", expected));
        }
        Status st;
        for_each_index(
            [&](auto K) {
                constexpr auto f = std::get<K>(rec.fields);
                if (!st) return;
                if (K < items.size())
                    st = read_field<f.flags>(items[K], result.*(f.ptr));
                else
                    st = fail(invalid_length(K, expected + " with " + elements_text(N)));
            },
            std::make_index_sequence<N>{});
        if (st && items.size() > N) st = fail(too_many_elements(items, N));
        if (!st) {
            detail::failed_here(*value);
            return st;
        }
    }
    out.emplace(std::in_place_index<I>, std::move(result));
    return {};
}

template <class T>
Status read_external_into(const Value& v, std::optional<T>& out) {
    constexpr auto info = external_of<T>();
    constexpr std::size_t N = std::tuple_size_v<decltype(info.alts)>;
    std::string_view name;
    const Value* value = nullptr;
    if (v.is_string()) {
        name = v.as_string();
    } else if (v.is_object()) {
        if (v.items().size() != 1) return fail(invalid_value(v, "map with a single key"));
        value = &v.items()[0];
        name = value->key();
    } else {
        return fail(invalid_type(v, "string or map"));
    }
    Status st = fail(unknown_external<T>(name));
    bool found = false;
    for_each_index(
        [&](auto I) {
            if (found || std::get<I>(info.alts).wire != name) return;
            found = true;
            st = read_external_variant<T, I>(v, value, out);
        },
        std::make_index_sequence<N>{});
    if (!st) [[unlikely]]
        detail::failed_here(v);
    return st;
}

template <class T>
Status read_int(const Value& v, T& out) {
    using L = std::numeric_limits<T>;
    if (v.kind() == Kind::uint) {
        if (v.as_uint() > static_cast<std::uint64_t>(L::max())) return fail(invalid_value(v, int_name<T>()));
        out = static_cast<T>(v.as_uint());
        return {};
    }
    if (v.kind() == Kind::sint) {
        if constexpr (std::is_unsigned_v<T>) {
            return fail(invalid_value(v, int_name<T>()));
        } else {
            if (v.as_sint() < static_cast<std::int64_t>(L::min())) return fail(invalid_value(v, int_name<T>()));
            out = static_cast<T>(v.as_sint());
            return {};
        }
    }
    return fail(invalid_type(v, int_name<T>()));
}

template <class T>
Status read(const Value& v, T& out) {
    if constexpr (CustomRead<T>) {
        return hv_json_read(v, out);
    } else if constexpr (Record<T>) {
        return read_record(v, out);
    } else if constexpr (Tagged<T>) {
        return read_tagged(v, out);
    } else if constexpr (Names<T>) {
        return read_names(v, out);
    } else if constexpr (External<T>) {
        std::optional<T> result;
        HV_TRY_VOID(read_external_into(v, result));
        out = std::move(*result);
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.kind() != Kind::boolean) return fail(invalid_type(v, "a boolean"));
        out = v.as_bool();
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        return read_int(v, out);
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        switch (v.kind()) {
            case Kind::uint: out = static_cast<T>(v.as_uint()); return {};
            case Kind::sint: out = static_cast<T>(v.as_sint()); return {};
            case Kind::flt: out = static_cast<T>(v.as_float()); return {};
            default: return fail(invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        out.assign(v.as_string());
        return {};
    } else if constexpr (is_optional<T>::value) {
        return read_field_value(v, out);
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
        out.clear();
        out.reserve(v.items().size());
        for (const Value& item : v.items()) {
            out.push_back(Access::make<typename T::value_type>());
            HV_TRY_VOID(read(item, out.back()));
        }
        return {};
    } else if constexpr (is_string_map<T>::value) {
        if (!v.is_object()) return fail(invalid_type(v, "a map"));
        out.clear();
        for (const Value& m : v.items()) {
            auto it = out.insert_or_assign(std::string(m.key()), Access::make<typename T::mapped_type>()).first;
            HV_TRY_VOID(read(m, it->second));
        }
        return {};
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading declared for this type");
    }
}

// A validated text: a JSON string put through `check` (text -> Result<T>), whose refusal
// text becomes the failure's message.
template <class T, class Check>
Status read_checked_string(const Value& v, T& out, Check&& check) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    auto r = check(std::string(v.as_string()));
    if (!r) {
        detail::failed_here(v);
        return fail(Error(Error(r.error()).root()));
    }
    out = std::move(*r);
    return {};
}

// ---- writing --------------------------------------------------------------------------------

template <class T>
void write(Writer& w, const T& v);

template <class T>
void write_members(Writer& w, const T& v) {
    constexpr auto info = record_of<T>();
    for_each_index(
        [&](auto I) {
            constexpr auto f = std::get<I>(info.fields);
            const auto& m = v.*(f.ptr);
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (is_optional<M>::value && (f.flags & omit_none)) {
                if (!m.has_value()) return;
            }
            if constexpr ((f.flags & omit_default) != 0) {
                static const T defaults = Access::make<T>();
                if (m == defaults.*(f.ptr)) return;
            }
            w.key(f.name);
            write(w, m);
        },
        std::make_index_sequence<std::tuple_size_v<decltype(info.fields)>>{});
}

template <class T>
void write_tagged(Writer& w, const T& v) {
    constexpr auto info = tagged_of<T>();
    w.begin_object();
    w.key(info.tag);
    const auto& base = static_cast<const variant_base_t<T>&>(v);
    for_each_index(
        [&](auto I) {
            if (base.index() != I) return;
            constexpr auto alt = std::get<I>(info.alts);
            w.string(alt.wire);
            if constexpr (alt.kind == AltKind::inline_record || alt.kind == AltKind::member)
                write_members(w, std::get<I>(base));
        },
        std::make_index_sequence<alternative_count<T>()>{});
    w.end_object();
}

template <class T>
void write_external(Writer& w, const T& v) {
    constexpr auto info = external_of<T>();
    const auto& base = static_cast<const variant_base_t<T>&>(v);
    for_each_index(
        [&](auto I) {
            if (base.index() != I) return;
            constexpr auto alt = std::get<I>(info.alts);
            const auto& value = std::get<I>(base);
            if constexpr (alt.kind == ExternalKind::unit) {
                w.string(alt.wire);
            } else {
                constexpr auto rec = record_of<typename decltype(alt)::type>();
                w.begin_object();
                w.key(alt.wire);
                if constexpr (alt.kind == ExternalKind::newtype) {
                    write(w, value.*(std::get<0>(rec.fields).ptr));
                } else {
                    w.begin_array();
                    std::apply([&](auto... f) { (write(w, value.*(f.ptr)), ...); }, rec.fields);
                    w.end_array();
                }
                w.end_object();
            }
        },
        std::make_index_sequence<std::tuple_size_v<decltype(info.alts)>>{});
}

template <class T>
void write(Writer& w, const T& v) {
    if constexpr (CustomWrite<T>) {
        hv_json_write(w, v);
    } else if constexpr (std::is_same_v<T, Value>) {
        write_value(w, v);
    } else if constexpr (Record<T>) {
        w.begin_object();
        write_members(w, v);
        w.end_object();
    } else if constexpr (Tagged<T>) {
        write_tagged(w, v);
    } else if constexpr (External<T>) {
        write_external(w, v);
    } else if constexpr (Names<T>) {
        constexpr auto info = hv_json_names(static_cast<const T*>(nullptr));
        w.string(info.names[static_cast<std::size_t>(v)]);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.uint(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.sint(v);
    } else if constexpr (std::is_same_v<T, float>) {
        w.f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
        w.f64(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string(v);
    } else if constexpr (is_optional<T>::value) {
        if (v)
            write(w, *v);
        else
            w.null();
    } else if constexpr (is_vector<T>::value) {
        w.begin_array();
        for (const auto& item : v) write(w, item);
        w.end_array();
    } else if constexpr (is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, item] : v) {
            w.key(k);
            write(w, item);
        }
        w.end_object();
    } else {
        static_assert(sizeof(T) == 0, "no JSON writing declared for this type");
    }
}

// ---- entry points ---------------------------------------------------------------------------

template <class T>
Result<T> decode_value(const Value& v) {
    if constexpr (Tagged<T>) {
        std::optional<T> out;
        HV_TRY_VOID(read_tagged_into(v, out));
        return std::move(*out);
    } else {
        T out = Access::make<T>();
        HV_TRY_VOID(read(v, out));
        return out;
    }
}

// An already parsed value read the way `mode` says; with Reading::value no failure names a
// place (the value may come from anywhere).
template <class T>
Result<T> decode_value(const Value& v, Reading mode) {
    detail::ReadingScope scope(mode);
    return decode_value<T>(v);
}

// One whole JSON text read in text order, as a reader that takes it in as it streams: white
// space around one value, nested at most `max_depth` levels, a record also as an array of its
// fields but never with an element past the last ("trailing characters" at that element).
// Every failure ends with " at line L column C": where the text failed, the last character of
// the value that was refused, or the end of the object that lacks a member.
template <class T>
Result<T> decode_strict(std::string_view text, ParseOptions options = {.max_depth = 128}) {
    options.keep_ends = true;
    auto doc = HV_TRY(parse(text, options));
    detail::ReadingScope scope(Reading::text, text);
    detail::failed_at = nullptr;
    Result<T> r = decode_value<T>(doc.root);
    const Value* at = detail::failed_at ? detail::failed_at : &doc.root;
    detail::failed_at = nullptr;
    if (r) return r;
    const std::size_t where = detail::reading.stop ? *detail::reading.stop : at->end() - 1;
    return fail(Error(r.error().text() + text_position(text, where)));
}

// One whole JSON text as a T. A tagged T is read as a top-level message: the tag must be a
// string, and a missing or repeated tag is a failure of the text, with its position.
template <class T>
Result<T> decode(std::string_view text, ParseOptions options = {}) {
    if constexpr (Tagged<T>) {
        constexpr auto info = tagged_of<T>();
        const std::string expected = "internally tagged enum " + std::string(info.name);
        auto doc = HV_TRY(parse_tagged(text, TagSpec{info.tag, expected}, options));
        std::size_t index = 0;
        HV_TRY_VOID(read_tag_value<T>(Value::string(doc.tag), index));
        std::optional<T> out;
        HV_TRY_VOID(read_alternative(index, doc.doc.root.items(), doc.array_form, {}, out));
        return std::move(*out);
    } else {
        auto doc = HV_TRY(parse(text, options));
        return decode_value<T>(doc.root);
    }
}

// One whole JSON text as a plain record, every failure with where reading stopped: failures
// of the text as `decode` gives them, failures of its values at the last character of the
// value that failed (for a missing member, of the object that lacks it).
template <class T>
Result<T> decode_located(std::string_view text, ParseOptions options = {}) {
    options.keep_ends = true;
    auto doc = HV_TRY(parse(text, options));
    detail::failed_at = nullptr;
    Result<T> r = decode_value<T>(doc.root);
    const Value* at = detail::failed_at ? detail::failed_at : &doc.root;
    detail::failed_at = nullptr;
    if (r) return r;
    return fail(Error(r.error().text() + text_position(text, at->end() - 1)));
}

template <class T>
std::string encode(const T& v) {
    Writer w;
    write(w, v);
    return w.take();
}

// The same into `out`, replacing what it held and keeping its room.
template <class T>
void encode_into(const T& v, std::string& out) {
    Writer w(std::move(out));
    write(w, v);
    out = w.take();
}

// The indented form, for state files.
template <class T>
std::string encode_pretty(const T& v) {
    Writer w(true);
    write(w, v);
    return w.take();
}

}  // namespace hv::json
