/*
 * Two of the paths are files under the data folder's logs; the third is a folder derived from the
 * kiosk root.
 */
#include "hv/launcher/log_sources.hpp"

#include "hv/slots/folders.hpp"

namespace hv::launcher {

namespace fs = std::filesystem;

LogSources log_sources(const fs::path& data_dir) {
    const fs::path logs = data_dir / "logs";
    return {logs / "launcher.log", logs / "app.log", slots::agent_folder(slots::kiosk_root()) / "logs"};
}

}  // namespace hv::launcher
