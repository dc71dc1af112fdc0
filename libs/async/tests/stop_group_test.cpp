// A group of tasks on two loops asked to end by one call: each member's stop runs on its own
// loop and only while it is in the group; a late member is asked at once; the wait for the
// end lasts until the last member has left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/async/stop_group.hpp"

namespace hv::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sets `ended` once the group's end is seen on `io`.
void note_end(asio::io_context& io, StopGroup& group, bool& ended) {
    asio::co_spawn(
        io,
        [&group, &ended]() -> asio::awaitable<void> {
            co_await group.ended();
            ended = true;
        },
        asio::detached);
}

TEST(StopGroupTest, EachMemberIsStoppedOnItsOwnLoop) {
    asio::io_context first, second;
    StopGroup group;
    std::optional<bool> first_on_its_loop, second_on_its_loop;
    auto a =
        group.join(first.get_executor(), [&] { first_on_its_loop = first.get_executor().running_in_this_thread(); });
    auto b =
        group.join(second.get_executor(), [&] { second_on_its_loop = second.get_executor().running_in_this_thread(); });
    EXPECT_EQ(group.size(), 2u);

    group.stop();
    EXPECT_TRUE(group.stopping());
    EXPECT_FALSE(first_on_its_loop);  // not on the caller's thread
    first.poll();
    EXPECT_EQ(first_on_its_loop, true);
    EXPECT_FALSE(second_on_its_loop);
    second.poll();
    EXPECT_EQ(second_on_its_loop, true);
}

TEST(StopGroupTest, AMemberThatLeftBeforeItsTurnIsNotStopped) {
    asio::io_context io;
    StopGroup group;
    int stopped = 0;
    std::optional<StopGroup::Member> gone = group.join(io.get_executor(), [&] { ++stopped; });
    auto stays = group.join(io.get_executor(), [&] { stopped += 10; });
    group.stop();
    gone.reset();  // between the request and its turn on the loop
    io.poll();
    EXPECT_EQ(stopped, 10);
    group.stop();  // a second call asks no one again
    io.restart();
    io.poll();
    EXPECT_EQ(stopped, 10);
}

TEST(StopGroupTest, AMemberJoiningAfterTheStopIsAskedAtOnce) {
    asio::io_context io;
    StopGroup group;
    group.stop();
    bool stopped = false;
    auto late = group.join(io.get_executor(), [&] { stopped = true; });
    io.poll();
    EXPECT_TRUE(stopped);
}

TEST(StopGroupTest, TheEndComesWhenTheLastMemberHasLeft) {
    asio::io_context io;
    StopGroup group;
    std::optional<StopGroup::Member> a = group.join(io.get_executor(), [] {});
    std::optional<StopGroup::Member> b = group.join(io.get_executor(), [] {});
    bool ended = false;
    note_end(io, group, ended);
    a.reset();
    io.poll();
    EXPECT_FALSE(ended);  // not stopping yet
    group.stop();
    io.restart();
    io.poll();
    EXPECT_FALSE(ended);  // b is still there
    b.reset();
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(ended);
}

TEST(StopGroupTest, AnEmptyGroupHasEndedOnceStopped) {
    asio::io_context io;
    StopGroup group;
    bool ended = false;
    note_end(io, group, ended);
    io.poll();
    EXPECT_FALSE(ended);
    group.stop();
    io.restart();
    io.run_for(5s);
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace hv::async
