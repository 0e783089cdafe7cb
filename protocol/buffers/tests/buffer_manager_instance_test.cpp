// The process-wide buffer manager: one instance however many threads ask at once, the named-mutex
// failure's line and thrown text, and the reset that lets the next cycle make a new one.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "protocol/buffers/buffer_manager.h"
#include "testbed/log_capture/log_capture.h"
#include "winsim/sync/sync.h"

namespace {

TEST(BufferManagerInstanceTest, EightThreadsAtOnceGetOneManager) {
  testbed::LogCapture log;
  std::latch start(8);
  std::vector<std::shared_ptr<BufferManager>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = BufferManager::GetInstance();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& manager : got) EXPECT_EQ(manager, got[0]);
  EXPECT_EQ(got[0].use_count(), 9);  // the eight holders and the slot: one manager
}

TEST(BufferManagerInstanceTest, DestroyInstanceLetsTheNextCallMakeANewOne) {
  testbed::LogCapture log;
  std::shared_ptr<BufferManager> first = BufferManager::GetInstance();
  EXPECT_EQ(BufferManager::GetInstance(), first);
  BufferManager::DestroyInstance();
  BufferManager::DestroyInstance();  // an empty slot: nothing happens
  std::shared_ptr<BufferManager> second = BufferManager::GetInstance();
  EXPECT_NE(second, first);
  EXPECT_EQ(first.use_count(), 1);  // only this holder keeps the old one
}

// The failure logs its ERROR line, throws the plain text and leaves the slot as it was.
TEST(BufferManagerInstanceTest, MutexFailureLogsThrowsAndLeavesTheSlot) {
  testbed::LogCapture log;
  for (bool filled : {false, true}) {
    std::shared_ptr<BufferManager> before = filled ? BufferManager::GetInstance() : nullptr;
    winsim::SetNamedMutexCreateFailure(winsim::kErrorAccessDenied);
    try {
      BufferManager::GetInstance();
      ADD_FAILURE() << "no exception";
    } catch (const char* text) {
      EXPECT_STREQ(text, "Failed to create named mutex");
    }
    winsim::SetNamedMutexCreateFailure(winsim::kErrorSuccess);
    std::shared_ptr<BufferManager> after = BufferManager::GetInstance();
    if (filled) {
      EXPECT_EQ(after, before);
    }
    else EXPECT_EQ(after.use_count(), 2);  // made now: the slot and this holder
    BufferManager::DestroyInstance();
  }
  EXPECT_EQ(log.Count("   ERROR: Failed to create named mutex (0x00000005) \r\n"), 2u) << log.Text();
}

}  // namespace
