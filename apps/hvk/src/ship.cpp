#include "hv/hvk/ship.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> ship(const Context&, const rel::Ship&) { co_return not_built("release ship"); }

}  // namespace hv::hvk
