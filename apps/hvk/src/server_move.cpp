#include "hv/hvk/server_move.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> move_server(const Context&, const cmd::MoveServer&) {
    co_return not_built("move-server");
}

}  // namespace hv::hvk
