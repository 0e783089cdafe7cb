/*
 * Waits on the stop event, or sleeps on winsim's clock when there is none.
 */
#include "common/util/stop_aware_wait.h"

#include "winsim/clock/clock.h"

bool StopAwareWait::operator()(std::uint32_t ms) const {
  if (stopEvent_ == nullptr) {
    winsim::Sleep(ms);
    return false;
  }
  return stopEvent_->Wait(ms) == winsim::kWaitObject0;
}
