#pragma once
// The web view's remote debugging port: anyone who reaches it controls the pages, so it may
// listen on the loopback interface only.
#include <string_view>

namespace hv::kiosk {

inline constexpr const char* remote_debugging_variable = "QTWEBENGINE_REMOTE_DEBUGGING";

// True for the values the web view reads as a loopback listener: a port alone (it then listens
// on 127.0.0.1), or "127.0.0.1:<port>" or "localhost:<port>".
bool remote_debugging_allowed(std::string_view value);

// Clears the variable, with a warning, when it asks for anything but loopback; before the web
// view starts.
void limit_remote_debugging();

}  // namespace hv::kiosk
