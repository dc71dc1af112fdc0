#pragma once
// The diagnostic text form: one line that shows a value's structure, generated from the same
// declarations as its reader and writer (HV_RECORD, HV_TAGGED, HV_NAMES), so a value shown
// to an operator or written to a log reads the same way for every type.
//
//   record              ProtoVersion { major: 1, minor: 0 }      (no members: the name alone)
//   tagged, members     CommandDone { output: None }
//   tagged, inline      Fleet(FleetSnapshot { at: 5, ... })
//   tagged, none        Done
//   name                NotFound
//   text                "a\n"                                    (hv::quoted_form)
//   float               12.0, 1e16, 1.5e-5, NaN, inf
//   optional, list      Some(3), None, [1, 2], []
//
// Variant and name texts are the wire names in upper camel case ("not_found" is NotFound).
// A type with its own form (a secret, a checked text) provides
// `void hv_json_diagnostic(std::string&, const T&)` in its namespace; that form wins.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "hv/json/codec.hpp"
#include "hv/text.hpp"

namespace hv::json {

template <class T>
concept CustomDiagnostic = requires(std::string& out, const T& v) {
    hv_json_diagnostic(out, v);
};

// The shortest digits that read back to the same value, at least one after the point; from
// 1e16 up and below 1e-4 with an exponent.
std::string float_diagnostic(float v);
std::string float_diagnostic(double v);

template <class T>
void diagnostic(std::string& out, const T& v);

template <class T>
void diagnostic_members(std::string& out, std::string_view name, const T& v) {
    constexpr auto info = record_of<T>();
    constexpr std::size_t N = std::tuple_size_v<decltype(info.fields)>;
    out += name;
    if constexpr (N > 0) {
        out += " { ";
        for_each_index(
            [&](auto I) {
                constexpr auto f = std::get<I>(info.fields);
                if (I > 0) out += ", ";
                out += f.name;
                out += ": ";
                diagnostic(out, v.*(f.ptr));
            },
            std::make_index_sequence<N>{});
        out += " }";
    }
}

// A record's own name; a variant's record alone goes by its variant name ("Welcome").
template <class T>
constexpr std::string_view record_display_name() {
    constexpr std::string_view name = record_of<T>().name;
    if (!record_of<T>().variant) return name;
    const auto sep = name.rfind("::");
    return sep == std::string_view::npos ? name : name.substr(sep + 2);
}

template <class T>
void diagnostic_tagged(std::string& out, const T& v) {
    constexpr auto info = tagged_of<T>();
    const auto& base = static_cast<const variant_base_t<T>&>(v);
    for_each_index(
        [&](auto I) {
            if (base.index() != I) return;
            constexpr auto alt = std::get<I>(info.alts);
            using V = typename decltype(alt)::type;
            const V& value = std::get<I>(base);
            if constexpr (CustomDiagnostic<V>) {
                hv_json_diagnostic(out, value);
            } else if constexpr (alt.kind == AltKind::inline_record) {
                out += upper_camel(alt.wire);
                out += '(';
                diagnostic(out, value);
                out += ')';
            } else if constexpr (alt.kind == AltKind::member) {
                diagnostic_members(out, upper_camel(alt.wire), value);
            } else {
                out += upper_camel(alt.wire);
            }
        },
        std::make_index_sequence<alternative_count<T>()>{});
}

// Switch(true), Hsv(1.0, 2.0, 3.0), or the unit variant's name alone.
template <class T>
void diagnostic_external(std::string& out, const T& v) {
    constexpr auto info = external_of<T>();
    const auto& base = static_cast<const variant_base_t<T>&>(v);
    for_each_index(
        [&](auto I) {
            if (base.index() != I) return;
            constexpr auto alt = std::get<I>(info.alts);
            out += upper_camel(alt.wire);
            if constexpr (alt.kind != ExternalKind::unit) {
                constexpr auto rec = record_of<typename decltype(alt)::type>();
                const auto& value = std::get<I>(base);
                out += '(';
                bool first = true;
                std::apply(
                    [&](auto... f) {
                        ((out += first ? "" : ", ", first = false, diagnostic(out, value.*(f.ptr))), ...);
                    },
                    rec.fields);
                out += ')';
            }
        },
        std::make_index_sequence<std::tuple_size_v<decltype(info.alts)>>{});
}

template <class T>
void diagnostic(std::string& out, const T& v) {
    if constexpr (CustomDiagnostic<T>) {
        hv_json_diagnostic(out, v);
    } else if constexpr (Record<T>) {
        diagnostic_members(out, record_display_name<T>(), v);
    } else if constexpr (Tagged<T>) {
        diagnostic_tagged(out, v);
    } else if constexpr (External<T>) {
        diagnostic_external(out, v);
    } else if constexpr (Names<T>) {
        constexpr auto info = hv_json_names(static_cast<const T*>(nullptr));
        out += upper_camel(info.names[static_cast<std::size_t>(v)]);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        out += float_diagnostic(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += hv::quoted_form(std::string_view(v));
    } else if constexpr (is_optional<T>::value) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        diagnostic(out, *v);
        out += ')';
    } else if constexpr (is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            diagnostic(out, item);
        }
        out += ']';
    } else {
        static_assert(sizeof(T) == 0, "no diagnostic form declared for this type");
    }
}

template <class T>
std::string diagnostic_text(const T& v) {
    std::string out;
    diagnostic(out, v);
    return out;
}

}  // namespace hv::json
