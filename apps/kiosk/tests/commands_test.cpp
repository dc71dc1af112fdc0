// The command table: unknown names, missing and unreadable arguments in the shell's own words,
// and a failure's chain as the page gets it.
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "hv/kiosk/commands.hpp"
#include "hv/testing/run.hpp"

namespace hv::kiosk {
namespace {

// Reads a required and an optional argument. A failed read leaves the coroutine early, and the
// error names the argument, as the cases below show. An absent or null label is no failure but an
// empty optional, written as "-".
boost::asio::awaitable<CommandReply> echo_count(Shared&, const CommandArgs& args) {
    HV_CO_TRY(count, args.required<std::uint64_t>("count"));
    HV_CO_TRY(label, args.optional<std::string>("label"));
    co_return fmt::format(R"({{"count":{},"label":"{}"}})", *count, label->value_or("-"));
}

// The inner error is the cause and the context goes in front of it, so the text reads "목록을 받지 못했다:
// 연결이 끊겼다".
boost::asio::awaitable<CommandReply> always_fails(Shared&, const CommandArgs&) {
    co_return fail(Error("연결이 끊겼다").context("목록을 받지 못했다"));
}

struct Table : ::testing::Test {
    boost::asio::io_context io;
    // Takes the executor of io, so io must stay declared above it.
    Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    CommandTable table = [] {
        CommandTable t;
        t.add("echo_count", echo_count);
        t.add("always_fails", always_fails);
        return t;
    }();

    CommandReply run(std::string name, std::string args) {
        // An io_context that has run out of work is stopped and would run nothing more. The
        // restart lets one test call run many times.
        io.restart();
        return hv::testing::run_task(io, table.run(shared, std::move(name), std::move(args)));
    }
    std::string error_of(std::string name, std::string args) {
        auto r = run(std::move(name), std::move(args));
        // A call that wrongly succeeds prints its answer and gives an empty text, so the
        // comparison fails without reading an error that is not there.
        EXPECT_FALSE(r) << *r;
        return r ? std::string() : r.error().text();
    }
};

TEST_F(Table, AnswersAHandlersJson) {
    EXPECT_EQ(run("echo_count", R"({"count":3,"label":"가"})"), CommandReply(R"({"count":3,"label":"가"})"));
    EXPECT_EQ(run("echo_count", R"({"count":3,"label":null})"), CommandReply(R"({"count":3,"label":"-"})"));
}

TEST_F(Table, ErrorsInTheShellsWords) {
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    // The name is looked up before the arguments are read: no_such with "not json" still reports
    // the name. An empty text and null count as an object without members, while an array is
    // refused.
    const Case cases[] = {
        {"no_such", "{}", "모르는 명령이다: no_such"},
        {"no_such", "not json", "모르는 명령이다: no_such"},
        {"echo_count", "{}", "command echo_count missing required key count"},
        {"echo_count", "", "command echo_count missing required key count"},
        {"echo_count", "null", "command echo_count missing required key count"},
        {"echo_count", R"({"count":"3"})",
         "invalid args `count` for command `echo_count`: invalid type: string \"3\", expected u64"},
        {"echo_count", R"({"count":-1})",
         "invalid args `count` for command `echo_count`: invalid value: integer `-1`, expected u64"},
        {"echo_count", R"({"count":1,"label":5})",
         "invalid args `label` for command `echo_count`: invalid type: integer `5`, expected a string"},
        {"echo_count", "[1]", "명령 echo_count 의 인자가 JSON 객체가 아니다"},
        {"always_fails", "{}", "목록을 받지 못했다: 연결이 끊겼다"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.name, c.args), c.error) << c.name << " " << c.args;
    // The reader's own message, with its position, follows the command's name.
    EXPECT_EQ(error_of("echo_count", "{"),
              "명령 echo_count 의 인자를 읽지 못했다: EOF while parsing an object at line 1 column 1");
}

// The fixture has already added echo_count, so adding it again throws and does not replace the
// handler.
TEST_F(Table, ANameTakenTwiceIsAProgramFault) { EXPECT_THROW(table.add("echo_count", echo_count), std::logic_error); }

TEST(KioskCommands, HoldTheShellsOwn) {
    const CommandTable table = kiosk_commands();
    EXPECT_TRUE(table.contains("current_screen"));
    EXPECT_FALSE(table.contains("no_such"));
}

}  // namespace
}  // namespace hv::kiosk
