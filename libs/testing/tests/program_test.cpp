#include "hv/testing/program.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// More than a pipe holds goes to standard error before the line the test waits for: the
// program would stall on a full pipe unless standard error is read meanwhile.
TEST(Program, ReadsStandardErrorWhileWaitingForALine) {
    hv::testing::Program p("/bin/sh", {"-c", "head -c 204800 /dev/zero | tr '\\0' e >&2; echo ready; cat"});
    EXPECT_EQ(p.read_until("ready"), "ready\n");
    auto o = p.wait();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "ready\n");
    EXPECT_EQ(o.err, std::string(204800, 'e'));
}

// Both outputs far past a pipe's size, to their end.
TEST(Program, WaitReadsBothOutputsWhole) {
    auto o = hv::testing::run("/bin/sh",
                              {"-c",
                               "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; "
                               "head -c 100 /dev/zero | tr '\\0' o; exit 3"});
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.out, std::string(300100, 'o'));
    EXPECT_EQ(o.err, std::string(300000, 'e'));
}

}  // namespace
