#include "hv/hvk/iot_api.hpp"

namespace hv::hvk {

boost::asio::awaitable<Status> iot_api(const Context&, const cmd::IotApi&) { co_return not_built("iot-api"); }

}  // namespace hv::hvk
