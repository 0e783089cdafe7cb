#include "agent/transfer/workers/base_thread.h"

#include <mutex>
#include <system_error>

namespace {

std::mutex g_hookLock;
std::function<void()> g_startHook;

std::function<void()> StartHook() {
  std::lock_guard<std::mutex> hold(g_hookLock);
  return g_startHook;
}

}  // namespace

void BaseThread::SetStartHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(g_hookLock);
  g_startHook = std::move(hook);
}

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
    thread_ = winsim::ThreadHandle::Start([this, hook = StartHook()]() -> std::uint32_t {
      if (hook) hook();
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
