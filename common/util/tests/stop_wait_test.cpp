/*
 * Checks against the real clock that a wait returns false when its milliseconds run out, true when
 * another thread sets the event first, and false after the full time without an event.
 */
#include "common/util/stop_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(StopWaitFunctionTest, TrueOnlyWhenTheStopEventFires) {
  using namespace std::chrono;
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);
  StopWaitFunction wait(&stop);
  EXPECT_FALSE(wait(20));
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.Set();
  });
  EXPECT_TRUE(wait(10000));
  setter.join();

  StopWaitFunction noEvent(nullptr);
  const auto before = steady_clock::now();
  EXPECT_FALSE(noEvent(30));
  EXPECT_GE(steady_clock::now() - before, milliseconds(30));
}

}  // namespace
