#pragma once
// The service manager as a service process meets it: the dispatcher that runs the service's
// main function, the control handler it registers, and the status reports it sends. Here,
// with HV_SCM_SOCKET naming a Unix socket (a test's stand-in manager), the dispatcher
// connects there, runs the main function on a new thread, hands each control code it reads
// (one decimal number a line) to the handler and writes every status report and handler
// result back as one JSON line. Without it, the dispatcher fails as outside a service.
#include <cstdint>
#include <functional>
#include <string_view>

#include "hv/error.hpp"

namespace hv::platform::service {

// States, accepted controls, control codes and error codes by their Windows numbers.
constexpr std::uint32_t stopped = 1, stop_pending = 3, running = 4;
constexpr std::uint32_t accept_stop = 0x1, accept_shutdown = 0x4;
constexpr std::uint32_t control_stop = 1, control_interrogate = 4, control_shutdown = 5;
constexpr std::uint32_t no_error = 0, error_call_not_implemented = 120, error_service_specific = 1066,
                        error_not_a_service = 1063;

struct ServiceStatus {
    std::uint32_t state = stopped;
    std::uint32_t controls = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_exit_code = 0;
    std::uint32_t wait_hint_ms = 0;
};

// Runs `service_main` as the service `name` and returns once it has returned. The error
// "... (os error 1063)" when this process was not started by the service manager.
Status run_dispatcher(std::string_view name, std::function<void()> service_main);
// Registers the control handler; false when the manager does not take it.
bool register_handler(std::string_view name, std::function<std::uint32_t(std::uint32_t code)> handler);
void set_status(const ServiceStatus& status);

}  // namespace hv::platform::service
