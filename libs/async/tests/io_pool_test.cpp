// IoPool: each loop runs on one thread of its own, and a loop's steps stay on its thread.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "hv/async/io_pool.hpp"

namespace hv::async {
namespace {

namespace asio = boost::asio;

// The thread each of `rounds` steps posted to `loop` ran on.
std::vector<std::thread::id> threads_of(asio::io_context& loop, int rounds) {
    std::vector<std::future<std::thread::id>> ran;
    for (int i = 0; i < rounds; ++i) {
        // Shared with the posted step, so the promise lives until that step has run, after this
        // iteration is over.
        auto done = std::make_shared<std::promise<std::thread::id>>();
        ran.push_back(done->get_future());
        asio::post(loop, [done] { done->set_value(std::this_thread::get_id()); });
    }
    std::vector<std::thread::id> ids;
    // get() blocks until the step has run, so the loop must already be running on another thread,
    // or this would hang.
    for (auto& f : ran) ids.push_back(f.get());
    return ids;
}

TEST(IoPoolTest, StartRunsEveryLoopOnAThreadOfItsOwn) {
    IoPool pool(3);
    ASSERT_EQ(pool.size(), 3u);
    pool.start();
    std::set<std::thread::id> loops;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        auto ids = threads_of(pool.at(i), 20);
        // Twenty equal ids collapse to one entry; a second entry would mean a step ran on another
        // thread.
        std::set<std::thread::id> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), 1u) << "loop " << i << " ran on several threads";
        EXPECT_FALSE(distinct.contains(std::this_thread::get_id()));
        loops.insert(ids.front());
    }
    // One id per loop went in, so three entries mean that no two loops share a thread.
    EXPECT_EQ(loops.size(), 3u);
    pool.stop();
    pool.join();
}

TEST(IoPoolTest, RunServesTheFirstLoopOnTheCallingThreadUntilStopped) {
    IoPool pool(2);
    std::thread::id first, second;
    asio::post(pool.first(), [&] { first = std::this_thread::get_id(); });
    // The stop is queued behind the first loop's own step, and only after `second` is written, so
    // both ids are set when run() returns.
    asio::post(pool.at(1), [&] {
        second = std::this_thread::get_id();
        // Lets run() return once both loops have had their step.
        asio::post(pool.first(), [&pool] { pool.stop(); });
    });
    pool.run();
    EXPECT_EQ(first, std::this_thread::get_id());
    EXPECT_NE(second, std::this_thread::get_id());
    // A default id names no thread, so this shows that the second loop's step did run.
    EXPECT_NE(second, std::thread::id{});
}

TEST(IoPoolTest, NextTakesTheLoopsInTurn) {
    IoPool pool(3);
    std::vector<asio::io_context*> order;
    // Six calls over three loops give 0, 1, 2, 0, 1, 2, compared by address below.
    for (int i = 0; i < 6; ++i) order.push_back(&pool.next());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(order[i], &pool.at(i));
        EXPECT_EQ(order[i + 3], &pool.at(i));
    }
    // A pool asked for no loops still has one.
    EXPECT_EQ(IoPool(0).size(), 1u);
}

}  // namespace
}  // namespace hv::async
