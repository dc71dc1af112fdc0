#pragma once
// Threads for work that blocks: the store's writes (a commit waits for the disk to flush) and
// password checks (argon2 takes 19 MiB and two passes). Made on a network loop, either would
// hold up every link served by that loop. A task hands the work here and waits for its outcome
// without holding its loop, so its answer still follows the committed change. The server state
// owns them and they are joined once the loops stop, before the loops are freed.
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "hv/async/channel.hpp"

namespace hv::server {

// Runs what it is given on a worker pool, queued behind what waits there. A completion bound
// to it that is not due yet (a reply still awaited) is no work of the pool's: it does not hold
// up the pool's join, and one still waiting when the pool goes is dropped unrun.
class WorkerExecutor {
public:
    explicit WorkerExecutor(boost::asio::thread_pool& pool) : pool_(&pool) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    template <class F>
    void execute(F&& f) const {
        boost::asio::post(*pool_, std::forward<F>(f));
    }
    friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept { return a.pool_ != b.pool_; }

private:
    boost::asio::thread_pool* pool_;
};

class Workers {
public:
    explicit Workers(std::size_t threads) : pool_(threads) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Finishes the work already handed over; its waiters may be gone by then.
    ~Workers() { join(); }
    // The same, before the server's loops are freed: work finishing later would hand its
    // waiter to a loop that is gone. Called once the loops have stopped.
    void join() { pool_.join(); }

    // Runs `job` on a worker and gives what it returned; a job that throws throws here. The job owns what it uses, or
    // borrows it from the server state: the waiting task may be gone before the job is done. It never waits for a
    // network loop. Pass a named job (g++ 12 rule: hv/async/named_arguments.hpp).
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

    // Runs `job` on a worker, answering whoever waits for it by itself.
    template <class F>
    void post(F job) {
        boost::asio::post(pool_, std::move(job));
    }

    // For a completion that is to run on a worker, not on the loop that completes it.
    WorkerExecutor executor() { return WorkerExecutor(pool_); }

private:
    boost::asio::thread_pool pool_;
};

}  // namespace hv::server
