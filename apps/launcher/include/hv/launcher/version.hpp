#pragma once
// The launcher's program name and version: --version, the start-up log line and the hello
// to the fleet server say these.
#include <string_view>

namespace hv::launcher {

inline constexpr std::string_view program_name = "hv-launcher";
inline constexpr std::string_view program_version = "0.1.0";

}  // namespace hv::launcher
