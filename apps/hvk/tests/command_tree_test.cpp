// The command tree under hvk's command line, with a small tree of its own: each command's step
// sees its values, and a fault of the declarations is thrown, never reported as a usage error.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hv/hvk/command_tree.hpp"

namespace {

using namespace hv::hvk;
using namespace hv::hvk::tree;
using Words = std::vector<std::string>;

// "tool" with `--where` (default "here", env TOOL_WHERE), `say <WORD> [--loud]` and the group
// `box` holding `open <LID>`.
struct Tool {
    CommandTree t{"tool", "1.2.3", "a tool"};
    std::vector<std::string> ran;  // what the steps saw

    Tool() {
        ::unsetenv("TOOL_WHERE");
        Node& top = t.top();
        t.option(top, "where", "where to", {}, "here", "TOOL_WHERE");
        Node& say = t.command(top, "say", "says a word", [this](const Values& v) {
            ran.push_back("say " + v.required("word") + (v.flag("loud") ? " loud" : ""));
        });
        t.positional(say, "word", "WORD", "the word", [](const std::string& w) -> std::optional<std::string> {
            if (w.empty()) return std::string("empty");
            return std::nullopt;
        });
        t.flag(say, "loud", "out loud");
        Node& box = t.group(top, "box", "boxes");
        Node& open = t.command(box, "open", "opens a box",
                               [this](const Values& v) { ran.push_back("open " + v.required("lid")); });
        t.positional(open, "lid", "LID", "which lid");
    }
};

TEST(CommandTree, TheChosenCommandsStepSeesItsValues) {
    Tool tool;
    EXPECT_EQ(tool.t.parse({"say", "hi", "--loud"}), std::nullopt);
    Tool boxed;
    EXPECT_EQ(boxed.t.parse({"--where", "there", "box", "open", "red"}), std::nullopt);
    EXPECT_EQ(tool.ran, (std::vector<std::string>{"say hi loud"}));
    EXPECT_EQ(boxed.ran, (std::vector<std::string>{"open red"}));
    EXPECT_EQ(Values(boxed.t.top()).required("where"), "there");
}

TEST(CommandTree, EveryGroupHasItsHelpLast) {
    Tool tool;
    auto printed = tool.t.parse({"help", "box"});
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->code, 0);
    EXPECT_EQ(printed->out,
              "boxes\n\nUsage: tool box [OPTIONS] <COMMAND>\n\nCommands:\n  open  opens a box\n  help  Print this "
              "message or the help of the given subcommand(s)\n\nOptions:\n      --where <WHERE>  where to [env: "
              "TOOL_WHERE] [default: here]\n  -h, --help           Print help\n");
    EXPECT_TRUE(tool.ran.empty());
}

TEST(CommandTree, UsageErrorsAreReports) {
    Tool tool;
    auto printed = tool.t.parse({"say"});
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->code, 2);
    EXPECT_EQ(printed->err,
              "error: the following required arguments were not provided:\n  <WORD>\n\nUsage: tool say [OPTIONS] "
              "<WORD>\n\nFor more information, try '--help'.\n");
    EXPECT_TRUE(tool.ran.empty());
}

// A step and its declarations that disagree are the program's fault: the parse throws, so the
// fault ends the program as one, rather than telling the user the words were wrong.
TEST(CommandTree, AStepAskingForAnUndeclaredValueIsAFaultNotAUsageError) {
    CommandTree t{"tool", "1", "a tool"};
    Node& run = t.command(t.top(), "run", "runs", [](const Values& v) { (void)v.required("speed"); });
    t.flag(run, "fast", "fast");
    EXPECT_THROW((void)t.parse({"run"}), std::logic_error);
}

TEST(CommandTree, ARuleNamingAnUndeclaredArgumentIsAFault) {
    CommandTree t{"tool", "1", "a tool"};
    bool ran = false;
    Node& run = t.command(t.top(), "run", "runs", [&](const Values&) { ran = true; });
    t.flag(run, "fast", "fast");
    run.rules = {{Rule::Requires, "fast", "slow"}};
    EXPECT_THROW((void)t.parse({"run", "--fast"}), std::logic_error);
    EXPECT_FALSE(ran);
}

TEST(CommandTree, ACommandWithoutAStepIsAFault) {
    CommandTree t{"tool", "1", "a tool"};
    t.command(t.top(), "run", "runs", {});
    EXPECT_THROW((void)t.parse({"run"}), std::logic_error);
}

}  // namespace
