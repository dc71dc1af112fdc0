#pragma once
// The agent's program name and version: --version and the default run's first log line say these.
#include <string_view>

namespace hv::agent {

inline constexpr std::string_view program_name = "hv-agent";
inline constexpr std::string_view program_version = "0.1.0";

}  // namespace hv::agent
