#pragma once
// Another program's window on the tests' X server, closed the way a window manager closes it.
#include <sys/types.h>

namespace hv::monitor::testing {

// Sends WM_DELETE_WINDOW to the mapped top-level window of process `pid` until the process has
// ended. False when it did not end; the limit only keeps a test from hanging.
bool close_window_of(pid_t pid);

}  // namespace hv::monitor::testing
