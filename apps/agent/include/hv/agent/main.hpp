#pragma once
// The agent's command line, its logger and the main body that runs the default run or one
// administrator command.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "hv/agent/run.hpp"
#include "hv/agent/version.hpp"
#include "hv/error.hpp"

namespace hv::agent {

// Shows everything without changing anything.
struct CheckCommand {
    std::optional<std::string> config;  // instead of <root>/agent/config.json
    bool json = false;
    friend bool operator==(const CheckCommand&, const CheckCommand&) = default;
};
// Writes every recorded original back.
struct RestoreCommand {
    bool dry_run = false;
    bool force = false;
    bool json = false;
    friend bool operator==(const RestoreCommand&, const RestoreCommand&) = default;
};
// Takes the kiosk account's password once over the logon pipe. The texts are checked by the
// command, not by the parser.
struct AutoLogonCommand {
    std::string pipe;
    std::string user;
    std::string domain;
    friend bool operator==(const AutoLogonCommand&, const AutoLogonCommand&) = default;
};
using AgentCommand = std::variant<CheckCommand, RestoreCommand, AutoLogonCommand>;

// No command: the default run, as hv-boot starts the agent.
struct Args {
    std::optional<AgentCommand> command;
};

// The arguments, or the exit code once the parser has said what it had to: 0 after help or
// the version, 2 when the command line cannot be read.
std::variant<Args, int> parse_command_line(int argc, const char* const* argv);

// The process-wide logger, installed once before anything is logged: the filter from HV_LOG,
// lines on standard error, coloured only when standard output is a terminal.
void install_logger();

// What the main body hands each run to. The service loop never returns.
struct Commands {
    std::function<void(const std::filesystem::path& root, const AgentIdentity& identity, bool preview)> run_service;
    std::function<Result<int>(const std::filesystem::path& root, const CheckCommand&)> run_check;
    std::function<Result<int>(const std::filesystem::path& root, const RestoreCommand&)> run_restore;
    std::function<Result<int>(const std::filesystem::path& root, const AutoLogonCommand&)> run_auto_logon;
};

// Finds the kiosk root first, then runs the default run or the one command. The exit code of
// a command, or its error for the entry to print.
Result<int> dispatch_command(std::optional<AgentCommand> command, const Commands& commands);

}  // namespace hv::agent
