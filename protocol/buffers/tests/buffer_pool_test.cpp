// The pool of transfer buffers without a network: sizing from the processor count and the settings,
// the reset rules, many threads sharing few buffers, and the clean-up with a buffer still held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "protocol/buffers/buffer_manager.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/clock/clock.h"
#include "winsim/memory/virtual_memory.h"

namespace {

// Each test gets its own temporary machine root and log capture. The processor count and settings
// are files, so SetProcessors and SetConfig must run before the BufferManager is constructed: the
// pool takes its size, retry count and rate limit from them at that point.
class BufferPoolTest : public ::testing::Test {
 protected:
  void SetProcessors(int count) {
    testbed::WriteAll(root_.path() / "machine_profile.json", "{\"cpu\": {\"count\": " + std::to_string(count) + "}}");
  }
  void SetConfig(const std::string& text) { testbed::WriteAll(log_.folder() / "rezeze.cfg", text); }

  // Members are destroyed in reverse order, so the log capture ends before the temporary machine
  // root goes away.
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

// Without a usable setting the rows fit four buffers per processor, capped at 32: 2 processors
// give 8, 4 give 16, and 16 would give 64 but get 32. A positive NUM_CONNECTIONS replaces that
// figure, even above the cap (48) or far below it (4). Values of 0 and -3 count as no setting.
TEST_F(BufferPoolTest, SizingFollowsProcessorsAndNumConnections) {
  struct Case {
    int processors;
    std::string numConnections;  // "-" for none
    int atCreation;
    // The size once Connect has seen directToCloud. A pool sized from the processors is raised to
    // 32, while one sized by NUM_CONNECTIONS keeps its figure, so 4 stays 4.
    int directToCloud;
  };
  const Case cases[] = {
      {2, "-", 8, 32},   {4, "-", 16, 32},  {16, "-", 32, 32}, {2, "48", 48, 48}, {16, "48", 48, 48},
      {2, "4", 4, 4},    {16, "4", 4, 4},   {2, "0", 8, 32},   {4, "-3", 16, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors, NUM_CONNECTIONS " + c.numConnections);
    SetProcessors(c.processors);
    SetConfig(c.numConnections == "-" ? "" : "NUM_CONNECTIONS=" + c.numConnections + "\n");
    BufferManager pool;
    EXPECT_EQ(pool.bufferCount(), c.atCreation);
    EXPECT_EQ(pool.freeCount(), c.atCreation);
    TransferSettings settings;
    settings.directToCloud = true;
    settings.host = "127.0.0.1";
    settings.port = 1;
    // A stop already signalled: no connection is tried; the pool has grown by then.
    pool.Configure(winsim::Event(winsim::Event::ResetMode::kManual, true), CSafeClient<BackupManagerClientEx>());
    EXPECT_FALSE(pool.Connect(settings));
    EXPECT_EQ(pool.bufferCount(), c.directToCloud);
    // A smaller count later never shrinks the pool.
    SetConfig("NUM_CONNECTIONS=2\n");
    pool.AllocateBuffers(1);
    EXPECT_EQ(pool.bufferCount(), c.directToCloud);
  }
  // Two rows set 48, so each of their pools logs the line once, although Connect looks at the size
  // again after creation.
  EXPECT_EQ(log_.Count("Connections number: 48 \r\n"), 2u) << log_.Text();
}

TEST_F(BufferPoolTest, AllowedRetriesSetting) {
  SetProcessors(1);
  // Leading digits are enough: "12ab" gives 12. Text without a number, and a number too large for
  // 32 bits, fall back to the default of 64.
  const std::pair<std::string, std::uint32_t> cases[] = {{"", 64}, {"x", 64}, {"7", 7}, {"12ab", 12}, {"99999999999", 64}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    SetConfig(text.empty() ? "" : "ALLOWED_RETRIES=" + text + "\n");
    BufferManager pool;
    for (AsyncOverLapped* buffer : pool.allBuffers()) {
      EXPECT_EQ(buffer->attemptsAllowed, expected);
      // The counter that runs down starts at the allowed number, so a new buffer has its full
      // budget.
      EXPECT_EQ(buffer->attemptsLeft, static_cast<std::int32_t>(expected));
    }
  }
  // A bad value is reported once for the pool, and the partly numeric "12ab" is accepted without a
  // line.
  EXPECT_EQ(log_.Count("   ERROR: Invalid setting for ALLOWED_RETRIES, got: x \r\n"), 1u) << log_.Text();
  EXPECT_EQ(log_.Count("ALLOWED_RETRIES, got: 12ab"), 0u);
  EXPECT_EQ(log_.Count("ALLOWED_RETRIES, got: 99999999999"), 1u);
}

TEST_F(BufferPoolTest, NetworkLimitFromTheSettings) {
  SetProcessors(1);
  SetConfig("NETWORK_MBPS=8\nNETWORK_MAX_MBPS=100\n");
  BufferManager pool;
  // A megabit is taken as 1048576 bits, which is 131072 bytes, so NETWORK_MBPS=8 gives a rate of
  // 1048576. The rate follows NETWORK_MBPS, not the maximum of 100.
  EXPECT_EQ(pool.rateLimiter().rate(), 8 * 131072);
  ASSERT_NE(pool.rateLimiter().throttle(), nullptr);
  pool.SetNetworkSpeedLimit(0.0);  // no limit: counting returns at once
  EXPECT_EQ(pool.rateLimiter().rate(), 0);
  EXPECT_EQ(pool.CountNetworkBytes(1 << 30), 0);
}

// The result is the shift s for which b << s equals a: 65536 / 4096 is 16, so 4. It is -1 when b
// is zero, larger than a, or does not divide it into a power of two. A quotient of 256 (65536 /
// 256) is refused too, so 7 is the largest shift in the table.
TEST(BlockSizeShiftTest, Table) {
  const std::tuple<std::uint32_t, std::uint32_t, std::int32_t> cases[] = {
      {65536, 65536, 0}, {65536, 32768, 1}, {65536, 4096, 4}, {65536, 512, 7}, {65536, 256, -1},
      {65536, 3000, -1}, {65536, 0, -1},    {4096, 65536, -1}, {0, 0, -1},
  };
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(BlockSizeShift(a, b), expected) << a << " / " << b;
}

TEST_F(BufferPoolTest, DataAreasAreAlignedZeroedAndAllocationFailureThrows) {
  SetProcessors(1);
  SetConfig("");
  {
    BufferManager pool;
    for (AsyncOverLapped* buffer : pool.allBuffers()) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->area()) % 65536, 0u);
      EXPECT_EQ(buffer->capacity(), 65536u);
      EXPECT_EQ(buffer->m_blockNumber, -1);
      EXPECT_EQ(std::count(buffer->area(), buffer->area() + 65536, 0), 65536);
    }
  }
  // The failure stays in force until it is set back to kErrorSuccess below; left on, it would
  // break the pools of later tests in this process.
  winsim::SetVirtualAllocFailure(winsim::kErrorNotEnoughMemory);
  try {
    BufferManager pool;
    ADD_FAILURE() << "no exception";
  } catch (const char* text) {
    // The constructor throws a plain C string, not a std::exception, so callers need a catch for
    // const char*.
    EXPECT_STREQ(text, "Unable to allocate buffers");
  }
  winsim::SetVirtualAllocFailure(winsim::kErrorSuccess);
  EXPECT_EQ(log_.Count("   ERROR: BufferManager buffer allocation error: (0x00000008)"), 1u) << log_.Text();
}

// A returned buffer is a fresh one again, except for its connection and requests.
TEST_F(BufferPoolTest, PutBufferResetsAllButTheConnection) {
  SetProcessors(1);
  // With a single buffer in the pool the second GetBuffer must hand back the same one, which lets
  // the test compare its fields before and after the return.
  SetConfig("NUM_CONNECTIONS=1\n");
  BufferManager pool;
  AsyncOverLapped* buffer = pool.GetBuffer();
  std::memset(buffer->area(), 0xAB, buffer->capacity());
  // The position is wider than 32 bits, so a reset that cleared just the low half would leave a 1
  // in the high half and be noticed.
  buffer->SetPosition(0x123456789);
  buffer->Internal = 5;
  buffer->m_length = 100;
  buffer->m_offset = 65536;
  buffer->m_startOffset = 1024;
  buffer->m_blockNumber = 1;
  buffer->attemptsLeft = 0;
  // These three values go with the connection and its requests, and must survive PutBuffer, unlike
  // the fields set above.
  buffer->dataRequest.volumeId = "vol";
  buffer->permId = "perm";
  buffer->flushSupported = true;
  pool.PutBuffer(buffer);
  AsyncOverLapped* again = pool.GetBuffer();
  ASSERT_EQ(again, buffer);
  EXPECT_EQ(std::count(again->area(), again->area() + again->capacity(), 0), 65536);
  EXPECT_EQ(again->position(), 0u);
  EXPECT_EQ(again->Internal, 0u);
  EXPECT_EQ(again->m_length, 0u);
  EXPECT_EQ(again->m_offset, 0);
  EXPECT_EQ(again->m_startOffset, 0);
  EXPECT_EQ(again->m_blockNumber, -1);
  // The used-up counter is refilled from the default of 64 allowed attempts.
  EXPECT_EQ(again->attemptsLeft, 64);
  EXPECT_EQ(again->transmitter, nullptr);
  EXPECT_EQ(again->dataRequest.volumeId, "vol");
  EXPECT_EQ(again->permId, "perm");
  EXPECT_TRUE(again->flushSupported);
  pool.PutBuffer(again);
  pool.PutBuffer(again);  // a second return is refused: the buffer is free once
  EXPECT_EQ(pool.freeCount(), 1);
  EXPECT_EQ(log_.Count("   ERROR: BufferManager: a buffer was returned twice.\r\n"), 1u);
}

TEST_F(BufferPoolTest, SixtyFourThreadsShareEightBuffers) {
  SetProcessors(2);
  SetConfig("");
  BufferManager pool;
  ASSERT_EQ(pool.bufferCount(), 8);
  std::mutex heldMutex;
  std::set<AsyncOverLapped*> held;
  std::atomic<int> twice{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        AsyncOverLapped* buffer = pool.GetBuffer();
        {
          std::lock_guard<std::mutex> hold(heldMutex);
          // A failed insert means that another thread still holds this buffer, so the pool gave it
          // out twice.
          if (!held.insert(buffer).second) ++twice;
        }
        buffer->m_blockNumber = t;
        // The mark t + 1 is never zero, so one that PutBuffer failed to clear shows in the final
        // count. A round stays below 200, well inside the 65536-byte area.
        buffer->area()[round] = static_cast<unsigned char>(t + 1);
        {
          std::lock_guard<std::mutex> hold(heldMutex);
          // The entry must go before PutBuffer. After the return another thread may get the buffer
          // at once, and its insert would then find a stale entry and count a false double
          // hand-out.
          held.erase(buffer);
        }
        pool.PutBuffer(buffer);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(twice.load(), 0);
  EXPECT_EQ(pool.freeCount(), 8);
  for (AsyncOverLapped* buffer : pool.allBuffers()) {
    EXPECT_EQ(buffer->m_blockNumber, -1);
    EXPECT_EQ(std::count(buffer->area(), buffer->area() + 65536, 0), 65536);
  }
}

TEST_F(BufferPoolTest, CleanTransportWithAllBuffersBackIsTrueAtOnce) {
  SetProcessors(1);
  SetConfig("");
  BufferManager pool;
  // With no buffer missing there is nothing to wait for. No manual clock is installed here, so a
  // pause would cost real time.
  EXPECT_TRUE(pool.CleanTransport());
  EXPECT_FALSE(pool.transferActive());
  EXPECT_EQ(log_.Count("Cleaning transport \r\n"), 1u);
  EXPECT_EQ(log_.Count("Not all the buffers"), 0u);
}

// A withheld buffer is replaced after the pauses; returned late, it is freed and never handed out.
TEST_F(BufferPoolTest, CleanTransportReplacesAHeldBufferAndFreesItOnItsLateReturn) {
  SetProcessors(1);
  SetConfig("NUM_CONNECTIONS=4\n");
  BufferManager pool;
  AsyncOverLapped* withheld = pool.GetBuffer();
  std::memset(withheld->area(), 0x5A, withheld->capacity());  // the holder keeps writing into it
  // It starts as true so that the false expected below can come just from CleanTransport.
  bool result = true;
  int pauses = 0;
  {
    // The clock must exist before the cleaner thread starts waiting and must outlive it, hence the
    // inner scope with the join at its end.
    winsim::ManualClock clock;
    std::thread cleaner([&] { result = pool.CleanTransport(); });
    while (pauses < BufferManager::kCleanPauses && clock.AdvanceToNextDeadline(1, std::chrono::seconds(5))) ++pauses;
    cleaner.join();
  }
  EXPECT_EQ(pauses, BufferManager::kCleanPauses);
  EXPECT_FALSE(result);
  EXPECT_EQ(log_.Count("Not all the buffers in the pool were available \r\n"), 1u);
  EXPECT_EQ(pool.bufferCount(), 4);
  EXPECT_EQ(pool.freeCount(), 4);
  std::set<AsyncOverLapped*> handedOut;
  // Taking four buffers empties the pool, so the withheld one would have to turn up here if it
  // could still be handed out.
  for (int i = 0; i < 4; ++i) handedOut.insert(pool.GetBuffer());
  EXPECT_EQ(handedOut.count(withheld), 0u);
  // This read has to come before the withheld buffer is returned, because that return frees its
  // memory.
  EXPECT_EQ(std::count(withheld->area(), withheld->area() + 65536, 0x5A), 65536);  // nobody else wrote it
  for (AsyncOverLapped* buffer : handedOut) pool.PutBuffer(buffer);
  pool.PutBuffer(withheld);  // the late return frees it
  EXPECT_EQ(pool.freeCount(), 4);
  // Here withheld is just an address to compare with; the buffer behind it is gone and must not be
  // read.
  for (AsyncOverLapped* buffer : pool.allBuffers()) EXPECT_NE(buffer, withheld);
}

}  // namespace
