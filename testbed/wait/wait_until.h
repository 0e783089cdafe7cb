// A test's wait for what another thread or process brings about: looks at `done` every 10 ms of real
// time until it holds or `limit` passes. Only the outcome is asserted, never how long it took.
#pragma once

#include <chrono>
#include <thread>

namespace testbed {

template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testbed
