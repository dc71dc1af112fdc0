// What hv-launcher prints when start-up fails: the error, then its causes below it.
#include <gtest/gtest.h>

#include "hv/launcher/startup.hpp"

namespace hv::launcher {
namespace {

TEST(StopText, ShowsTheErrorThenItsCausesIndentedAndNumberedWhenSeveral) {
    struct Case {
        const char* name;
        std::vector<std::string> chain;  // outermost first
        const char* text;
    } cases[] = {
        {"no cause", {"시스템 정보를 읽을 수 없다"}, "Error: 시스템 정보를 읽을 수 없다"},
        {"one cause",
         {"a 를 열지 못했다", "Permission denied (os error 13)"},
         "Error: a 를 열지 못했다\n\nCaused by:\n    Permission denied (os error 13)"},
        {"two causes",
         {"시스템 정보를 읽을 수 없다", "b 를 읽지 못했다", "No such file or directory (os error 2)"},
         "Error: 시스템 정보를 읽을 수 없다\n\nCaused by:\n    0: b 를 읽지 못했다\n    1: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        Error e(c.chain.back());
        for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e.context(*it);
        EXPECT_EQ(startup_failure_text(e), c.text) << c.name;
    }
}

}  // namespace
}  // namespace hv::launcher
