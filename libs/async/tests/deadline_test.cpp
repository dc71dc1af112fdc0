// Races against a time limit: the task's value when it ends first, none when the time comes
// first, the loser cancelled and awaited either way, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/deadline.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/testing/clocks.hpp"

namespace hv::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ManualClock = ::hv::testing::ManualSteadyClock;

// co_spawn hands an exception that leaves the coroutine to this handler. Thrown again here, it
// comes out of poll() or run_for() and fails the test rather than being lost; a null pointer means
// a normal end.
void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
}

// Runs until nothing is left to do; a wait left behind would keep the loop going.
void run_out(asio::io_context& io) {
    // A poll() that ran out of work leaves the context stopped, and run_for() would then return at
    // once without running a handler.
    io.restart();
    io.run_for(20s);
    // run_for() returns when the work is gone or after 20 s, and only the first leaves the context
    // stopped. The assertion ends just this helper, so the test goes on after a failure.
    ASSERT_TRUE(io.stopped()) << "something still waits";
}

TEST(WithDeadlineTest, ATaskThatEndsFirstGivesItsValueAndEndsTheWaitForTheTime) {
    asio::io_context io;
    ManualClock clock;
    auto [tx, rx] = push_channel<int>();
    // The coroutine reads its captures from the lambda object, not from its own frame, so the
    // lambda is a named local that outlives the run.
    auto task = [&rx = rx]() -> asio::awaitable<int> {
        auto [ec, v] = co_await rx.async_receive();
        co_return v.value_or(-1);
    };
    // The outer optional tells whether the coroutine got its answer at all, the inner one whether
    // the task beat the time.
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await with_deadline(clock, 10s, task()); }, rethrow);
    // Runs the task and the clock's wait up to where both are parked, so that the push below meets
    // a race already under way.
    io.poll();
    EXPECT_EQ(clock.waiting(), 1u);
    EXPECT_FALSE(got);

    EXPECT_TRUE(tx.push(7));
    run_out(io);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7);
    // The clock never moved, so the wait did not come due: it was given up when the task won.
    EXPECT_EQ(clock.waiting(), 0u);
}

TEST(WithDeadlineTest, TheTimeComingFirstCancelsTheTaskWithoutAnException) {
    asio::io_context io;
    ManualClock clock;
    auto [tx, rx] = push_channel<int>();
    std::optional<boost::system::error_code> task_end;
    auto task = [&rx = rx, &task_end]() -> asio::awaitable<int> {
        auto [ec, v] = co_await rx.async_receive();
        task_end = ec;
        co_return v.value_or(-1);
    };
    std::optional<std::optional<int>> got;
    // The limit is a point in time here, where the test above passes a duration.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await with_deadline(clock, ManualClock::start + 10s, task()); },
        rethrow);
    io.poll();
    // 9 s leaves the race open; the 1 s further down makes exactly start + 10 s, so reaching the
    // limit already counts as its coming.
    clock.advance(9s);
    io.poll();
    EXPECT_FALSE(got);

    clock.advance(1s);
    run_out(io);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
    // task_end is set after the receive returns, so the task was resumed with the error and ran
    // on, rather than being dropped where it was parked.
    EXPECT_EQ(task_end, asio::error::operation_aborted);
    // The cancelled receive leaves the channel as it was.
    EXPECT_TRUE(tx.push(3));
    EXPECT_EQ(rx.try_receive(), 3);
}

TEST(WithDeadlineTest, TheExpiryActionEndsATaskThatCannotBeCancelled) {
    asio::io_context io;
    ManualClock clock;
    auto [tx, rx] = push_channel<int>();
    bool task_saw_the_end = false;
    auto task = [&rx = rx, &task_saw_the_end]() -> asio::awaitable<void> {
        // No cancellation reaches this wait, as with a WebSocket read between two steps.
        auto [ec, v] = co_await rx.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
        // No error and no value means the sender is gone; a cancelled receive would have brought
        // operation_aborted instead.
        task_saw_the_end = !ec && !v;
    };
    std::optional<bool> in_time;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The last argument runs when the time comes. Moving tx into a local destroys the
            // sender as the lambda returns, which ends the receive that cancellation cannot reach.
            in_time = co_await with_deadline(clock, 5s, task(), [&tx = tx] { auto gone = std::move(tx); });
        },
        rethrow);
    io.poll();
    clock.advance(5s);
    run_out(io);
    ASSERT_TRUE(in_time);
    // The task came to a normal end, but only after the limit, so the answer is still false.
    EXPECT_FALSE(*in_time);
    EXPECT_TRUE(task_saw_the_end);
}

TEST(WithDeadlineTest, ATaskWithoutAValueTellsWhetherItEndedInTime) {
    struct Case {
        bool task_ends_first;
        bool in_time;
    };
    // Each case gets its own loop, clock and channel: the first sends a value with the clock at
    // rest, the second moves the clock the full 1 s and sends nothing.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.task_ends_first);
        asio::io_context io;
        ManualClock clock;
        auto [tx, rx] = one_shot<int>();
        auto task = [&rx = rx]() -> asio::awaitable<void> { (void)co_await rx.async_receive(); };
        std::optional<bool> in_time;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { in_time = co_await with_deadline(clock, 1s, task()); }, rethrow);
        io.poll();
        if (c.task_ends_first)
            std::move(tx).send(1);
        else
            clock.advance(1s);
        run_out(io);
        ASSERT_TRUE(in_time);
        EXPECT_EQ(*in_time, c.in_time);
        EXPECT_EQ(clock.waiting(), 0u);
    }
}

TEST(WithDeadlineTest, AFaultOfTheTaskIsThrownOn) {
    asio::io_context io;
    ManualClock clock;
    auto task = []() -> asio::awaitable<int> {
        throw std::logic_error("broken");
        // Never reached, but it makes the lambda a coroutine; without it the throw would happen in
        // the call task(), before with_deadline had anything to await.
        co_return 0;
    };
    std::string caught;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Caught inside the coroutine, so the fault must come out of the co_await itself and
            // never gets to rethrow.
            try {
                (void)co_await with_deadline(clock, 10s, task());
            } catch (const std::logic_error& e) {
                caught = e.what();
            }
        },
        rethrow);
    run_out(io);
    EXPECT_EQ(caught, "broken");
    EXPECT_EQ(clock.waiting(), 0u);
}

TEST(WithDeadlineTest, TheRealClocksWaitEndsWithTheTask) {
    // Were the hour-long wait left running, the loop would not run out.
    asio::io_context io;
    std::optional<std::optional<int>> got;
    auto task = []() -> asio::awaitable<int> { co_return 5; };
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await with_deadline(SteadyClock::real(), 1h, task()); }, rethrow);
    // The 20 s bound in run_out is far below the hour, so a timer left behind fails the test
    // instead of holding it up.
    run_out(io);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 5);
}

TEST(WithDeadlineTest, TheRealClocksTimeEndsATaskThatNeverEnds) {
    asio::io_context io;
    auto [tx, rx] = push_channel<int>();
    auto task = [&rx = rx]() -> asio::awaitable<int> {
        // tx lives until the test ends and sends nothing, so only the 1 ms limit can end this
        // receive.
        auto [ec, v] = co_await rx.async_receive();
        co_return v.value_or(-1);
    };
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await with_deadline(SteadyClock::real(), 1ms, task()); },
        rethrow);
    run_out(io);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
}

}  // namespace
}  // namespace hv::async
