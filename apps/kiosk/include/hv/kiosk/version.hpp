#pragma once
#include <string_view>

namespace hv::kiosk {

// The version the application says in its hello and sends to the IoT service.
inline constexpr std::string_view app_version = "0.1.0";

}  // namespace hv::kiosk
