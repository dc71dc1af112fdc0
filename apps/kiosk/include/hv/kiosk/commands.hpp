#pragma once
// The commands the pages call: every feature's, gathered in one table (command_table.hpp).
#include "hv/kiosk/command_table.hpp"

namespace hv::kiosk {

// The shell's own commands.
void add_shell_commands(CommandTable& table);

// Every command of the application.
CommandTable kiosk_commands();

}  // namespace hv::kiosk
