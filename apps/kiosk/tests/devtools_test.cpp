// The web view's debugging port stays on the loopback interface.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "hv/kiosk/devtools.hpp"
#include "hv/testing/log_capture.hpp"

namespace hv::kiosk {
namespace {

TEST(RemoteDebugging, OnlyLoopbackListenersAreAllowed) {
    struct Case {
        const char* value;
        bool allowed;
    };
    const Case cases[] = {
        {"9222", true},
        {"127.0.0.1:9222", true},
        {"localhost:9222", true},
        {"0.0.0.0:9222", false},
        {"192.168.0.5:9222", false},
        {"", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:99999", false},
        {"127.0.0.1.evil:9222", false},
        {"9222 ", false},
        {"0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(remote_debugging_allowed(c.value), c.allowed) << c.value;
}

TEST(RemoteDebugging, AnOpenAddressIsClearedWithAWarning) {
    hv::testing::LogCapture logs;
    ::setenv(remote_debugging_variable, "0.0.0.0:9222", 1);
    limit_remote_debugging();
    // The variable is removed, not set to an empty text.
    EXPECT_EQ(std::getenv(remote_debugging_variable), nullptr);
    EXPECT_EQ(logs.matching("원격 디버깅"),
              std::vector<std::string>{" WARN hv_kiosk: 원격 디버깅은 루프백 주소에서만 연다. 끈다 "
                                       "variable=QTWEBENGINE_REMOTE_DEBUGGING value=0.0.0.0:9222"});

    ::setenv(remote_debugging_variable, "127.0.0.1:9222", 1);
    limit_remote_debugging();
    // An assertion that ends the test, since making a std::string from a null pointer is
    // undefined.
    ASSERT_NE(std::getenv(remote_debugging_variable), nullptr);
    EXPECT_EQ(std::string(std::getenv(remote_debugging_variable)), "127.0.0.1:9222");
    // Still the one warning from the first half: an allowed address is kept without a log line.
    EXPECT_EQ(logs.count("원격 디버깅"), 1u);
    ::unsetenv(remote_debugging_variable);
}

}  // namespace
}  // namespace hv::kiosk
