#include "hv/agent/launcher_start.hpp"

#include <cstdlib>

namespace hv::agent {

std::vector<std::string> launcher_arguments(const Config& config) {
    std::vector<std::string> args{"--server", config.server, "--data-dir", config.data_dir};
    if (config.releases && !config.releases->empty()) {
        args.push_back("--releases");
        args.push_back(*config.releases);
    }
    return args;
}

std::vector<EnvOverride> launcher_environment(const Config& config, const std::filesystem::path& kiosk_root) {
    std::vector<EnvOverride> env;
    env.push_back({"HV_IOT_API", config.iot_api && !config.iot_api->empty() ? config.iot_api : std::nullopt});
    env.push_back({"HV_KIOSK_WINDOWED", config.windowed ? std::optional<std::string>("1") : std::nullopt});
    env.push_back({"HV_KIOSK_ROOT", kiosk_root.string()});
    const std::filesystem::path install = std::filesystem::path(config.launcher).parent_path();
    env.push_back({"HV_KIOSK_INSTALL_DIR", install.empty() ? std::nullopt : std::optional(install.string())});
    // Where this build's pipes live: the launcher must find the agent's pipe where the agent made
    // it, whatever the kiosk account's own environment says. Unset, both use the default.
    const char* pipes = std::getenv("HV_PIPE_DIR");
    env.push_back({"HV_PIPE_DIR", pipes && *pipes ? std::optional<std::string>(pipes) : std::nullopt});
    return env;
}

}  // namespace hv::agent
