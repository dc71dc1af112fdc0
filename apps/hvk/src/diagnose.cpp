#include "hv/hvk/diagnose.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> diagnose(const Context&, const cmd::Diagnose&) { co_return not_built("diagnose"); }

}  // namespace hv::hvk
