// The kiosk session table's scenarios.
#include <gtest/gtest.h>

#include <string>

#include "hv/server/sessions.hpp"
#include "test_support.hpp"

namespace hv::server {
namespace {

using Table = SessionTable;
using Push = SessionPush;

proto::DeviceCommand reboot() { return proto::DeviceCommandReboot{}; }
proto::DeviceCommand restart_app() { return proto::DeviceCommandRestartApp{}; }
proto::CommandReply done(const char* output) { return proto::CommandReplyDone{std::string(output)}; }

using hv::server::testing::kid;

// Both parsers' results are dereferenced unchecked, so name and url have to be well formed.
proto::IotApi api(const char* name, const char* url) {
    return proto::IotApi{*proto::iot_api_name_from_str(name), *proto::iot_api_url_new(url)};
}

// Sets only the app version; the media half stays empty.
ChannelTarget target(const char* app) { return ChannelTarget{*proto::release_version_from_str(app), std::nullopt}; }

// Gives nullopt for an empty queue as well as for a push of another kind, so a comparison with a
// sent id fails plainly in both cases instead of throwing.
std::optional<std::uint64_t> command_id(const std::optional<Push>& p) {
    if (!p) return std::nullopt;
    if (auto* c = std::get_if<CommandPush>(&*p)) return c->id;
    return std::nullopt;
}

// Registering serial 2 for the same kiosk closes the queue of serial 1 but leaves what is already
// in it readable, which is why the target is received before the closed state is checked.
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
    // The end of serial 1 arrives after serial 2 took over. It must match the serial before
    // removing anything, or it would drop the live session and fail the command that waits on it.
    table.unregister_session(kid(1), 1);  // the older link ends
    EXPECT_TRUE(table.has_session(kid(1)));
    EXPECT_EQ(table.awaited_count(), 1u);
    EXPECT_FALSE(sent->reply.is_closed());
    EXPECT_EQ(command_id(second.try_receive()), sent->id);
}

// Serial 4 is not the registered 5, and kiosk 2 has no session. Both refusals come before an id is
// taken, so the first command that goes out gets id 1.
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
    // The receiving end closes while the session is still registered, so the send passes the
    // serial check and fails only at the queue. Id 1 is spent by then, the next command gets 2,
    // and the failed one is no longer awaited.
    gone.close();
    EXPECT_FALSE(table.send_command(kid(1), 1, reboot()));
    auto next = table.send_command(kid(2), 2, restart_app());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, 2u);
    EXPECT_EQ(table.awaited_count(), 1u);
}

// A reply counts only from the kiosk the command went to. The wrong sender leaves the wait
// untouched; the right reply ends it, so a repeat is refused just like the unknown id 999.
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

// Closing the reply channels is how waiting requests learn that the link is gone. Only commands of
// kiosk 1 are dropped: of three awaited, one remains.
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

// Pushes are not kept for a later link: the session registered afterwards starts with an empty,
// open queue.
TEST(SessionTableTest, PushesToAKioskWithoutALinkVanish) {
    Table table;
    table.push_target(kid(1), target("1.0"));
    table.push_iot_api(kid(1), api("dev", "https://dev.example"));
    auto rx = table.register_session(kid(1), 1);
    EXPECT_FALSE(rx.try_receive());
    EXPECT_FALSE(rx.is_closed());
}

// Targets, endpoints and commands share one queue, so a command cannot overtake a target pushed
// before it.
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

// Forgetting closes the reply channel and drops the id, so a reply that comes later finds nobody
// waiting and is refused.
TEST(SessionTableTest, ForgottenCommandTakesNoLateReply) {
    Table table;
    auto rx = table.register_session(kid(1), 1);
    auto sent = *table.send_command(kid(1), 1, reboot());
    table.forget_command(sent.id);
    EXPECT_TRUE(sent.reply.is_closed());
    EXPECT_FALSE(table.deliver_reply(kid(1), sent.id, done("late")));
}

}  // namespace
}  // namespace hv::server
