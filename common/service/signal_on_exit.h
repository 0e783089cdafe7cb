// SignalOnExit: sets an event when its scope is left, whichever way it is left, so that whoever waits
// for a service's worker learns that the worker has ended. Owned by the scope that makes it; it keeps
// its own copy of the event (copies share one event), since the event's first owner may go as soon as
// the event is set. Set is safe from any thread; one object belongs to one thread.
#pragma once

#include <utility>

#include "winsim/sync/sync.h"

class SignalOnExit {
 public:
  explicit SignalOnExit(winsim::Event event) : event_(std::move(event)) {}
  ~SignalOnExit() { event_.Set(); }
  SignalOnExit(const SignalOnExit&) = delete;
  SignalOnExit& operator=(const SignalOnExit&) = delete;

 private:
  winsim::Event event_;
};
