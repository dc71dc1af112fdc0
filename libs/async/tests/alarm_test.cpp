// Callback waits on a clock: each wait reports exactly once, due or cancelled, and a cancelled
// wait neither reaches nor holds up the wait that follows it, on the test's clock and the real.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hv/async/alarm.hpp"
#include "hv/testing/clocks.hpp"

namespace hv::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ManualClock = ::hv::testing::ManualSteadyClock;

// Runs until nothing is left to do; a wait left behind would keep the loop going.
void run_out(asio::io_context& io) {
    // A loop that ran out of work stays stopped, and run_for() would return at once without this.
    io.restart();
    io.run_for(20s);
    // stopped() is true when the work ran out and false when the 20 s did. A failed ASSERT returns
    // from this helper alone, not from the test that called it.
    ASSERT_TRUE(io.stopped()) << "something still waits";
}

TEST(AlarmTest, AWaitReportsOnceItsTimeHasCome) {
    asio::io_context io;
    ManualClock clock;
    Alarm alarm(clock, io.get_executor());
    std::vector<bool> reports;
    alarm.wait_until(ManualClock::start + 10s, [&](bool due) { reports.push_back(due); });
    io.poll();
    EXPECT_EQ(clock.waiting(), 1u);
    clock.advance(9s);
    io.poll();
    EXPECT_TRUE(reports.empty());
    // 9 s and 1 s land exactly on the wait's time, and that already counts as due.
    clock.advance(1s);
    run_out(io);
    EXPECT_EQ(reports, std::vector<bool>{true});
}

TEST(AlarmTest, ACancelledWaitReportsFalseAndTheNextWaitStillCountsAndCancels) {
    asio::io_context io;
    ManualClock clock;
    Alarm alarm(clock, io.get_executor());
    // The number names the wait and the sign its outcome: -1 is the first wait cancelled, 3 the
    // third one come due.
    std::vector<int> reports;
    alarm.wait_until(ManualClock::start + 10s, [&](bool due) { reports.push_back(due ? 1 : -1); });
    io.poll();
    alarm.cancel();
    // The next wait begins before the cancelled one has reported.
    alarm.wait_until(ManualClock::start + 20s, [&](bool due) { reports.push_back(due ? 2 : -2); });
    io.poll();
    EXPECT_EQ(reports, std::vector<int>{-1});
    // The one waiter left is the second wait: the cancel reached the first alone.
    EXPECT_EQ(clock.waiting(), 1u);
    alarm.cancel();
    run_out(io);
    EXPECT_EQ(reports, (std::vector<int>{-1, -2}));
    EXPECT_EQ(clock.waiting(), 0u);

    alarm.wait_until(ManualClock::start + 20s, [&](bool due) { reports.push_back(due ? 3 : -3); });
    io.poll();
    // The clock has not moved in this test yet, so 20 s reaches start + 20 s exactly.
    clock.advance(20s);
    run_out(io);
    EXPECT_EQ(reports, (std::vector<int>{-1, -2, 3}));
}

TEST(AlarmTest, ANewWaitCancelsTheOneBefore) {
    asio::io_context io;
    ManualClock clock;
    Alarm alarm(clock, io.get_executor());
    std::vector<int> reports;
    alarm.wait_until(ManualClock::start + 10s, [&](bool due) { reports.push_back(due ? 1 : -1); });
    alarm.wait_until(ManualClock::start + 20s, [&](bool due) { reports.push_back(due ? 2 : -2); });
    io.poll();
    EXPECT_EQ(reports, std::vector<int>{-1});
    EXPECT_EQ(clock.waiting(), 1u);
    // Passes the first wait's 10 s as well as the second's 20 s: a cancelled wait still on the
    // clock could add a second report.
    clock.advance(20s);
    run_out(io);
    EXPECT_EQ(reports, (std::vector<int>{-1, 2}));
}

TEST(AlarmTest, OnTheRealClockAWaitInThePastReportsAtOnceAndACancelledOneFalse) {
    asio::io_context io;
    Alarm alarm(SteadyClock::real(), io.get_executor());
    std::vector<int> reports;
    alarm.wait_until(SteadyClock::real().now() - 1s, [&](bool due) { reports.push_back(due ? 1 : -1); });
    run_out(io);
    alarm.wait_until(SteadyClock::real().now() + 1h, [&](bool due) { reports.push_back(due ? 2 : -2); });
    io.poll();
    // The wait is an hour off, so run_out() can end within its 20 s only if the cancel ends the
    // wait.
    alarm.cancel();
    run_out(io);
    EXPECT_EQ(reports, (std::vector<int>{1, -2}));
}

TEST(AlarmTest, AWaitThatOutlivesItsAlarmStillReportsAsCancelled) {
    asio::io_context io;
    ManualClock clock;
    // Declared outside the alarm's scope, as the callback may still write to it once the alarm is
    // gone.
    std::vector<bool> reports;
    {
        Alarm alarm(clock, io.get_executor());
        alarm.wait_until(ManualClock::start + 10s, [&](bool due) { reports.push_back(due); });
        io.poll();
        alarm.cancel();
    }
    run_out(io);
    EXPECT_EQ(reports, std::vector<bool>{false});
}

}  // namespace
}  // namespace hv::async
