#include "agent/transfer/workers/base_thread.h"

#include <system_error>

BaseThread::~BaseThread() {
  // The thread uses this object until it returns: it is never left running on freed memory.
  if (thread_) {
    RequestStop();
    thread_.Wait(winsim::kInfinite);
  }
  if (event_) {
    event_->Set();
    event_->Reset();
  }
}

bool BaseThread::start() {
  event_.emplace(winsim::Event::ResetMode::kManual, false);
  try {
    // Running is set before the routine runs, so a caller polling it never misses a short run.
    thread_ = winsim::ThreadHandle::Start([this]() -> std::uint32_t {
      running_.store(true);
      std::uint32_t result = run();
      running_.store(false);
      return result;
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void BaseThread::RequestStop() {
  stop_.store(true);
  if (event_) event_->Set();
}
