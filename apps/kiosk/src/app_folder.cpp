/*
 * Picks the app data directory from environment variables, an explicit override first, without
 * checking that the path exists.
 */
#include "hv/kiosk/app_folder.hpp"

#include <cstdlib>
#include <string_view>

namespace hv::kiosk {
namespace {

std::optional<std::filesystem::path> variable(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, so the next candidate is tried.
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> find_app_data_dir() {
    if (auto dir = variable("HV_APP_DATA_DIR")) return dir;
    if (auto xdg = variable("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg / "halvora" / "kiosk" / "app";
    if (auto home = variable("HOME"); home && home->is_absolute())
        return *home / ".local" / "share" / "halvora" / "kiosk" / "app";
    return std::nullopt;
}

}  // namespace hv::kiosk
