#pragma once
// The five sidebar icons, built into the program: the window's asset source answers from this
// table and never reads an icon file.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hv::monitor {

struct IconAsset {
    std::string_view path;      // "icons/devices.svg"
    std::string_view document;  // the SVG text, ending in one line feed
};

// Every icon, in the sidebar's order.
std::span<const IconAsset> icon_assets();
// The document at exactly this path (case and "/" as written); none otherwise.
std::optional<std::string_view> icon_asset_load(std::string_view path);
// The paths that begin with `prefix`, in the table's order.
std::vector<std::string_view> icon_asset_list(std::string_view prefix);

}  // namespace hv::monitor
