#pragma once
// hv-boot's entry: the command line, the run before supervision (the agent folder's trust,
// the boot log, the key, the built-in agent, the trial time), the system log's entries, the
// read-only status command and the service shell around the run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "hv/boot/stop.hpp"
#include "hv/error.hpp"

namespace hv::boot {

namespace fs = std::filesystem;

// The program: 0 on success, 1 on the failures of its run, the parser's own codes for usage
// errors, help and the version.
int boot_main(int argc, const char* const* argv);
// True when the run failed before supervision (the program's own path is unknown).
bool boot_run(const fs::path& root, bool console, StopReceiver& stop);
// Prints what agent-slot.json says; changes nothing.
Status show_status(const fs::path& root, bool json);
// The system log's error entry under the source "hv-boot".
void report_event(const std::string& text);
// HV_BOOT_TRIAL_SECS: an unsigned decimal number, "+" allowed in front; else 420.
std::uint64_t trial_time_from(const char* text);

// The service shell.
Status run_service_dispatcher();
void service_main();
std::uint32_t service_control(std::uint32_t code);
// boot_run of the kiosk root as a service; its failure flag.
bool service_worker(StopReceiver& stop);

}  // namespace hv::boot
