#include "common/singleton/named_singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testbed/log_capture/log_capture.h"

namespace {

struct Counted {
  static constexpr wchar_t kInstanceMutexName[] = L"CDeletableSingleton<class Counted>::GetInstance";
  static inline std::atomic<int> made{0};
  static inline std::atomic<bool> failNext{false};
  Counted() {
    if (failNext.exchange(false)) throw std::runtime_error("cannot make it");
    ++made;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widens the window a second maker would use
  }
  int value = 7;
};

using Singleton = CDeletableSingleton<Counted>;

// The name is free again once a call has returned: it lives only while the call holds it.
bool NameFree() { return winsim::CreateNamedMutex(Counted::kInstanceMutexName).error == winsim::kErrorSuccess; }

TEST(NamedSingletonTest, EightThreadsAtOnceMakeOneInstance) {
  std::latch start(8);
  std::vector<std::shared_ptr<Counted>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = Singleton::GetInstance();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Counted::made, 1);
  for (const auto& instance : got) EXPECT_EQ(instance, got[0]);
  EXPECT_TRUE(NameFree());
}

TEST(NamedSingletonTest, DeleteOnAnEmptySlotThenGetMakesAFreshOne) {
  Singleton::DeleteInstance();  // nothing there: nothing happens
  EXPECT_EQ(Counted::made, 0);
  std::shared_ptr<Counted> first = Singleton::GetInstance();
  EXPECT_EQ(Singleton::GetInstance(), first);
  Singleton::DeleteInstance();
  EXPECT_EQ(first->value, 7);  // the holder's copy outlives the deletion
  std::shared_ptr<Counted> second = Singleton::GetInstance();
  EXPECT_NE(second, first);
  EXPECT_EQ(Counted::made, 2);
}

// A mutex that cannot be made raises the text with the error and leaves the slot as it was, empty
// or filled; nothing is logged.
TEST(NamedSingletonTest, MutexFailureRaisesAndLeavesTheSlot) {
  testbed::LogCapture log;
  for (bool filled : {false, true}) {
    std::shared_ptr<Counted> before = filled ? Singleton::GetInstance() : nullptr;
    const int made = Counted::made;
    winsim::SetNamedMutexCreateFailure(winsim::kErrorAccessDenied);
    try {
      Singleton::GetInstance();
      ADD_FAILURE() << "no exception";
    } catch (const AgentException& e) {
      EXPECT_STREQ(e.what(), "Failed to create named mutex (0x00000005) \r\n");
    }
    winsim::SetNamedMutexCreateFailure(winsim::kErrorSuccess);
    EXPECT_EQ(NamedMutexSingleton<Counted>::Peek(), before);
    EXPECT_EQ(Counted::made, made);
  }
  EXPECT_EQ(log.Text().find("named mutex"), std::string::npos) << log.Text();
}

// A constructor that throws leaves the slot empty and the mutex free for the next caller.
TEST(NamedSingletonTest, AFailedConstructionLeavesNothingHeld) {
  Counted::failNext = true;
  EXPECT_THROW(Singleton::GetInstance(), std::runtime_error);
  EXPECT_EQ(NamedMutexSingleton<Counted>::Peek(), nullptr);
  std::shared_ptr<Counted> made;
  std::thread other([&] { made = Singleton::GetInstance(); });
  other.join();
  EXPECT_NE(made, nullptr);
  EXPECT_TRUE(NameFree());
}

}  // namespace
