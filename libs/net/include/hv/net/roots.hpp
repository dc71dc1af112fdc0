#pragma once
// The public roots a wss:// server's certificate must lead to, carried in the program: taken
// from Debian's ca-certificates when the program was built, never from this PC's store.
#include <cstddef>
#include <string_view>

#include "hv/crypto/tls.hpp"

namespace hv::net {

std::string_view builtin_roots_pem();
std::size_t builtin_root_count();
// The roots as a client context, read once per process.
const crypto::TlsContext& builtin_roots();

}  // namespace hv::net
