#pragma once
// A task started on a client's loop whose result the client waits for by running that loop.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace hv::testing::detail {

// Shared with the task, which may finish after the wait has given up on it.
template <class T>
std::shared_ptr<std::optional<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        io,
        [](boost::asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) -> boost::asio::awaitable<void> {
            *out = co_await std::move(task);
        }(std::move(task), out),
        boost::asio::detached);
    return out;
}

}  // namespace hv::testing::detail
