#pragma once
// The administrator commands: `check` shows what the service would do, `restore` writes the
// recorded originals back, `auto-logon` takes the kiosk account's password once and switches
// automatic logon on. Each writes its report to `out` and gives the exit code.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "hv/agent/config.hpp"
#include "hv/agent/console_return.hpp"
#include "hv/agent/machine.hpp"
#include "hv/agent/main.hpp"
#include "hv/error.hpp"
#include "hv/platform/sim.hpp"

namespace hv::agent {

// What the commands reach; tests give their own.
struct AdminSeams {
    platform::SimRoot sim = platform::SimRoot::from_env();
    std::function<void(std::chrono::milliseconds)> sleep = MachineSeams::default_sleep;
    std::chrono::milliseconds logon_limit = std::chrono::seconds(120);
    // Why the agent folder cannot be trusted, or none.
    std::function<std::optional<std::string>(const std::filesystem::path& agent, const std::filesystem::path& root)>
        folder_problem = default_folder_problem;
    std::function<std::optional<ConsoleUser>(const platform::SimRoot&)> console_user = query_console_user;

    MachineSeams machine() const;
    static std::optional<std::string> default_folder_problem(const std::filesystem::path& agent,
                                                             const std::filesystem::path& root);
};

Result<int> run_check(const std::filesystem::path& root, const CheckCommand& command, std::ostream& out,
                      const AdminSeams& seams = {});
Result<int> run_restore(const std::filesystem::path& root, const RestoreCommand& command, std::ostream& out,
                        const AdminSeams& seams = {});
Result<int> run_auto_logon(const std::filesystem::path& root, const AutoLogonCommand& command, std::ostream& out,
                           const AdminSeams& seams = {});

// The three commands as the main body hands them out, writing to standard output.
Commands admin_commands();

}  // namespace hv::agent
