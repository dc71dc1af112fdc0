#pragma once
// The launcher's start-up: the logs, the device identity and the records every duty is handed,
// then the run until SIGINT or SIGTERM. Start-up is the one place that knows every duty; each
// receives what it needs and nothing else.
#include <filesystem>
#include <optional>
#include <string>

#include "hv/error.hpp"
#include "hv/launcher/cli.hpp"
#include "hv/launcher/identity.hpp"
#include "hv/launcher/log_sources.hpp"
#include "hv/launcher/runtime.hpp"
#include "hv/release/verify.hpp"

namespace hv::launcher {

// What start-up has settled before the duties start, each part for the duties that need it.
struct Settled {
    Identity identity;
    std::optional<release::ReleaseKey> trusted_key;  // none: every signed thing is refused
    std::filesystem::path releases;                  // <data>/releases, the staged releases
    LogSources log_sources;
};

// Start-up, the run, and the stop: success once the stop signal came. The errors are those
// that end start-up; nothing is logged for them.
Status launcher_main(Runtime& runtime, const Args& args);

// "Error: " and the error's text; when it has causes, a blank line, "Caused by:" and the
// causes, one per line, indented, numbered when there are several.
std::string startup_failure_text(const Error& error);

}  // namespace hv::launcher
