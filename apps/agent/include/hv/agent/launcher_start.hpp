#pragma once
// What the launcher gets when the seat starts it: its arguments and the variables laid over
// the kiosk account's environment. The check command shows the same without starting it.
#include <filesystem>
#include <string>
#include <vector>

#include "hv/agent/config.hpp"
#include "hv/agent/session.hpp"

namespace hv::agent {

// --server, --data-dir, and --releases only when it is given and not empty.
std::vector<std::string> launcher_arguments(const Config& config);

// HV_IOT_API, HV_KIOSK_WINDOWED, HV_KIOSK_ROOT, HV_KIOSK_INSTALL_DIR and the agent's own
// HV_PIPE_DIR, in this order. An entry without a value takes the variable out: the kiosk
// account's own value must not leak in.
std::vector<EnvOverride> launcher_environment(const Config& config, const std::filesystem::path& kiosk_root);

}  // namespace hv::agent
