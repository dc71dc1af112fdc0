// The watch channel: the newest value for late readers, waits for a change, the writer's end
// waking every waiter, on a real run time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/async/watch.hpp"

namespace hv::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What one wait came to.
struct Seen {
    boost::system::error_code ec;
    std::optional<std::string> value;
};

// Parks one wait of `rx` on `io`; its outcome lands in the returned slot.
std::shared_ptr<std::optional<Seen>> wait_once(asio::io_context& io, WatchReceiver<std::string>& rx) {
    auto out = std::make_shared<std::optional<Seen>>();
    asio::co_spawn(
        io,
        [&rx, out]() -> asio::awaitable<void> {
            auto [ec, v] = co_await rx.async_changed();
            *out = Seen{ec, std::move(v)};
        },
        asio::detached);
    io.restart();
    io.poll();
    return out;
}

TEST(WatchTest, AReaderThatComesLateSeesTheLatestValue) {
    asio::io_context io;
    auto [tx, rx] = watch<std::string>("first");
    tx.set("second");
    tx.set("third");
    auto late = tx.subscribe();
    EXPECT_EQ(late.latest(), "third");

    // A new reader's first wait gives the current value at once; the values set before it
    // arrived count as one.
    auto other = tx.subscribe();
    auto first = wait_once(io, other);
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->value, "third");
    auto second = wait_once(io, other);
    EXPECT_FALSE(*second);
}

TEST(WatchTest, EveryWaitingReaderWakesOnAChange) {
    asio::io_context io;
    auto [tx, rx] = watch<std::string>("off");
    EXPECT_EQ(rx.latest(), "off");
    auto copy = rx;  // has seen what rx has
    auto a = wait_once(io, rx);
    auto b = wait_once(io, copy);
    EXPECT_FALSE(*a);
    EXPECT_FALSE(*b);

    std::thread writer([&tx = tx] { tx.set("on"); });
    writer.join();
    io.restart();
    io.run();
    for (const auto& got : {a, b}) {
        ASSERT_TRUE(*got);
        EXPECT_EQ((*got)->ec, boost::system::error_code{});
        EXPECT_EQ((*got)->value, "on");
    }
    // Seen now: the next wait parks again.
    EXPECT_FALSE(*wait_once(io, rx));
}

TEST(WatchTest, TheWritersEndWakesWaitersAfterTheLastValue) {
    asio::io_context io;
    auto [tx, rx] = watch<std::string>("v1");
    (void)rx.latest();
    auto parked = wait_once(io, rx);
    EXPECT_FALSE(*parked);
    tx.close();
    io.restart();
    io.run();
    ASSERT_TRUE(*parked);
    EXPECT_EQ((*parked)->ec, boost::system::error_code{});
    EXPECT_EQ((*parked)->value, std::nullopt);
    EXPECT_TRUE(rx.is_closed());

    // A value not yet seen when the writer went comes first, then the end.
    auto [tx2, rx2] = watch<std::string>("v1");
    (void)rx2.latest();
    tx2.set("v2");
    { auto gone = std::move(tx2); }
    EXPECT_FALSE(rx2.is_closed());
    auto last = wait_once(io, rx2);
    io.restart();
    io.run();
    ASSERT_TRUE(*last);
    EXPECT_EQ((*last)->value, "v2");
    auto end = wait_once(io, rx2);
    io.restart();
    io.run();
    ASSERT_TRUE(*end);
    EXPECT_EQ((*end)->value, std::nullopt);
}

TEST(WatchTest, ACancelledWaitLeavesTheWatchAsItWas) {
    asio::io_context io;
    auto [tx, rx] = watch<std::string>("a");
    (void)rx.latest();
    asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> ec;
    rx.async_changed(asio::bind_cancellation_slot(
        cancel.slot(),
        asio::bind_executor(io, [&ec](boost::system::error_code e, std::optional<std::string>) { ec = e; })));
    io.poll();
    EXPECT_FALSE(ec);
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(ec, asio::error::operation_aborted);

    tx.set("b");
    auto next = wait_once(io, rx);
    ASSERT_TRUE(*next);
    EXPECT_EQ((*next)->value, "b");
}

TEST(WatchTest, AReaderFollowsAWriterOnAnotherThreadToItsLastValue) {
    asio::io_context io;
    auto [tx, rx] = watch<int>(0);
    std::vector<int> seen;
    asio::co_spawn(
        io,
        [&rx = rx, &seen]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, v] = co_await rx.async_changed();
                if (ec || !v) co_return;
                seen.push_back(*v);
            }
        },
        asio::detached);
    std::thread writer([tx = std::move(tx)]() mutable {
        for (int i = 1; i <= 1000; ++i) tx.set(i);
    });
    io.run();
    writer.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 1000);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

// Both watches change in one step while a race waits on them: each change is still unseen
// after the race, so neither is lost to the side that lost.
TEST(WatchTest, ARaceOfReadinessLosesNoChange) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [atx, arx] = watch<std::string>("a0");
    auto [btx, brx] = watch<std::string>("b0");
    arx.latest();
    brx.latest();
    bool woke = false;
    asio::co_spawn(
        io,
        [&arx = arx, &brx = brx, &woke]() -> asio::awaitable<void> {
            co_await (arx.ready() || brx.ready());
            woke = true;
        },
        asio::detached);
    io.poll();
    ASSERT_FALSE(woke);
    atx.set("a1");
    btx.set("b1");
    io.run();
    ASSERT_TRUE(woke);
    EXPECT_TRUE(arx.has_changed());
    EXPECT_TRUE(brx.has_changed());
    EXPECT_EQ(arx.latest(), "a1");
    EXPECT_EQ(brx.latest(), "b1");
    EXPECT_FALSE(arx.has_changed());
}

TEST(WatchTest, WaitsParkedWhenTheRunTimeEndsAreDropped) {
    // A leak here shows under the address sanitizer: the parked task owns its receiver.
    auto io = std::make_unique<asio::io_context>();
    auto [tx, rx] = watch<int>(1);
    (void)rx.latest();
    auto keep = std::make_shared<int>(0);
    std::weak_ptr<int> watch_keep = keep;
    asio::co_spawn(
        *io,
        [rx = std::move(rx), keep = std::move(keep)]() mutable -> asio::awaitable<void> {
            auto& r = rx;
            (void)co_await r.async_changed();
        },
        asio::detached);
    io->poll();
    EXPECT_FALSE(watch_keep.expired());
    io.reset();
    EXPECT_TRUE(watch_keep.expired());
    tx.set(2);  // no one left to wake
}

}  // namespace
}  // namespace hv::async
