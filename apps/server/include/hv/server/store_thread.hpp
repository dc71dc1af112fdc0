#pragma once
// The thread that makes the store's writes. A commit waits for the disk to flush; made on a
// network loop, it would hold up every link served by that loop. A task hands the write
// here and waits for its outcome without holding its loop, so its answer still follows the
// committed change. One thread: writes are made one after another in the order handed
// over, as the store's one writing connection makes them anyway.
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "hv/async/channel.hpp"

namespace hv::server {

class StoreThread {
public:
    StoreThread() = default;
    StoreThread(const StoreThread&) = delete;
    StoreThread& operator=(const StoreThread&) = delete;
    // Makes the writes already handed over; their waiters may be gone by then.
    ~StoreThread() { join(); }
    // The same, before the server's loops are freed: a write finishing later would hand its
    // waiter to a loop that is gone. Called once the loops have stopped.
    void join() { pool_.join(); }

    // Runs `job` on the store's thread and gives what it returned; a job that throws throws
    // here. The job owns what it uses, or borrows it from the server state: the waiting task
    // may be gone before the job is done. It never waits for a network loop. Pass a named
    // job: g++ 12 copies a temporary coroutine argument bytewise into the frame.
    template <class F>
    auto run(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_void_v<R>);
        using Outcome = std::variant<R, std::exception_ptr>;
        auto [answer, answered] = async::one_shot<Outcome>();
        boost::asio::post(pool_, [job = std::move(job), answer = std::move(answer)]() mutable {
            std::optional<Outcome> out;
            try {
                out.emplace(std::in_place_index<0>, job());
            } catch (...) {
                out.emplace(std::in_place_index<1>, std::current_exception());
            }
            std::move(answer).send(std::move(*out));
        });
        auto [ec, got] = co_await answered.async_receive();
        if (ec || !got) throw std::runtime_error("저장 작업이 끝나기 전에 서버가 멈췄다");
        if (auto* e = std::get_if<1>(&*got)) std::rethrow_exception(*e);
        co_return std::move(std::get<0>(*got));
    }

    // Runs `job` on the store's thread, answering whoever waits for it by itself.
    template <class F>
    void post(F job) {
        boost::asio::post(pool_, std::move(job));
    }

private:
    boost::asio::thread_pool pool_{1};
};

}  // namespace hv::server
