#pragma once
#include <string_view>

namespace hv::kiosk::feeds {

// The agencies' and the portal's sites answer a browser; the news and the market service both
// say they are one, and send no other header of their own.
inline constexpr std::string_view browser_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36";

}  // namespace hv::kiosk::feeds
