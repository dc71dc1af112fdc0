#pragma once
// What the IoT tests share: a loop of two threads, as the kiosk runs its tasks on, and a task
// run on it to its end from the test's thread.
#include "hv/testing/thread_loop.hpp"

namespace hv::kiosk::iot::testing {

using Loop = hv::testing::ThreadLoop;

}  // namespace hv::kiosk::iot::testing
