/*
 * Waits on the stop event, or sleeps in real time on the calling thread when there is none.
 */
#include "common/util/stop_wait.h"

#include <chrono>
#include <thread>

bool StopWaitFunction::operator()(std::uint32_t ms) const {
  if (stopEvent_ == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  return stopEvent_->Wait(ms) == winsim::kWaitObject0;
}
