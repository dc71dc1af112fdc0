#pragma once
// hvk's command tree: eighteen subcommands (eight below `release`), the global `--server` and
// `--json` at any depth, environment fallbacks, defaults and every help text. Values are
// checked while parsing, defaults included; the parser's reports start with "error:", name
// arguments by their usage forms and end with a hint to try `--help`.
#include <string>
#include <variant>
#include <vector>

#include "hv/hvk/args.hpp"
#include "hv/hvk/command_tree.hpp"  // Printed

namespace hv::hvk {

inline constexpr std::string_view program_name = "hvk";
inline constexpr std::string_view program_version = "0.1.0";

// `words` are the arguments after the program name. Reads HV_SERVER and HV_RELEASES.
std::variant<Args, Printed> parse_args(const std::vector<std::string>& words);

}  // namespace hv::hvk
