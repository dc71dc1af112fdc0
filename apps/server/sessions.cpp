#include "sessions.hpp"

#include "link_types.hpp"

namespace hv::server {

// The server's own instantiation, compiled once here.
template class BasicSessionTable<LinkCommand, LinkReply>;

}  // namespace hv::server
