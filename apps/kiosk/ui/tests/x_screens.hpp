#pragma once
// Which X screen of the tests' display holds a top-level window of a given title: the web
// view reports the primary screen to its pages whichever screen its window is on, so the
// window's place is read from the X server itself.
#include <optional>
#include <string>

namespace hv::kiosk::window_testing {

struct XWindow {
    int screen = -1;
    int width = 0;
    int height = 0;
};

std::optional<XWindow> find_x_window(const std::string& display, const std::string& title);

}  // namespace hv::kiosk::window_testing
