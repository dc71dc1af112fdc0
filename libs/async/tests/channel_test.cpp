// The one-shot and push channels on a real run time: values in order, the end of either
// side, cancellation, and parked receives at the end of the run time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hv/async/channel.hpp"

namespace hv::async {
namespace {

namespace asio = boost::asio;

TEST(ChannelTest, AParkedReceiveWakesOnAPushFromAnotherThread) {
    asio::io_context io;
    auto [tx, rx] = push_channel<int>();
    std::vector<int> got;
    asio::co_spawn(
        io,
        [&rx = rx, &got]() -> asio::awaitable<void> {
            while (auto v = co_await rx.receive()) got.push_back(*v);
        },
        asio::detached);
    std::thread pusher([tx = std::move(tx)]() mutable {
        for (int i = 1; i <= 100; ++i) tx.push(i);
        // Dropping the sender ends the channel after what was queued.
    });
    // Returns when the coroutine is done. The test needs a parked receive to count as work of the
    // loop, or run() could end before the other thread has pushed all 100.
    io.run();
    pusher.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i + 1);
}

TEST(ChannelTest, OneShotGivesItsValueOrItsEnd) {
    asio::io_context io;
    auto [tx1, rx1] = one_shot<std::string>();
    auto [tx2, rx2] = one_shot<std::string>();
    // The second starts as "unset", so the empty result checked below must have come from its
    // receive.
    std::optional<std::string> first, second = "unset";
    asio::co_spawn(
        io, [&rx1 = rx1, &first]() -> asio::awaitable<void> { first = co_await rx1.receive(); }, asio::detached);
    asio::co_spawn(
        io, [&rx2 = rx2, &second]() -> asio::awaitable<void> { second = co_await rx2.receive(); }, asio::detached);
    io.poll();
    EXPECT_TRUE(std::move(tx1).send("approved"));
    { auto dropped = std::move(tx2); }
    io.run();
    EXPECT_EQ(first, "approved");
    EXPECT_EQ(second, std::nullopt);
}

TEST(ChannelTest, SendingToAGoneReceiverSaysSo) {
    auto [tx, rx] = one_shot<int>();
    { auto gone = std::move(rx); }
    // The receiver was moved into a local that died at the brace. The sender can ask about that
    // without being used up; send() takes it as an rvalue and tells the same by returning false.
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(std::move(tx).send(1));
}

TEST(ChannelTest, AReceiveLosingARaceIsCancelled) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx, rx] = push_channel<int>();
    bool timer_won = false;
    asio::co_spawn(
        io,
        [&rx = rx, &timer_won, &io]() -> asio::awaitable<void> {
            asio::steady_timer t(io, std::chrono::milliseconds(0));
            // Nothing is pushed, so the timer, due at once, wins. The || then cancels the receive
            // and waits for it to finish too; index 1 is the second operand.
            auto r = co_await (rx.async_receive(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
            timer_won = r.index() == 1;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(timer_won);
    // The channel is still usable after the cancelled receive.
    EXPECT_TRUE(tx.push(7));
    EXPECT_EQ(rx.try_receive(), 7);
}

// Both sides of a race come ready in one step: a receive would hand the loser's value to a
// result the race drops; a readiness wait leaves it queued.
TEST(ChannelTest, ARaceOfReadinessLosesNoValue) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [atx, arx] = push_channel<int>();
    auto [btx, brx] = push_channel<int>();
    std::optional<std::size_t> winner;
    asio::co_spawn(
        io,
        [&arx = arx, &brx = brx, &winner]() -> asio::awaitable<void> {
            auto r = co_await (arx.ready() || brx.ready());
            winner = r.index();
        },
        asio::detached);
    io.poll();
    ASSERT_FALSE(winner);  // parked on both
    // Both are pushed before the loop runs again, so both waits are ready before either can cancel
    // the other.
    EXPECT_TRUE(atx.push(1));
    EXPECT_TRUE(btx.push(2));
    io.run();
    // Which side wins is left open: the test asks that there is a winner and that both values are
    // still queued.
    ASSERT_TRUE(winner);
    EXPECT_EQ(arx.try_receive(), 1);
    EXPECT_EQ(brx.try_receive(), 2);
}

TEST(ChannelTest, AReadinessWaitEndsAtTheEndAndTakesNothing) {
    asio::io_context io;
    auto [tx, rx] = push_channel<int>();
    EXPECT_TRUE(tx.push(5));
    int rounds = 0;
    asio::co_spawn(
        io,
        [&rx = rx, &rounds]() -> asio::awaitable<void> {
            co_await rx.ready();  // at once: a value waits
            ++rounds;
            co_await rx.ready();  // still at once: it was not taken
            ++rounds;
            EXPECT_EQ(rx.try_receive(), 5);
            co_await rx.ready();  // parked until the sender goes
            ++rounds;
        },
        asio::detached);
    io.poll();
    // Two rounds pass on the queued 5; the third wait parks because the queue is empty by then,
    // and the sender's end has to wake it.
    EXPECT_EQ(rounds, 2);
    { auto gone = std::move(tx); }
    io.run();
    EXPECT_EQ(rounds, 3);
    EXPECT_TRUE(rx.is_closed());
}

TEST(ChannelTest, TasksParkedWhenTheRunTimeEndsAreDropped) {
    // A leak here shows under the address sanitizer: the parked task owns its channel.
    auto io = std::make_unique<asio::io_context>();
    auto [tx, rx] = push_channel<int>();
    auto keep = std::make_shared<int>(0);
    // The task's closure takes over the strong reference, so this pointer tells whether the
    // closure is still alive.
    std::weak_ptr<int> watch = keep;
    asio::co_spawn(
        *io,
        [rx = std::move(rx), keep = std::move(keep)]() mutable -> asio::awaitable<void> {
            auto& r = rx;
            (void)co_await r.receive();
        },
        asio::detached);
    io->poll();
    EXPECT_FALSE(watch.expired());
    // This is unique_ptr's reset: it destroys the context, and with it the parked coroutine and
    // its closure, though the sender still lives.
    io.reset();
    EXPECT_TRUE(watch.expired());
}

// The sender goes away on another thread while the receiver is parked.
template <class Make, class Drop>
void closed_under_a_waiter(Make make, Drop drop) {
    asio::io_context io;
    auto [tx, rx] = make();
    // Stays empty until the receive completes, which is how the test sees that it is parked; the
    // -1 below likewise differs from the empty value that the end gives.
    std::optional<boost::system::error_code> ec;
    std::optional<int> value = -1;
    asio::co_spawn(
        io,
        [&rx = rx, &ec, &value]() -> asio::awaitable<void> {
            auto [e, v] = co_await rx.async_receive();
            ec = e;
            value = v;
        },
        asio::detached);
    io.poll();
    ASSERT_FALSE(ec);
    std::thread closer([&tx = tx, &drop] { drop(tx); });
    io.run();
    closer.join();
    // The end of a channel comes as a clear code with no value, so a reader has to look at both.
    EXPECT_EQ(ec, boost::system::error_code{});
    EXPECT_EQ(value, std::nullopt);
    EXPECT_TRUE(rx.is_closed());
}

TEST(ChannelTest, TheSenderGoingAwayWakesAParkedReceiverWithTheEnd) {
    closed_under_a_waiter([] { return one_shot<int>(); }, [](OneShotSender<int>& tx) { auto gone = std::move(tx); });
    closed_under_a_waiter([] { return push_channel<int>(); }, [](PushSender<int>& tx) { auto gone = std::move(tx); });
}

TEST(ChannelTest, WhatWasPushedBeforeTheSenderWentIsStillReceived) {
    asio::io_context io;
    auto [tx, rx] = push_channel<int>();
    EXPECT_TRUE(tx.push(1));
    EXPECT_TRUE(tx.push(2));
    { auto gone = std::move(tx); }
    // Closed, for the receiver, means ended and drained: with 1 and 2 still queued it is not yet.
    EXPECT_FALSE(rx.is_closed());
    std::vector<int> got;
    asio::co_spawn(
        io,
        [&rx = rx, &got]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, v] = co_await rx.async_receive();
                if (ec || !v) co_return;
                got.push_back(*v);
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(rx.is_closed());
}

TEST(ChannelTest, AGoneReceiverRefusesPushesAndDropsWhatWasQueued) {
    auto [tx, rx] = push_channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    std::weak_ptr<int> watch = queued;
    EXPECT_TRUE(tx.push(std::move(queued)));
    EXPECT_FALSE(tx.is_closed());
    // Closing destroys the queued value at once, not when the sender goes: the weak pointer
    // expires while tx is still alive.
    rx.close();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.push(std::make_shared<int>(2)));
}

TEST(ChannelTest, AClonedSenderKeepsTheChannelOpenUntilTheLastEndGoes) {
    asio::io_context io;
    auto [tx, rx] = push_channel<int>();
    auto second = tx.clone();
    EXPECT_TRUE(tx.push(1));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(second.push(2));
    EXPECT_FALSE(rx.is_closed());
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&rx = rx, &got, &ended]() -> asio::awaitable<void> {
            while (auto v = co_await rx.receive()) got.push_back(*v);
            ended = true;
        },
        asio::detached);
    io.poll();
    // The first sender is gone and both values are taken, yet the loop has not ended: the clone
    // holds the channel open and the receive is parked again.
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_FALSE(ended);
    { auto gone = std::move(second); }
    io.run();
    EXPECT_TRUE(ended);
}

TEST(ChannelTest, ASendToAGoneReceiverHandsTheValueBack) {
    auto [tx, rx] = push_channel<std::unique_ptr<int>>();
    ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
    rx.close();
    // Unlike push(), which says no more than false, a failed send() returns the value as its
    // error, so a move-only one such as this pointer is not lost.
    auto back = tx.send(std::make_unique<int>(7));
    ASSERT_FALSE(back);
    ASSERT_NE(back.error(), nullptr);
    EXPECT_EQ(*back.error(), 7);
}

// A receiver on a thread without Asio: woken once per batch, it drains with try_receive.
TEST(ChannelTest, AWakerIsCalledOncePerBatchAndAtTheEnd) {
    auto [tx, rx] = push_channel<int>();
    int wakes = 0;
    rx.set_waker([&wakes] { ++wakes; });
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(tx.push(1));
    EXPECT_TRUE(tx.push(2));
    // One wake for two pushes: the second finds the first still waiting. The count grows again
    // after the queue was drained, to 2 for the push of 3 and to 3 for the end.
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_TRUE(tx.push(3));
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(rx.try_receive(), 3);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    { auto gone = std::move(tx); }
    EXPECT_EQ(wakes, 3);
    EXPECT_TRUE(rx.is_closed());
}

TEST(ChannelTest, AWakerSetLateIsCalledAtOnceForWhatIsWaiting) {
    auto [tx, rx] = push_channel<int>();
    EXPECT_TRUE(tx.push(1));
    int wakes = 0;
    rx.set_waker([&wakes] { ++wakes; });
    // The push came before the waker, so without this call the queued value would lie there
    // unannounced.
    EXPECT_EQ(wakes, 1);
}

TEST(ChannelTest, NoWakerRunsOnceTheReceiverHasGone) {
    auto [tx, rx] = push_channel<int>();
    auto watch = std::make_shared<int>(0);
    std::weak_ptr<int> held = watch;
    // The waker holds the one strong reference, so the weak pointer expires as soon as the waker
    // is destroyed.
    rx.set_waker([watch = std::move(watch)] { ++*watch; });
    rx.close();
    // The waker and what it holds went with the receiver.
    EXPECT_TRUE(held.expired());
    EXPECT_FALSE(tx.push(1));
}

TEST(ChannelTest, AWakerHearsSendersOnOtherThreads) {
    auto [tx, rx] = push_channel<int>();
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    rx.set_waker([&] {
        // Pushes call this on the sender's thread, hence the lock; the flag keeps a wake that
        // comes while the loop below is not waiting.
        std::lock_guard lock(mu);
        woken = true;
        cv.notify_one();
    });
    // The closure owns the sender and goes with the thread, which ends the channel and gives the
    // last wake.
    std::thread sender([tx = std::move(tx)]() mutable {
        for (int i = 1; i <= 100; ++i) tx.push(i);
    });
    std::vector<int> got;
    bool ended = false;
    while (!ended) {
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return woken; }));
            // Cleared before the drain, so a push during it sets the flag again. Cleared after,
            // that wake could be lost and the next wait would run into its 20 s.
            woken = false;
        }
        while (auto v = rx.try_receive()) got.push_back(*v);
        // Read after the drain: if values came in between, the channel is not closed yet and the
        // loop goes round again.
        ended = rx.is_closed();
    }
    sender.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i + 1);
}

}  // namespace
}  // namespace hv::async
