#pragma once
// The application's data folder, where its protected files lie: the launcher's <data>/app as
// it hands it over in HV_APP_DATA_DIR, else the user's own application data.
#include <filesystem>
#include <optional>

namespace hv::kiosk {

// HV_APP_DATA_DIR when set and not empty; else $XDG_DATA_HOME/halvora/kiosk/app (an absolute
// XDG_DATA_HOME only, as the base directory rules say); else $HOME/.local/share/halvora/kiosk/app;
// none when neither home can be told.
std::optional<std::filesystem::path> find_app_data_dir();

}  // namespace hv::kiosk
