#include "common/util/stop_aware_wait.h"

#include <gtest/gtest.h>

#include <future>

#include "winsim/clock/clock.h"

namespace {

using namespace std::chrono_literals;

// The three cases on a manual clock: a set event ends the wait at once, an unset one after the full
// time, and without an event the wait sleeps the full time.
TEST(StopAwareWaitTest, TrueOnlyWhenTheStopEventFires) {
  winsim::ManualClock clock;
  const winsim::SteadyClock::time_point start = winsim::SteadyClock::now();
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);

  auto timedOut = std::async(std::launch::async, [&] { return StopAwareWait(&stop)(20000); });
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  EXPECT_FALSE(timedOut.get());
  EXPECT_EQ(winsim::SteadyClock::now() - start, 20s);

  auto signalled = std::async(std::launch::async, [&] { return StopAwareWait(&stop)(600000); });
  while (clock.Waiting() == 0) std::this_thread::sleep_for(1ms);
  stop.Set();
  EXPECT_TRUE(signalled.get());
  EXPECT_EQ(winsim::SteadyClock::now() - start, 20s);  // ended without the clock moving

  auto slept = std::async(std::launch::async, [] { return StopAwareWait(nullptr)(30000); });
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  EXPECT_FALSE(slept.get());
  EXPECT_EQ(winsim::SteadyClock::now() - start, 50s);
}

}  // namespace
