/*
 * When built with HV_CRASH_POINTS, ends the process with SIGKILL at the point HV_CRASH_AT names,
 * so no destructors or exit handlers run; otherwise crash_point does nothing.
 */
#include "hv/crash_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace hv {

#ifdef HV_CRASH_POINTS
void crash_point(std::string_view name) {
    const char* at = std::getenv("HV_CRASH_AT");
    if (at && name == at) ::kill(::getpid(), SIGKILL);
}
bool crash_points_compiled() { return true; }
#else
void crash_point(std::string_view) {}
bool crash_points_compiled() { return false; }
#endif

}  // namespace hv
