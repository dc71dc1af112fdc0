#pragma once
// What the launcher last told the application to show, or one of the application's own two
// states: before the first word from the launcher, and running without one.
#include <variant>

#include "hv/proto/app_pipe.hpp"

namespace hv::kiosk {

struct ScreenStarting {
    friend bool operator==(const ScreenStarting&, const ScreenStarting&) = default;
};
struct ScreenStandalone {
    friend bool operator==(const ScreenStandalone&, const ScreenStandalone&) = default;
};

using LauncherScreen = std::variant<ScreenStarting, ScreenStandalone, hv::proto::Screen>;

}  // namespace hv::kiosk
