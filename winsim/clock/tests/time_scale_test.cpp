// Under a machine's time scale: a process reads the scale from the machine profile at its first
// timed call; sleeps end that many times sooner while its steady time counts them in full, and
// calendar time stays real. Its own executable, so the scale is the first thing its process reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/clock/clock.h"
#include "winsim/profile/profile.h"

namespace winsim {
namespace {

using namespace std::chrono_literals;

TEST(TimeScaleTest, SleepsRunFasterAndSteadyTimeCountsThemInFull) {
  testbed::TempMachineRoot root;
  ASSERT_EQ(profile::Replace(R"({"time_scale": 100})"), kErrorSuccess);
  EXPECT_EQ(TimeScale(), 100u);
  const SteadyClock::time_point start = SteadyClock::now();
  for (int step = 0; step < 30; ++step) Sleep(1000);  // 0.3 s of real time
  EXPECT_GE(SteadyClock::now() - start, 30s);
  const auto skew = CalendarNow() - std::chrono::system_clock::now();
  EXPECT_LT(skew < skew.zero() ? -skew : skew, 1s);
}

}  // namespace
}  // namespace winsim
