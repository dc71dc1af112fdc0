#pragma once
// Power cuts at chosen moments, for tests: where HV_CRASH_AT names the point, the process
// kills itself there with SIGKILL, as a cut would stop it. Compiled in only in test builds
// (Debug); elsewhere a point does nothing.
#include <string_view>

namespace hv {

void crash_point(std::string_view name);
// Whether this build has the points, so a test can tell a point that did not fire.
bool crash_points_compiled();

}  // namespace hv
