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

  NamedMutex m1(L"Global\\kqManagementStatus", &existed);
  EXPECT_FALSE(existed);
  NamedMutex m2(L"Global\\kqManagementStatus", &existed);
  EXPECT_TRUE(existed);
  ASSERT_EQ(m1.Lock(0), kWaitObject0);
  EXPECT_EQ(m2.Lock(0), kWaitObject0);  // re-entrant for the holder
  std::thread other([&] { EXPECT_EQ(m2.Lock(20), kWaitTimeout); });
  other.join();
  m2.Unlock();
  m1.Unlock();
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
