#pragma once
// Reading from the operator at a console: one line from a descriptor, and a password typed
// on the controlling terminal without echo. Lines are taken byte by byte, so nothing after
// the line leaves the descriptor. A failed read wipes what was read so far.
#include <string>

#include "hv/error.hpp"
#include "hv/wipe.hpp"

namespace hv {

// One line up to and including its line feed, or to the end of input (possibly empty).
Result<std::string> read_line(int fd);

// The answer typed on the controlling terminal (/dev/tty) with echo off, without its line end.
// The line end still shows, so what follows starts on a new line. Text that is no UTF-8 fails.
Result<std::string> prompt_hidden(const char* prompt);

// "UTF-8 이 아닌 바이트가 있다", the refusal of a line that is no UTF-8.
inline constexpr const char* not_utf8_text = "UTF-8 이 아닌 바이트가 있다";

}  // namespace hv
