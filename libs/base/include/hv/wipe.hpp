#pragma once
// Secrets held in strings are overwritten before their memory is given back.
#include <string>

namespace hv {

// Zeroes the string's whole buffer, not only its characters (a moved-from short string keeps
// its characters in place), and leaves it empty.
void wipe(std::string& secret);

}  // namespace hv
