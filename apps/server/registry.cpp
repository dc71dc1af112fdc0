#include "registry.hpp"

#include "link_types.hpp"

namespace hv::server {

// The server's own instantiation, compiled once here.
template class BasicDeviceRegistry<LinkReport, LinkHost>;

}  // namespace hv::server
