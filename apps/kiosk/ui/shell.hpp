#pragma once
// The application's shell: the Asio loop the commands and tasks run on, the shared state, and
// the two windows with their pages. Made after the application object, on its thread.
#include <functional>

#include "hv/kiosk/commands.hpp"

namespace hv::kiosk::ui {

struct ShellOptions {
    // Ordinary windows instead of full screen, for a desktop and the tests.
    bool windowed = false;
    // Adds commands beside the application's own; the window tests' probe program is its user.
    std::function<void(CommandTable&)> more_commands;
};

// Opens the windows and runs until the application quits; the exit code.
int run_shell(const ShellOptions& options);

}  // namespace hv::kiosk::ui
