/*
 * Drives the process clock with real threads that sleep or wait while the test thread moves a
 * ManualClock, so minutes of clock time pass without real waiting. A test first makes sure the
 * waits it counts on are registered, then advances, joins the threads and checks exact times. The
 * exact comparisons hold because manual time stands still between advances. The last test runs on
 * real time and needs a process whose time scale reads as 1.
 */
#include "winsim/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace winsim {
namespace {

using namespace std::chrono_literals;

// True once `n` sleeps or timed waits are registered; gives up after ten real seconds.
bool AwaitWaiting(const ManualClock& clock, std::size_t n) {
  // Uses the thread library's sleep, because winsim's Sleep would itself register a wait and stand
  // until someone advanced the clock.
  for (int i = 0; i < 10000 && clock.Waiting() < n; ++i) std::this_thread::sleep_for(1ms);
  return clock.Waiting() >= n;
}

TEST(ManualClockTest, FifteenOneSecondStepsRunAtOnce) {
  ManualClock clock;
  const SteadyClock::time_point start = SteadyClock::now();
  const auto calendarStart = CalendarNow();
  std::vector<SteadyClock::duration> steps;
  std::thread loop([&] {
    for (int step = 0; step < 15; ++step) {
      Sleep(1000);
      // Exact, since the next advance cannot happen before this thread registers its next Sleep:
      // the third entry is 3 s.
      steps.push_back(SteadyClock::now() - start);
    }
  });
  // A wait whose deadline has passed but whose thread has not woken yet is not counted, so each
  // call holds out for the loop's next Sleep.
  for (int step = 0; step < 15; ++step) ASSERT_TRUE(clock.AdvanceToNextDeadline());
  loop.join();
  ASSERT_EQ(steps.size(), 15u);
  for (int step = 0; step < 15; ++step) EXPECT_EQ(steps[step], std::chrono::seconds(step + 1));
  EXPECT_EQ(SteadyClock::now() - start, 15s);
  EXPECT_EQ(CalendarNow() - calendarStart, 15s);
  EXPECT_EQ(clock.Waiting(), 0u);
}

TEST(ManualClockTest, AdvanceWakesOnlyTheWaitsItReaches) {
  ManualClock clock;
  std::atomic<bool> shortDone{false}, longDone{false};
  std::thread shortSleep([&] {
    Sleep(1000);
    shortDone = true;
  });
  std::thread longSleep([&] {
    Sleep(5000);
    longDone = true;
  });
  ASSERT_TRUE(AwaitWaiting(clock, 2));
  clock.Advance(999ms);
  // Brings the total to 1000 ms; a deadline equal to the current time counts as reached.
  clock.Advance(1ms);
  shortSleep.join();
  EXPECT_TRUE(shortDone);
  EXPECT_FALSE(longDone);
  // The join guarantees that the short sleep has already removed its registration.
  EXPECT_EQ(clock.Waiting(), 1u);
  clock.Advance(4s);
  longSleep.join();
  EXPECT_TRUE(longDone);
}

// A timed wait ends on its condition, without the clock moving, and reports a time-out only once
// the clock has passed its deadline.
TEST(ManualClockTest, TimedWaitEndsOnItsConditionOrItsDeadline) {
  ManualClock clock;
  const SteadyClock::time_point start = SteadyClock::now();
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> result{-1};
  auto waitFor = [&](std::uint32_t ms) {
    // Made before the lock and so destroyed after the unlock, because Advance locks `m` to wake
    // the waiter.
    TimedWait wait(m, cv, ms);
    std::unique_lock<std::mutex> lock(m);
    result = wait.Until(lock, [&] { return ready; }) ? 1 : 0;
  };

  std::thread signalled([&] { waitFor(60000); });
  ASSERT_TRUE(AwaitWaiting(clock, 1));
  {
    std::lock_guard<std::mutex> lock(m);
    ready = true;
  }
  cv.notify_all();
  signalled.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(SteadyClock::now(), start);

  ready = false;
  std::thread timedOut([&] { waitFor(2000); });
  ASSERT_TRUE(AwaitWaiting(clock, 1));
  cv.notify_all();  // a wake-up without the condition is not the end
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  timedOut.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(SteadyClock::now() - start, 2s);

  // Zero time looks once; an unbounded wait needs no registration.
  waitFor(0);
  EXPECT_EQ(result, 0);
  ready = true;
  // Runs on the test thread, so `ready` must already be true or this would block for good.
  waitFor(kInfinite);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.Waiting(), 0u);
}

// Another thread's long wait is not jumped to while the expected number of waits is not there.
TEST(ManualClockTest, AdvanceToNextDeadlineWaitsForTheNamedNumberOfWaits) {
  ManualClock clock;
  const SteadyClock::time_point start = SteadyClock::now();
  std::thread longSleep([] { Sleep(600000); });
  ASSERT_TRUE(AwaitWaiting(clock, 1));
  // Only one wait exists, so the call gives up after 50 real milliseconds and leaves the time
  // alone.
  EXPECT_FALSE(clock.AdvanceToNextDeadline(2, 50ms));
  EXPECT_EQ(SteadyClock::now(), start);
  std::thread shortSleep([] { Sleep(1000); });
  ASSERT_TRUE(clock.AdvanceToNextDeadline(2));
  EXPECT_EQ(SteadyClock::now() - start, 1s);
  shortSleep.join();
  // The long sleep began at `start`, so its deadline is still 600 s after it, not 601 s.
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  longSleep.join();
  EXPECT_EQ(SteadyClock::now() - start, 600s);
}

TEST(ManualClockTest, LocalTimeFollowsTheCalendarWithItsWeekday) {
  struct tm monday {};
  monday.tm_year = 2026 - 1900;
  monday.tm_mon = 11;
  monday.tm_mday = 28;  // a Monday
  monday.tm_hour = 17;
  monday.tm_min = 59;
  monday.tm_isdst = -1;
  // mktime and LocalTimeNow use the same time zone, so the expected fields hold in whichever zone
  // the test runs.
  ManualClock clock(std::chrono::system_clock::from_time_t(std::mktime(&monday)));
  LocalTime time = LocalTimeNow();
  EXPECT_EQ(time.year, 2026);
  EXPECT_EQ(time.month, 12);
  EXPECT_EQ(time.day, 28);
  EXPECT_EQ(time.hour, 17);
  EXPECT_EQ(time.minute, 59);
  EXPECT_EQ(time.weekday, 1);
  // Six days after Monday 28 December is Sunday 3 January, which also crosses the year's end.
  clock.Advance(std::chrono::hours(24 * 6));
  time = LocalTimeNow();
  EXPECT_EQ(time.day, 3);
  EXPECT_EQ(time.weekday, 0);
}

TEST(ManualClockTest, OnlyOneAtATime) {
  ManualClock clock;
  // The constructor throws before the second object exists, so no destructor runs and the first
  // clock stays installed.
  EXPECT_THROW(ManualClock second, std::logic_error);
}

TEST(RealClockTest, WaitsEndOnTimeWithoutAScale) {
  EXPECT_EQ(TimeScale(), 1u);
  std::mutex m;
  std::condition_variable cv;
  const SteadyClock::time_point start = SteadyClock::now();
  {
    TimedWait wait(m, cv, 20);
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(wait.Until(lock, [] { return false; }));
  }
  Sleep(10);
  // Only a lower bound, 20 ms plus 10 ms, as a busy machine may wake a thread late.
  EXPECT_GE(SteadyClock::now() - start, 30ms);
}

}  // namespace
}  // namespace winsim
