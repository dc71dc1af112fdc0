#pragma once
// The logs the launcher can send: its own, the application's, and the session agent's folder.
#include <filesystem>

namespace hv::launcher {

// The files and folders the log command reads.
struct LogSources {
    std::filesystem::path launcher;    // <data>/logs/launcher.log
    std::filesystem::path app;         // <data>/logs/app.log
    std::filesystem::path agent_logs;  // <kiosk root>/agent/logs: the agent's and the boot supervisor's
};
// The kiosk root is HV_KIOSK_ROOT's, else the installed one.
LogSources log_sources(const std::filesystem::path& data_dir);

}  // namespace hv::launcher
