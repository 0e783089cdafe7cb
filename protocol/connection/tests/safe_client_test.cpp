// The guarded client handle over a stand-in client type: one process-wide re-entrant lock for all
// handles, never closed, released by ClientLock however the call ends.
#include "safe_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct FakeClient {
  std::atomic<int> inCall{0};
  std::atomic<int> mostAtOnce{0};
  int Call() {
    const int now = ++inCall;
    int seen = mostAtOnce.load();
    while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --inCall;
    return 1;
  }
  int Fail() { throw std::runtime_error("call failed"); }
};

// Whether another thread can take the lock within `wait`.
bool OtherThreadTakes(const CSafeClient<FakeClient>& handle, std::chrono::milliseconds wait) {
  return std::async(std::launch::async, [&] { return ClientLock<FakeClient>(handle, wait).held(); }).get();
}

TEST(SafeClientTest, AnExceptionInsideTheCallReleasesTheLock) {
  CSafeClient<FakeClient> handle(std::make_unique<FakeClient>());
  try {
    ClientLock<FakeClient> client(handle);
    client->Fail();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error&) {
    EXPECT_TRUE(OtherThreadTakes(handle, 10s));  // released before the handler runs: no wait
  }
}

TEST(SafeClientTest, ReentrantForTheHolderAndExclusiveForOthers) {
  CSafeClient<FakeClient> handle(std::make_unique<FakeClient>());
  {
    ClientLock<FakeClient> outer(handle);
    {
      ClientLock<FakeClient> inner(handle);  // the same thread again: no wait
      EXPECT_EQ(inner.get(), outer.get());
    }
    EXPECT_FALSE(OtherThreadTakes(handle, 20ms));  // still held by the outer guard
  }
  EXPECT_TRUE(OtherThreadTakes(handle, 10s));
}

// Handles of different clients share the one lock, and the end of a client's last handle leaves it
// working for every other handle.
TEST(SafeClientTest, OneLockForEveryHandleThatOutlivesThem) {
  CSafeClient<FakeClient> empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(ClientLock<FakeClient>(empty).get(), nullptr);
  CSafeClient<FakeClient> other(std::make_unique<FakeClient>());
  {
    CSafeClient<FakeClient> first(std::make_unique<FakeClient>());
    CSafeClient<FakeClient> copy = first;
    EXPECT_EQ(copy.get(), first.get());
    EXPECT_EQ(first.use_count(), 2);
    ClientLock<FakeClient> held(first);
    EXPECT_FALSE(OtherThreadTakes(other, 20ms));
  }
  {
    ClientLock<FakeClient> held(other);
    EXPECT_FALSE(OtherThreadTakes(empty, 20ms));
  }
  EXPECT_TRUE(OtherThreadTakes(other, 10s));
}

TEST(SafeClientTest, CallsThroughCopiesNeverOverlap) {
  CSafeClient<FakeClient> handle(std::make_unique<FakeClient>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([copy = handle] {
      for (int i = 0; i < 1000; ++i) ClientLock<FakeClient>(copy)->Call();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(handle.get()->mostAtOnce, 1);
}

}  // namespace
