/*
 * Removes the remote debugging variable from the process environment, with a warning, unless it
 * holds a bare port or a loopback host with a port.
 */
#include "hv/kiosk/devtools.hpp"

#include <cstdlib>
#include <string>

#include "hv/log.hpp"

namespace hv::kiosk {
namespace {

constexpr hv::log::Target logger("hv_kiosk");

bool is_port(std::string_view s) {
    // Five digits at most keep the sum far from overflow: 99999 is computed in full and then
    // refused by the range check.
    if (s.empty() || s.size() > 5) return false;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

bool remote_debugging_allowed(std::string_view value) {
    if (is_port(value)) return true;
    for (std::string_view host : {"127.0.0.1:", "localhost:"})
        if (value.starts_with(host)) return is_port(value.substr(host.size()));
    return false;
}

void limit_remote_debugging() {
    const char* value = std::getenv(remote_debugging_variable);
    if (!value) return;
    // Copied because unsetenv may invalidate the pointer from getenv, and the warning still needs
    // the value.
    const std::string text = value;
    if (remote_debugging_allowed(text)) return;
    ::unsetenv(remote_debugging_variable);
    logger.warn("원격 디버깅은 루프백 주소에서만 연다. 끈다",
                {{"variable", remote_debugging_variable}, {"value", text}});
}

}  // namespace hv::kiosk
