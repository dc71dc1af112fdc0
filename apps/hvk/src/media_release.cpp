#include "hv/hvk/media_release.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> release_media(const Context&, const rel::Media&) {
    co_return not_built("release media");
}

}  // namespace hv::hvk
