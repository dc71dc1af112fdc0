#pragma once
// Another program's window on the tests' X server, closed the way a window manager closes it.
#include <sys/types.h>

#include <optional>

namespace hv::monitor::testing {

// Sends WM_DELETE_WINDOW to the mapped top-level window of process `pid` until the process has
// ended. False when it did not end; the limit only keeps a test from hanging.
bool close_window_of(pid_t pid);

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// Where the top-left corner of the mapped top-level window of process `pid` lies on the screen;
// none while it has no such window.
std::optional<ScreenPoint> window_origin_of(pid_t pid);

// A left click at `at` on the screen through the XTEST extension: input the X server makes as it
// makes a person's, which Qt takes (it ignores events another client sends). False when the
// extension is missing or the server cannot be reached.
bool click_on_screen(ScreenPoint at);

}  // namespace hv::monitor::testing
