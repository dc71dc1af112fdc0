#pragma once
// The program a kiosk-side program starts from a release of each component: the file at the
// top of the release's files/ folder, under the name the kiosk side runs whatever the build
// that made it called it.
#include <optional>
#include <string_view>

namespace hv::release {

// "hv-kiosk.exe" for app, "hv-launcher.exe" for launcher, "hv-agent.exe" for agent; none for
// media (which holds no program) and for any other name.
constexpr std::optional<std::string_view> component_program(std::string_view component) {
    if (component == "app") return "hv-kiosk.exe";
    if (component == "launcher") return "hv-launcher.exe";
    if (component == "agent") return "hv-agent.exe";
    return std::nullopt;
}

}  // namespace hv::release
