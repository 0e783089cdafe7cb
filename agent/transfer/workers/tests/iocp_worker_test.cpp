// The completion port workers on real ports and the real pool: the failed-read table, completions
// handed to a buffer's own handler, shut-down on the clock seam, a port closed under busy workers,
// the limit on a worker's start, and the NUM_WORKERS setting.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "agent/transfer/workers/thread_keeper.h"
#include "agent/transfer/workers/worker_pool.h"
#include "common/config/config_file.h"
#include "protocol/buffers/tests/test_owner.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "winsim/clock/clock.h"

namespace {

std::size_t CountIn(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class IocpWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::WriteAll(log_.folder() / "rezeze.cfg", "NUM_CONNECTIONS=4\n");
    pool_ = BufferManager::GetInstance();
  }
  void TearDown() override {
    pool_.reset();
    BufferManager::DestroyInstance();
  }

  // Waits until every buffer is back in the pool.
  void WaitForAllBuffers() {
    while (pool_->freeCount() != pool_->bufferCount()) std::this_thread::yield();
  }

  testbed::LogCapture log_;
  std::shared_ptr<BufferManager> pool_;
};

TEST_F(IocpWorkerTest, FailedReadTable) {
  struct Case {
    const char* name;
    std::int64_t block;
    std::int32_t reread;
    std::int32_t state;
    std::size_t rereads;
    const char* error;
  };
  const Case cases[] = {
      {"reread and sent", 5, 0, 0, 1, ""},
      {"reread cannot send", 5, 2, 5, 1, "==>Cannot retry and send block again.\r\n"},
      {"reread not handled", 5, 1, 4, 1,
       "==>Get queued completion failed:\r\nFailed reading data block 5 from volume vol-1\r\nError code 23, Error "
       "message Data error (cyclic redundancy check).\r\n\r\n"},
      {"not a volume block", -1, 0, 4, 0,
       "==>Get queued completion failed:\r\nFailed reading data block -1 from volume vol-1\r\nError code 23, Error "
       "message Data error (cyclic redundancy check).\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPool workers;
    ASSERT_TRUE(StartWorkers(2, true, workers));
    TestOwner owner;
    owner.rereadResult_ = c.reread;
    AsyncOverLapped* buffer = pool_->GetBuffer();
    owner.AttachBuffer(buffer, c.block);
    buffer->dataRequest.volumeId = "vol-1";
    ASSERT_EQ(winsim::PostFailedCompletion(workers.port, reinterpret_cast<std::uintptr_t>(&owner), buffer,
                                           winsim::kErrorCrc),
              winsim::kErrorSuccess);
    WaitForAllBuffers();
    StopWorkers(workers);
    EXPECT_EQ(owner.rereads_.size(), c.rereads);
    if (c.rereads) {
      EXPECT_TRUE(owner.lastIgnore_);
    }
    EXPECT_EQ(owner.GetState(), c.state);
    EXPECT_EQ(owner.GetError(), c.error);
    EXPECT_EQ(owner.StopRequested(), c.state != 0);
  }
  EXPECT_EQ(log_.Count("   ERROR: GetQueuedCompletionStatus failed (0x00000017) \r\n"), 4u);
  EXPECT_EQ(log_.Count("The function dequeued a completion packet for a failed I/O operation"), 4u);
  EXPECT_EQ(log_.Count("                                                          volume vol-1 \r\n"), 4u);
}

// One entry per Win32 code, however many reads fail with it; code 2 is not mistaken for 23.
TEST_F(IocpWorkerTest, OneErrorEntryPerCode) {
  WorkerPool workers;
  ASSERT_TRUE(StartWorkers(4, false, workers));
  TestOwner owner;
  for (winsim::WinError code : {winsim::kErrorCrc, winsim::kErrorCrc, winsim::kErrorCrc, winsim::kErrorFileNotFound}) {
    AsyncOverLapped* buffer = pool_->GetBuffer();
    owner.AttachBuffer(buffer, -1);
    buffer->dataRequest.volumeId = "vol-1";
    winsim::PostFailedCompletion(workers.port, 0, buffer, code);
  }
  WaitForAllBuffers();
  StopWorkers(workers);
  const std::string error = owner.GetError();
  EXPECT_EQ(CountIn(error, "Error code 23,"), 1u) << error;
  EXPECT_EQ(CountIn(error, "Error code 2,"), 1u) << error;
}

class HandOver : public TestOwner {
 public:
  void OnCompletion(AsyncOverLapped*) override { ++completions; }
  void OnBufferCompleted(AsyncOverLapped* buffer) override {
    length = buffer->m_length;
    BufferManager::GetInstance()->PutBuffer(buffer);
    handed.count_down();
  }
  std::atomic<int> completions{0};
  std::atomic<std::uint32_t> length{0};
  std::latch handed{1};
};

TEST_F(IocpWorkerTest, CompletionGoesToTheOwnHandlerUnsent) {
  WorkerPool workers;
  ASSERT_TRUE(StartWorkers(2, true, workers));
  HandOver key, own;
  AsyncOverLapped* buffer = pool_->GetBuffer();
  buffer->ownHandler = &own;
  winsim::PostQueuedCompletionStatus(workers.port, 4096, reinterpret_cast<std::uintptr_t>(&key), buffer);
  own.handed.wait();
  StopWorkers(workers);
  EXPECT_EQ(key.completions.load(), 1);
  EXPECT_EQ(own.completions.load(), 0);
  EXPECT_EQ(own.length.load(), 4096u);
  EXPECT_EQ(log_.Count("ReconnectTransport"), 0u);  // nothing was sent
}

// With stop flags and the port closed, every worker ends without any clock time passing (no 1000 ms
// wait runs out), and the cycle notices within one 100 ms poll, counted on the clock seam.
TEST_F(IocpWorkerTest, ShutDownTakesAtMostOneWaitAndOnePoll) {
  winsim::ManualClock clock;
  WorkerPool workers;
  std::atomic<bool> started{false};
  std::thread starter([&] {
    EXPECT_TRUE(StartWorkers(6, true, workers));
    started = true;
  });
  // No faster than real time: a worker's thread that is slow to be scheduled on a loaded machine must
  // not see its 30-s start limit run out.
  while (!started.load()) {
    clock.AdvanceToNextDeadline(1, std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  starter.join();
  EXPECT_EQ(workers.workers.size(), 6u);
  EXPECT_EQ(winsim::CompletionPortConcurrency(workers.port), 6u);
  std::vector<winsim::ThreadHandle> threads;
  for (auto& worker : workers.workers) threads.push_back(worker->thread());
  const auto begin = winsim::SteadyClock::now();
  std::atomic<bool> stopped{false};
  int advances = 0;
  std::thread stopper([&] {
    StopWorkers(workers);
    stopped = true;
  });
  for (const winsim::ThreadHandle& thread : threads) thread.Wait(winsim::kInfinite);
  EXPECT_EQ(winsim::SteadyClock::now(), begin);
  while (!stopped.load())
    if (clock.AdvanceToNextDeadline(1, std::chrono::milliseconds(50))) ++advances;
  stopper.join();
  EXPECT_LE(advances, 1);
  EXPECT_LE(winsim::SteadyClock::now() - begin, std::chrono::milliseconds(100));
  EXPECT_TRUE(workers.workers.empty());
}

// Closing the port alone ends every worker, also one that was busy sending when it closed.
class Blocking : public TestOwner {
 public:
  bool IsBlockChanged(std::int64_t block, const unsigned char* data, std::uint32_t length,
                      BlockDigest& digest) override {
    entered.count_down();
    release.wait();
    TestOwner::IsBlockChanged(block, data, length, digest);
    return false;
  }
  std::latch entered{1};
  std::latch release{1};
};

TEST_F(IocpWorkerTest, ClosingThePortEndsIdleAndBusyWorkers) {
  WorkerPool workers;
  ASSERT_TRUE(StartWorkers(3, true, workers));
  Blocking owner;
  owner.hasCache_ = false;
  AsyncOverLapped* buffer = pool_->GetBuffer();
  owner.AttachBuffer(buffer, 0);
  winsim::PostQueuedCompletionStatus(workers.port, 65536, 0, buffer);
  owner.entered.wait();
  winsim::CloseCompletionPort(workers.port);
  owner.release.count_down();
  for (auto& worker : workers.workers) worker->thread().Wait(winsim::kInfinite);
  for (auto& worker : workers.workers) EXPECT_FALSE(worker->IsRunning());
  EXPECT_EQ(owner.sent_.count(0), 1u);
  EXPECT_EQ(log_.Count("GetQueuedCompletionStatus failed"), 0u);  // no spin on the closed port
  workers.port = 0;
  StopWorkers(workers);
}

TEST_F(IocpWorkerTest, NumWorkersSetting) {
  const std::tuple<std::string, std::uint32_t, bool> cases[] = {
      {"", 8, false},   {"abc", 8, true}, {"7", 7, false}, {"0", 8, true},
      {"8x", 8, false}, {"5x", 5, false}, {"-3", 8, true},
  };
  for (const auto& [text, expected, logged] : cases) {
    SCOPED_TRACE(text);
    const std::size_t before = log_.Count("Could not convert NUM_WORKERS=");
    testbed::WriteAll(log_.folder() / "rezeze.cfg", text.empty() ? "" : "NUM_WORKERS=" + text + "\n");
    EXPECT_EQ(GetWorkerThreadCount(2), expected);
    EXPECT_EQ(log_.Count("Could not convert NUM_WORKERS=") - before, logged ? 1u : 0u);
  }
  EXPECT_EQ(log_.Count("   ERROR: Could not convert NUM_WORKERS=abc to a number. \r\n"), 1u);
  testbed::WriteAll(log_.folder() / "rezeze.cfg", "IGNORE_READ_ERRORS=true\n");
  CConfigFile::GetInstance("default", "rezeze.cfg").Load();
  EXPECT_TRUE(ReadIgnoreReadErrors());
  testbed::WriteAll(log_.folder() / "rezeze.cfg", "IGNORE_READ_ERRORS=yes\n");
  CConfigFile::GetInstance("default", "rezeze.cfg").Load();
  EXPECT_FALSE(ReadIgnoreReadErrors());
}

// A worker whose thread does not run: the start gives up after 30 s of steady time with its ERROR
// line, makes no further worker, and the late one is destroyed only once its thread has run and ended.
// (It is the first: running workers' one-second waits would move the manual clock on by themselves.)
TEST_F(IocpWorkerTest, AWorkerThatDoesNotStartEndsTheStartAfterThirtySeconds) {
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> started{0};
  BaseThread::SetStartHookForTesting([&] {
    if (started++ != 0) return;
    std::unique_lock<std::mutex> hold(lock);
    released.wait(hold, [&] { return release; });
  });
  WorkerPool workers;
  {
    winsim::ManualClock clock;
    clock.EndWaitsAtOnce(std::chrono::milliseconds(10));
    const auto began = winsim::SteadyClock::now();
    EXPECT_FALSE(StartWorkers(4, true, workers));
    EXPECT_GE(winsim::SteadyClock::now() - began, std::chrono::seconds(30));
  }
  BaseThread::SetStartHookForTesting({});
  EXPECT_EQ(log_.Count("   ERROR: Completion port worker 1 did not start within 30 seconds.\r\n"), 1u) << log_.Text();
  EXPECT_TRUE(workers.workers.empty());
  EXPECT_EQ(workers.port, 0u);
  // The given-up thread may reach its start only now (the manual clock ran the 30 s at once).
  while (started.load() == 0) std::this_thread::yield();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(ThreadKeeper::Instance().Reap(), 1u);
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  released.notify_all();
  while (ThreadKeeper::Instance().Reap() != 0) std::this_thread::yield();
}

}  // namespace
