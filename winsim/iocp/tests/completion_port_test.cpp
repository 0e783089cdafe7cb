// The completion port's returns as the workers rely on them: time-out, a failed request's packet,
// FIFO order, and closing with threads waiting (735 to each) and after (6).
#include "winsim/iocp/completion_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "winsim/clock/clock.h"

namespace winsim {
namespace {

TEST(CompletionPortTest, TimeOutGivesNoPacket) {
  ManualClock clock;
  PortHandle port = CreateIoCompletionPort(4);
  EXPECT_EQ(CompletionPortConcurrency(port), 4u);
  WinError got = kErrorSuccess;
  CompletionPacket packet;
  std::thread waiter([&] { got = GetQueuedCompletionStatus(port, &packet, 1000); });
  // The waiter's time-out of 1000 is measured on the manual clock, so the test moves time to that
  // deadline itself and spends no real second.
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  // The waiter writes got and packet without a lock, so both are read only after the join.
  waiter.join();
  EXPECT_EQ(got, kErrorWaitTimeout);
  EXPECT_EQ(packet.overlapped, nullptr);
  EXPECT_EQ(CloseCompletionPort(port), kErrorSuccess);
}

TEST(CompletionPortTest, PacketsComeInOrderWithTheirErrors) {
  PortHandle port = CreateIoCompletionPort(1);
  Overlapped first, second, third;
  ASSERT_EQ(PostQueuedCompletionStatus(port, 100, 7, &first), kErrorSuccess);
  // The failed request is queued between two good ones, so the order is checked across a failure
  // as well.
  ASSERT_EQ(PostFailedCompletion(port, 8, &second, kErrorCrc), kErrorSuccess);
  ASSERT_EQ(PostQueuedCompletionStatus(port, 300, 9, &third), kErrorSuccess);
  CompletionPacket packet;
  EXPECT_EQ(GetQueuedCompletionStatus(port, &packet, 0), kErrorSuccess);
  EXPECT_EQ(packet.overlapped, &first);
  EXPECT_EQ(packet.bytes, 100u);
  EXPECT_EQ(packet.key, 7u);
  EXPECT_EQ(first.InternalHigh, 100u);
  // The request's own error becomes the return value, yet the packet still names its Overlapped.
  // That pointer is how a worker tells a failed read from a time-out, which leaves it null.
  EXPECT_EQ(GetQueuedCompletionStatus(port, &packet, 0), kErrorCrc);
  EXPECT_EQ(packet.overlapped, &second);
  EXPECT_EQ(second.Internal, kErrorCrc);
  EXPECT_EQ(GetQueuedCompletionStatus(port, &packet, 0), kErrorSuccess);
  EXPECT_EQ(packet.overlapped, &third);
  EXPECT_EQ(GetQueuedCompletionStatus(port, &packet, 0), kErrorWaitTimeout);
  CloseCompletionPort(port);
}

TEST(CompletionPortTest, ClosingWakesEveryWaiterAndLaterCallsGetInvalidHandle) {
  PortHandle port = CreateIoCompletionPort(4);
  constexpr int kWaiters = 4;
  std::vector<WinError> got(kWaiters, kErrorSuccess);
  // A non-null dummy, so the null check at the end shows that every thread really stored its
  // packet's pointer.
  std::vector<Overlapped*> overlapped(kWaiters, reinterpret_cast<Overlapped*>(1));
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // The index is captured by value because the loop changes it; each thread then writes only its
    // own slot and needs no lock.
    waiters.emplace_back([&, i] {
      CompletionPacket packet;
      got[i] = GetQueuedCompletionStatus(port, &packet, kInfinite);
      overlapped[i] = packet.overlapped;
    });
  }
  while (CompletionPortWaiters(port) < kWaiters) std::this_thread::yield();
  // All four threads are counted as waiting by now. A thread arriving after the close would get
  // kErrorInvalidHandle instead of kErrorAbandonedWait0.
  EXPECT_EQ(CloseCompletionPort(port), kErrorSuccess);
  for (auto& t : waiters) t.join();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(got[i], kErrorAbandonedWait0);
    EXPECT_EQ(overlapped[i], nullptr);
  }
  CompletionPacket packet;
  EXPECT_EQ(GetQueuedCompletionStatus(port, &packet, 0), kErrorInvalidHandle);
  EXPECT_EQ(PostQueuedCompletionStatus(port, 1, 1, nullptr), kErrorInvalidHandle);
  EXPECT_EQ(CloseCompletionPort(port), kErrorInvalidHandle);
  // A handle number the test never obtained is answered like a closed one.
  EXPECT_EQ(GetQueuedCompletionStatus(0x7777, &packet, 0), kErrorInvalidHandle);
}

}  // namespace
}  // namespace winsim
