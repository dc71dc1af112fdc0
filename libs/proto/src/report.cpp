#include "hv/proto/report.hpp"

#include <cmath>
#include <type_traits>
#include <utility>

namespace hv::proto {
namespace {

// Walks a value through its declarations, so a float added to any nested record later is
// covered without touching this check.
template <class T>
bool all_finite(const T& v) {
    using hv::json::is_optional;
    using hv::json::is_vector;
    if constexpr (std::is_floating_point_v<T>) {
        return std::isfinite(v);
    } else if constexpr (is_optional<T>::value) {
        return !v || all_finite(*v);
    } else if constexpr (is_vector<T>::value) {
        for (const auto& item : v)
            if (!all_finite(item)) return false;
        return true;
    } else if constexpr (hv::json::Tagged<T>) {
        return std::visit([](const auto& alt) { return all_finite(alt); },
                          static_cast<const hv::json::variant_base_t<T>&>(v));
    } else if constexpr (hv::json::Record<T>) {
        constexpr auto info = hv::json::record_of<T>();
        bool ok = true;
        std::apply([&](const auto&... f) { ok = (all_finite(v.*(f.ptr)) && ...); }, info.fields);
        return ok;
    } else {
        return true;  // texts, integers, names, checked values: nothing to be non-finite
    }
}

}  // namespace

bool report_is_finite(const LauncherReport& report) { return all_finite(report); }

}  // namespace hv::proto
