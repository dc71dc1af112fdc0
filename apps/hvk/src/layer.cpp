#include "hv/hvk/layer.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> release_agent(const Context&, const rel::Agent&) {
    co_return not_built("release agent");
}

boost::asio::awaitable<Status> release_launcher(const Context&, const rel::Launcher&) {
    co_return not_built("release launcher");
}

}  // namespace hv::hvk
