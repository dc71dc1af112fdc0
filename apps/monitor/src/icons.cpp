/*
 * Serves five SVG icons that are compiled into the program as text, looked up by path or listed by
 * prefix. The views handed out point at constant data with static storage, so callers free nothing
 * and may keep them as long as the program runs.
 */
#include "hv/monitor/icons.hpp"

#include <array>

namespace hv::monitor {
namespace {

// Adjacent string literals join at compile time, so head, drawing and tail become one document,
// and size and stroke settings stand in one place for the whole set.
#define HV_ICON_HEAD                                                                              \
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" " \
    "fill=\"none\" stroke=\"#000\" stroke-width=\"1.7\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
#define HV_ICON_TAIL "</svg>\n"

constexpr std::array<IconAsset, 5> table{{
    {"icons/devices.svg",
     HV_ICON_HEAD R"(<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>)" HV_ICON_TAIL},
    {"icons/approvals.svg", HV_ICON_HEAD
     R"(<path d="M12 3l7 3v5c0 4.5-3 8.2-7 10-4-1.8-7-5.5-7-10V6l7-3z"/><path d="M9 12l2 2 4-4"/>)" HV_ICON_TAIL},
    {"icons/patch.svg",
     HV_ICON_HEAD R"(<path d="M21 8l-9-5-9 5 9 5 9-5z"/><path d="M3 8v8l9 5 9-5V8M12 13v8"/>)" HV_ICON_TAIL},
    {"icons/history.svg",
     HV_ICON_HEAD R"(<path d="M8 6h13M8 12h13M8 18h13M3.5 6h.01M3.5 12h.01M3.5 18h.01"/>)" HV_ICON_TAIL},
    {"icons/settings.svg", HV_ICON_HEAD
     R"(<circle cx="12" cy="12" r="3"/>)"
     R"(<path d="M19 12a7 7 0 0 0-.1-1.3l2-1.5-2-3.4-2.3 1a7 7 0 0 0-2.3-1.3L14 3h-4l-.3 2.5a7 7 0 0 0-2.3 )"
     R"(1.3l-2.3-1-2 3.4 2 1.5A7 7 0 0 0 5 12c0 .4 0 .9.1 1.3l-2 1.5 2 3.4 2.3-1a7 7 0 0 0 2.3 )"
     R"(1.3L10 21h4l.3-2.5a7 7 0 0 0 2.3-1.3l2.3 1 2-3.4-2-1.5c.1-.4.1-.9.1-1.3z"/>)" HV_ICON_TAIL},
}};

#undef HV_ICON_HEAD
#undef HV_ICON_TAIL

}  // namespace

std::span<const IconAsset> icon_assets() { return table; }

std::optional<std::string_view> icon_asset_load(std::string_view path) {
    // The table's paths are 15 to 19 bytes long.
    if (path.size() < 15 || path.size() > 19) return std::nullopt;
    // A path outside the length bounds above would still be listed by icon_asset_list but not
    // found here, so the bounds must move with the table.
    for (const auto& icon : table)
        if (icon.path == path) return icon.document;
    return std::nullopt;
}

// Paths come in table order. An empty prefix matches them all, and one that matches nothing gives
// an empty vector.
std::vector<std::string_view> icon_asset_list(std::string_view prefix) {
    std::vector<std::string_view> paths;
    for (const auto& icon : table)
        if (icon.path.starts_with(prefix)) paths.push_back(icon.path);
    return paths;
}

}  // namespace hv::monitor
