#pragma once
// The command line of hv-launcher: every setting an option with an HV_ fallback in the
// environment and, where it has one, a built-in default.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace hv::launcher {

struct Args {
    std::string server;              // a ws:// or wss:// address, checked where it is used
    std::filesystem::path data_dir;  // used unchanged, not made absolute
    bool dry_run_power = false;
    std::optional<std::filesystem::path> app;
    std::optional<std::filesystem::path> install_dir;
    bool no_app = false;
    std::optional<std::string> releases;  // the bytes as given; not necessarily UTF-8
};

// The arguments, or the exit code once the parser has said what it had to: 0 after help
// or the version, 2 when the command line cannot be read.
std::variant<Args, int> parse_command_line(int argc, const char* const* argv);

}  // namespace hv::launcher
