#include "winsim/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace winsim {
namespace {

using namespace std::chrono_literals;
using Mode = Event::ResetMode;

TEST(EventTest, ManualStaysSetAutoReleasesOneWaiter) {
  Event manual(Mode::kManual, false);
  EXPECT_EQ(manual.Wait(0), kWaitTimeout);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), kWaitObject0);
  EXPECT_EQ(manual.Wait(0), kWaitObject0);
  manual.Reset();
  EXPECT_EQ(manual.Wait(10), kWaitTimeout);

  Event autoReset(Mode::kAuto, true);
  EXPECT_EQ(autoReset.Wait(0), kWaitObject0);
  EXPECT_EQ(autoReset.Wait(0), kWaitTimeout);  // consumed

  // Two waiters, one Set: exactly one wakes.
  std::atomic<int> woke{0};
  std::thread a([&] { woke += autoReset.Wait(300) == kWaitObject0; });
  std::thread b([&] { woke += autoReset.Wait(300) == kWaitObject0; });
  std::this_thread::sleep_for(30ms);
  autoReset.Set();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 1);
}

TEST(EventTest, WaitAnyReportsTheSignalledIndexOrTimeout) {
  Event a(Mode::kManual, false), b(Mode::kAuto, false), c(Mode::kManual, false);
  EXPECT_EQ(WaitAny({a, b, c}, 20), kWaitTimeout);
  EXPECT_EQ(WaitAny({}, 0), kWaitFailed);

  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    b.Set();
  });
  EXPECT_EQ(WaitAny({a, b, c}, kInfinite), 1u);
  setter.join();
  EXPECT_EQ(b.Wait(0), kWaitTimeout);  // the wait consumed the auto-reset signal

  a.Set();
  c.Set();
  EXPECT_EQ(WaitAny({c, a}, 0), 0u);  // lowest index wins
  EXPECT_EQ(WaitAny({b, a}, 0), 1u);
}

TEST(EventTest, NamedObjectsAreSharedWhileAlive) {
  bool existed = true;
  Event first = CreateNamedEvent(L"Global\\ManagementEventTrigger", Mode::kAuto, false, &existed);
  EXPECT_FALSE(existed);
  Event second = CreateNamedEvent(L"Global\\ManagementEventTrigger", Mode::kManual, true, &existed);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(first.SameAs(second));
  second.Set();
  EXPECT_EQ(first.Wait(0), kWaitObject0);
  EXPECT_EQ(second.Wait(0), kWaitTimeout);  // still the auto-reset event the first call made

  NamedMutexOpen firstOpen = CreateNamedMutex(L"Global\\kqManagementStatus");
  ASSERT_TRUE(firstOpen.mutex);
  EXPECT_EQ(firstOpen.error, kErrorSuccess);
  NamedMutexOpen secondOpen = CreateNamedMutex(L"Global\\kqManagementStatus");
  ASSERT_TRUE(secondOpen.mutex);
  EXPECT_EQ(secondOpen.error, kErrorAlreadyExists);
  const NamedMutex& m1 = *firstOpen.mutex;
  const NamedMutex& m2 = *secondOpen.mutex;
  ASSERT_EQ(m1.Lock(0), kWaitObject0);
  EXPECT_EQ(m2.Lock(0), kWaitObject0);  // re-entrant for the holder
  std::thread other([&] {
    EXPECT_EQ(m2.Lock(20), kWaitTimeout);
    EXPECT_EQ(m2.Unlock(), kErrorNotOwner);  // not its to release
  });
  other.join();
  EXPECT_EQ(m2.Unlock(), kErrorSuccess);
  EXPECT_EQ(m1.Unlock(), kErrorSuccess);
  EXPECT_EQ(m1.Unlock(), kErrorNotOwner);  // every level given back already
  std::thread taker([&] {
    EXPECT_EQ(m1.Lock(kInfinite), kWaitObject0);
    EXPECT_EQ(m1.Unlock(), kErrorSuccess);
  });
  taker.join();
}

TEST(EventTest, NamedMutexCreationFailsWhileTheSeamIsSet) {
  SetNamedMutexCreateFailure(kErrorAccessDenied);
  for (const wchar_t* name : {L"BufferManager::GetInstance", L""}) {
    NamedMutexOpen failed = CreateNamedMutex(name);
    EXPECT_FALSE(failed.mutex);
    EXPECT_EQ(failed.error, kErrorAccessDenied);
  }
  SetNamedMutexCreateFailure(kErrorSuccess);
  NamedMutexOpen made = CreateNamedMutex(L"BufferManager::GetInstance");
  ASSERT_TRUE(made.mutex);
  EXPECT_EQ(made.error, kErrorSuccess);  // the failed calls left no name behind
}

// A thread waiting for a held mutex gets it when the holder lets go, within its time-out.
TEST(EventTest, NamedMutexWaiterTakesItOnRelease) {
  NamedMutex m = *CreateNamedMutex(L"").mutex;
  ASSERT_EQ(m.Lock(kInfinite), kWaitObject0);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    got = m.Lock(60000) == kWaitObject0;
    if (got) m.Unlock();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(m.Unlock(), kErrorSuccess);
  waiter.join();
  EXPECT_TRUE(got);
}

// A monitor loop of 15 one-second waits on a stop event runs at once under a manual clock, and each
// kind of timed wait ends when the clock passes its time-out, or at once when it is satisfied.
TEST(ManualClockWaitTest, TimedWaitsRunOnTheProcessClock) {
  ManualClock clock;
  const SteadyClock::time_point start = SteadyClock::now();
  Event stop(Mode::kManual, false);
  int passes = 0;
  std::thread monitor([&] {
    for (int step = 0; step < 15 && stop.Wait(1000) == kWaitTimeout; ++step) ++passes;
  });
  for (int step = 0; step < 15; ++step) ASSERT_TRUE(clock.AdvanceToNextDeadline());
  monitor.join();
  EXPECT_EQ(passes, 15);
  EXPECT_EQ(SteadyClock::now() - start, 15s);

  Event a(Mode::kManual, false), b(Mode::kAuto, false);
  std::uint32_t anyResult = 0;
  std::thread any([&] { anyResult = WaitAny({a, b}, 2000); });
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  any.join();
  EXPECT_EQ(anyResult, kWaitTimeout);
  std::thread anySet([&] { anyResult = WaitAny({a, b}, 60000); });
  while (clock.Waiting() == 0) std::this_thread::sleep_for(1ms);
  b.Set();
  anySet.join();
  EXPECT_EQ(anyResult, 1u);

  NamedMutex m = *CreateNamedMutex(L"").mutex;
  ASSERT_EQ(m.Lock(0), kWaitObject0);
  std::uint32_t lockResult = 0;
  std::thread locker([&] { lockResult = m.Lock(5000); });
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  locker.join();
  EXPECT_EQ(lockResult, kWaitTimeout);
  m.Unlock();
  EXPECT_EQ(SteadyClock::now() - start, 22s);
}

// Two one-hour timers beside a stop event, as a periodic worker waits on them: each fires when the
// clock passes its due time, lowest index first, stays signalled until re-armed, and a re-armed
// timer wakes a waiter that went to sleep before it was set.
TEST(ManualClockWaitTest, TimersFireOnTheClockBesideEvents) {
  ManualClock clock;
  const SteadyClock::time_point start = SteadyClock::now();
  Event stop(Mode::kManual, false);
  WaitableTimer rotate, reload;
  EXPECT_EQ(rotate.event().Wait(0), kWaitTimeout);  // made unarmed
  rotate.SetRelative(1h);
  reload.SetRelative(1h);
  std::vector<std::uint32_t> results;
  std::atomic<std::size_t> seen{0};
  std::thread worker([&] {
    for (;;) {
      const std::uint32_t result = WaitAny({stop, rotate.event(), reload.event()}, kInfinite);
      results.push_back(result);
      ++seen;
      if (result == 1) rotate.SetRelative(1h);
      else if (result == 2) reload.SetRelative(2h);
      else break;
    }
  });
  ASSERT_TRUE(clock.AdvanceToNextDeadline());  // both due at 1 h: rotate first, then reload
  ASSERT_TRUE(clock.AdvanceToNextDeadline());  // rotate again at 2 h
  ASSERT_TRUE(clock.AdvanceToNextDeadline());  // rotate at 3 h and reload at 3 h
  while (clock.Waiting() == 0 || seen < 5) std::this_thread::sleep_for(1ms);
  stop.Set();
  worker.join();
  EXPECT_EQ(results, (std::vector<std::uint32_t>{1, 2, 1, 1, 2, 0}));
  EXPECT_EQ(SteadyClock::now() - start, 3h);

  WaitableTimer once;
  once.SetRelative(0s);
  EXPECT_EQ(once.event().Wait(0), kWaitObject0);
  EXPECT_EQ(once.event().Wait(0), kWaitObject0);  // manual reset: stays signalled
  once.SetRelative(1s);
  EXPECT_EQ(once.event().Wait(0), kWaitTimeout);  // setting clears the signal
  once.Cancel();
  clock.Advance(2s);
  EXPECT_EQ(once.event().Wait(0), kWaitTimeout);  // cancelled before it came due
}

TEST(EventTest, WaitAllNeedsEveryEventAtOnce) {
  Event a(Mode::kManual, true), b(Mode::kAuto, false), c(Mode::kManual, false);
  EXPECT_EQ(WaitAll({}, 0), kWaitFailed);
  b.Set();
  EXPECT_EQ(WaitAll({a, b, c}, 20), kWaitTimeout);
  EXPECT_EQ(b.Wait(0), kWaitObject0);  // a failed wait-all took nothing
  b.Set();
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    c.Set();
  });
  EXPECT_EQ(WaitAll({a, b, c, a}, kInfinite), kWaitObject0);
  setter.join();
  EXPECT_EQ(b.Wait(0), kWaitTimeout);  // taken together with the others
  EXPECT_EQ(a.Wait(0), kWaitObject0);
}

// Thread handles end as their routine returns, carry its result, and are the same object on every
// call of Current() on that thread, also for threads made elsewhere.
TEST(ThreadHandleTest, HandlesSignalTheEndAndShareOneThread) {
  Event release(Mode::kManual, false);
  ThreadHandle self;
  ThreadHandle worker = ThreadHandle::Start([&]() -> std::uint32_t {
    self = ThreadHandle::Current();
    release.Wait(kInfinite);
    return ThreadHandle::Current() == self ? 7 : 1;
  });
  EXPECT_EQ(worker.Wait(20), kWaitTimeout);
  EXPECT_FALSE(worker.ExitCode());
  release.Set();
  EXPECT_EQ(WaitAll({worker.done()}, kInfinite), kWaitObject0);
  EXPECT_EQ(worker.ExitCode(), 7u);
  EXPECT_EQ(self, worker);

  ThreadHandle foreign;
  std::thread plain([&] { foreign = ThreadHandle::Current(); });
  plain.join();
  EXPECT_EQ(foreign.Wait(kInfinite), kWaitObject0);
  EXPECT_EQ(ThreadHandle::Current(), ThreadHandle::Current());
  EXPECT_FALSE(ThreadHandle::Current() == foreign);
}

TEST(WorkItemTest, LongItemsRunOnTheirOwnThreadAndAreAwaited) {
  Event release(Mode::kManual, false);
  std::atomic<bool> ran{false};
  const auto caller = std::this_thread::get_id();
  ASSERT_EQ(QueueLongWorkItem([&] {
              release.Wait(kInfinite);
              ran = std::this_thread::get_id() != caller;
            }),
            kErrorSuccess);
  EXPECT_FALSE(WaitForWorkItems(20));
  release.Set();
  EXPECT_TRUE(WaitForWorkItems(kInfinite));
  EXPECT_TRUE(ran);

  SetWorkItemQueueFailure(kErrorNotEnoughMemory);
  EXPECT_EQ(QueueLongWorkItem([] {}), kErrorNotEnoughMemory);
  SetWorkItemQueueFailure(kErrorSuccess);
  EXPECT_TRUE(WaitForWorkItems(0));
}

}  // namespace
}  // namespace winsim
