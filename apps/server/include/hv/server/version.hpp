#pragma once
// The server's program name and version: the command line's --version, the start-up log line
// and the operator link's welcome all say these.
#include <string_view>

namespace hv::server {

inline constexpr std::string_view program_name = "hv-server";
inline constexpr std::string_view program_version = "0.1.0";

}  // namespace hv::server
