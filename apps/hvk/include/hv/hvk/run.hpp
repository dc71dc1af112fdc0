#pragma once
// hvk's spine: one subcommand per process. `run` parses the command line, hands the chosen
// subcommand to its handler and turns a failure into the failure report and the exit code.
#include <string>
#include <vector>

namespace hv::hvk {

// Runs one command line (the arguments after the program name) and gives the exit code.
// `before_work` runs once a subcommand is about to run: never for help, the version or a
// usage error, which print and end at once.
int run(const std::vector<std::string>& words, void (*before_work)() = nullptr);

}  // namespace hv::hvk
