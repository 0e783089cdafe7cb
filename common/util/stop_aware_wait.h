// StopAwareWait: the wait an appliance client is given between attempts, ended early by a stop
// event. Holds a pointer to an event its caller owns and keeps alive; callable from any thread. It
// waits and sleeps on the process clock (winsim/clock).
#pragma once

#include <cstdint>

#include "winsim/sync/sync.h"

// True exactly when the stop event fires within `ms`; without an event it sleeps `ms` and gives false.
class StopAwareWait {
 public:
  explicit StopAwareWait(const winsim::Event* stopEvent) : stopEvent_(stopEvent) {}
  bool operator()(std::uint32_t ms) const;

 private:
  const winsim::Event* stopEvent_;
};
