#pragma once
// The whole program behind main(): its command line, logging, the web view's start-up and the
// shell. `options` come filled with what the command line cannot set.
#include "shell.hpp"

namespace hv::kiosk::ui {

int kiosk_main(int argc, char** argv, ShellOptions options);

}  // namespace hv::kiosk::ui
