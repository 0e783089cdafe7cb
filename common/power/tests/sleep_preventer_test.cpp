/*
 * Runs real SleepPreventer threads with intervals of a few milliseconds against a scripted power
 * source. Each test waits until the loop has made enough queries, stops it and only then compares
 * the counters. Failures are checked through the captured log.
 */
#include "common/power/sleep_preventer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testbed/log_capture/log_capture.h"

namespace {

using namespace std::chrono_literals;

// A scripted power source that counts the calls and lets the test wait for them.
class FakePower : public winsim::IPowerSource {
 public:
  winsim::WinError statusError = 0;
  std::uint8_t acLine = winsim::kAcOnline;
  bool requestFails = false;

  winsim::WinError GetSystemPowerStatus(winsim::SystemPowerStatus* status) override {
    // The loop's thread and the test both use the counters, so each access takes the lock.
    std::lock_guard<std::mutex> hold(lock_);
    ++queries_;
    // Wakes the test before the matching request has been made, so a test must call Stop before it
    // compares requests with queries.
    changed_.notify_all();
    status->acLineStatus = acLine;
    return statusError;
  }
  std::uint32_t SetThreadExecutionState(std::uint32_t flags, winsim::WinError* lastError) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++requests_;
    lastFlags_ = flags;
    if (requestFails) {
      *lastError = 87;
      return 0;
    }
    // Any value but zero counts as success for the loop, which looks at the error only after a
    // zero.
    return winsim::kEsContinuous;
  }
  // Waits (bounded) until the loop has asked for the power status `count` times.
  bool WaitForQueries(int count) {
    std::unique_lock<std::mutex> hold(lock_);
    // The limit keeps a broken loop from hanging the test; false then fails the caller's
    // assertion.
    return changed_.wait_for(hold, 10s, [&] { return queries_ >= count; });
  }
  int requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  int queries() {
    std::lock_guard<std::mutex> hold(lock_);
    return queries_;
  }
  std::uint32_t lastFlags() {
    std::lock_guard<std::mutex> hold(lock_);
    return lastFlags_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int queries_ = 0;
  int requests_ = 0;
  std::uint32_t lastFlags_ = 0;
};

TEST(SleepPreventerTest, RequestsOnlyOnMainsOrUnknownPower) {
  testbed::LogCapture log;
  struct Case {
    std::uint8_t acLine;
    bool requests;
  };
  for (const Case& c : {Case{winsim::kAcOnline, true}, Case{winsim::kAcUnknown, true}, Case{winsim::kAcOffline, false}}) {
    FakePower power;
    power.acLine = c.acLine;
    SleepPreventer preventer(5ms, power);
    ASSERT_TRUE(power.WaitForQueries(4));
    preventer.Stop();
    int queries = power.queries();
    // Stop joins the thread, and a round that has begun is finished first. So on mains or unknown
    // power each query has its request, and on battery there is none.
    EXPECT_EQ(power.requests(), c.requests ? queries : 0) << int(c.acLine);
    if (c.requests) {
      EXPECT_EQ(power.lastFlags(), winsim::kEsSystemRequired);  // one-shot, not continuous
    }
  }
}

TEST(SleepPreventerTest, StopInterruptsTheWaitAndIsIdempotent) {
  testbed::LogCapture log;
  FakePower power;
  auto start = std::chrono::steady_clock::now();
  {
    // The first query is due only after a full interval, so with an hour none can happen and both
    // counters stay at zero.
    SleepPreventer preventer(std::chrono::hours(1), power);
    preventer.Stop();
    preventer.Stop();
  }
  {
    SleepPreventer dropped(std::chrono::hours(1), power);  // destroyed without Stop: stops itself
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // bounded, not the hour
  EXPECT_EQ(power.queries(), 0);
  EXPECT_EQ(power.requests(), 0);
}

TEST(SleepPreventerTest, EachFailureKindIsLoggedOncePerObject) {
  testbed::LogCapture log;
  {
    FakePower power;
    power.statusError = 21;
    SleepPreventer preventer(2ms, power);
    ASSERT_TRUE(power.WaitForQueries(5));
    preventer.Stop();
    EXPECT_EQ(power.requests(), 0);  // a failed status counts as battery
  }
  {
    FakePower power;
    power.requestFails = true;
    SleepPreventer preventer(2ms, power);
    ASSERT_TRUE(power.WaitForQueries(5));
    preventer.Stop();
    EXPECT_GE(power.requests(), 4);  // the loop goes on after a failure
  }
  // Each object met its failure in at least five rounds but logged it once. The codes are the
  // scripted ones in hexadecimal: 21 is 0x15 and 87 is 0x57.
  EXPECT_EQ(log.Count("GetSystemPowerStatus failed. (0x00000015)\r\n"), 1u);
  EXPECT_EQ(log.Count("SetThreadExecutionState failed. (0x00000057)\r\n"), 1u);
}

}  // namespace
