#pragma once
// The completion token of every wait in a coroutine: the operation's error and values come
// back as one tuple, so a wait reads `auto [ec, n] = co_await op(..., use_tuple);` and an
// ended connection or a cancelled wait is a value to look at, not an exception.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hv::async {

using UseTuple = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
inline constexpr UseTuple use_tuple{boost::asio::use_awaitable};

}  // namespace hv::async
