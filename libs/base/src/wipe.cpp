/*
 * Zeroes a string's whole buffer, spare capacity included, then empties it.
 */
#include "hv/wipe.hpp"

#include <string.h>

namespace hv {

void wipe(std::string& secret) {
    ::explicit_bzero(secret.data(), secret.capacity());
    secret.clear();
}

}  // namespace hv
