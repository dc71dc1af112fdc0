// The kiosk session table's scenarios, and the channels it is built on.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hv/server/sessions.hpp"
#include "test_support.hpp"

namespace hv::server {
namespace {

namespace asio = boost::asio;

using Table = SessionTable;
using Push = SessionPush;

proto::DeviceCommand reboot() { return proto::DeviceCommandReboot{}; }
proto::DeviceCommand restart_app() { return proto::DeviceCommandRestartApp{}; }
proto::CommandReply done(const char* output) { return proto::CommandReplyDone{std::string(output)}; }

using hv::server::testing::kid;

proto::IotApi api(const char* name, const char* url) {
    return proto::IotApi{*proto::iot_api_name_from_str(name), *proto::iot_api_url_new(url)};
}

ChannelTarget target(const char* app) { return ChannelTarget{*proto::release_version_from_str(app), std::nullopt}; }

std::optional<std::uint64_t> command_id(const std::optional<Push>& p) {
    if (!p) return std::nullopt;
    if (auto* c = std::get_if<CommandPush>(&*p)) return c->id;
    return std::nullopt;
}

TEST(SessionTableTest, ASecondLinkClosesTheFirstAndOutlivesItsEnd) {
    Table table;
    auto first = table.register_session(kid(1), 1);
    table.push_target(kid(1), target("1.0"));
    auto second = table.register_session(kid(1), 2);

    // The first link gets what was queued for it, then the end.
    auto queued = first.try_receive();
    ASSERT_TRUE(queued);
    EXPECT_EQ(std::get<ChannelTarget>(*queued), target("1.0"));
    EXPECT_TRUE(first.is_closed());

    auto sent = table.send_command(kid(1), 2, reboot());
    ASSERT_TRUE(sent);
    table.unregister_session(kid(1), 1);  // the older link ends
    EXPECT_TRUE(table.has_session(kid(1)));
    EXPECT_EQ(table.awaited_count(), 1u);
    EXPECT_FALSE(sent->reply.is_closed());
    EXPECT_EQ(command_id(second.try_receive()), sent->id);
}

TEST(SessionTableTest, CommandToAnOlderSerialFailsWithoutUsingAnId) {
    Table table;
    auto rx = table.register_session(kid(1), 5);
    EXPECT_FALSE(table.send_command(kid(1), 4, reboot()));
    EXPECT_FALSE(table.send_command(kid(2), 5, reboot()));
    auto sent = table.send_command(kid(1), 5, reboot());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->id, 1u);
}

TEST(SessionTableTest, CommandOnAClosedChannelFailsButUsesUpItsId) {
    Table table;
    auto gone = table.register_session(kid(1), 1);
    auto live = table.register_session(kid(2), 2);
    gone.close();
    EXPECT_FALSE(table.send_command(kid(1), 1, reboot()));
    auto next = table.send_command(kid(2), 2, restart_app());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, 2u);
    EXPECT_EQ(table.awaited_count(), 1u);
}

TEST(SessionTableTest, AReplyFromAnotherKioskIsRefusedAndTheRightOneStillCounts) {
    Table table;
    auto a = table.register_session(kid(1), 1);
    auto b = table.register_session(kid(2), 2);
    auto sent = *table.send_command(kid(1), 1, reboot());
    EXPECT_FALSE(table.deliver_reply(kid(2), sent.id, done("done by b")));
    EXPECT_FALSE(sent.reply.try_receive());
    EXPECT_TRUE(table.deliver_reply(kid(1), sent.id, done("done")));
    EXPECT_EQ(sent.reply.try_receive(), done("done"));
    EXPECT_FALSE(table.deliver_reply(kid(1), sent.id, done("again")));
    EXPECT_FALSE(table.deliver_reply(kid(1), 999, done("unknown")));
}

TEST(SessionTableTest, UnregisterTellsEveryWaitingRequestAtOnce) {
    Table table;
    auto rx = table.register_session(kid(1), 1);
    auto other = table.register_session(kid(2), 2);
    auto one = *table.send_command(kid(1), 1, reboot());
    auto two = *table.send_command(kid(1), 1, restart_app());
    auto elsewhere = *table.send_command(kid(2), 2, reboot());
    table.unregister_session(kid(1), 1);
    EXPECT_TRUE(one.reply.is_closed());
    EXPECT_TRUE(two.reply.is_closed());
    EXPECT_FALSE(elsewhere.reply.is_closed());
    EXPECT_FALSE(table.has_session(kid(1)));
    EXPECT_EQ(table.awaited_count(), 1u);
}

TEST(SessionTableTest, PushesToAKioskWithoutALinkVanish) {
    Table table;
    table.push_target(kid(1), target("1.0"));
    table.push_iot_api(kid(1), api("dev", "https://dev.example"));
    auto rx = table.register_session(kid(1), 1);
    EXPECT_FALSE(rx.try_receive());
    EXPECT_FALSE(rx.is_closed());
}

TEST(SessionTableTest, PushesKeepTheirOrder) {
    Table table;
    auto rx = table.register_session(kid(1), 1);
    table.push_target(kid(1), target("1.0"));
    table.push_iot_api(kid(1), api("dev", "https://dev.example"));
    auto sent = *table.send_command(kid(1), 1, reboot());
    auto p1 = rx.try_receive();
    auto p2 = rx.try_receive();
    auto p3 = rx.try_receive();
    ASSERT_TRUE(p1 && p2 && p3);
    EXPECT_TRUE(std::holds_alternative<ChannelTarget>(*p1));
    EXPECT_EQ(std::get<proto::IotApi>(*p2).name.str(), "dev");
    EXPECT_EQ(std::get<CommandPush>(*p3).command, reboot());
    EXPECT_EQ(std::get<CommandPush>(*p3).id, sent.id);
}

TEST(SessionTableTest, ForgottenCommandTakesNoLateReply) {
    Table table;
    auto rx = table.register_session(kid(1), 1);
    auto sent = *table.send_command(kid(1), 1, reboot());
    table.forget_command(sent.id);
    EXPECT_TRUE(sent.reply.is_closed());
    EXPECT_FALSE(table.deliver_reply(kid(1), sent.id, done("late")));
}

// ---- the channels under the table, on a real run time ----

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
    io.run();
    pusher.join();
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i + 1);
}

TEST(ChannelTest, OneShotGivesItsValueOrItsEnd) {
    asio::io_context io;
    auto [tx1, rx1] = one_shot<std::string>();
    auto [tx2, rx2] = one_shot<std::string>();
    std::optional<std::string> first, second = "unset";
    asio::co_spawn(io, [&rx1 = rx1, &first]() -> asio::awaitable<void> { first = co_await rx1.receive(); },
                   asio::detached);
    asio::co_spawn(io, [&rx2 = rx2, &second]() -> asio::awaitable<void> { second = co_await rx2.receive(); },
                   asio::detached);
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

TEST(ChannelTest, TasksParkedWhenTheRunTimeEndsAreDropped) {
    // A leak here shows under the address sanitizer: the parked task owns its channel.
    auto io = std::make_unique<asio::io_context>();
    auto [tx, rx] = push_channel<int>();
    auto keep = std::make_shared<int>(0);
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
    io.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace hv::server
