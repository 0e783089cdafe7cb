/*
 * Runs a worker's loop on its own thread and keeps that thread in the context's registry while the
 * loop runs. Start launches ThreadStartRoutine, which calls the virtual DoWork and turns anything
 * it throws into a result of 0. The loops end on the context's stop event; CPeriodicTasks also
 * wakes for two timers.
 */
#include "management/context/thread_worker.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "winsim/messages/system_error.h"

namespace {

constexpr std::uint32_t kStopStepMs = 30'000;

CLogManager& Log() { return CLogManager::GetInstance(); }

}  // namespace

// A later library call may overwrite errno, so the value means something only right after the
// failure.
std::uint32_t LastSystemError() { return winsim::Win32ErrorFromErrno(errno); }

winsim::ThreadHandle CThreadWorkerBase::Start() {
  try {
    return winsim::ThreadHandle::Start([this] { return ThreadStartRoutine(*this); });
  } catch (const std::system_error&) {
    return {};
  }
}

std::uint32_t CThreadWorkerBase::ThreadStartRoutine(CThreadWorkerBase& worker) {
  const winsim::ThreadHandle self = winsim::ThreadHandle::Current();
  worker.context_.RegisterThread(self);
  std::uint32_t result = 0;
  try {
    result = worker.DoWork();
  } catch (...) {
    // A worker's own handler could not even log (no channel): nothing may leave the thread.
  }
  // Reached after a throw as well, so the registry keeps no entry for a worker that has ended.
  worker.context_.UnregisterThread(self);
  return result;
}

std::uint32_t CThreadWorkerBase::DoWork() {
  const std::optional<winsim::Event> stop = context_.GetStopEvent();
  // Nothing could end the loop below without a stop event, so the worker ends at once.
  if (!stop) return 0;
  // A timeout only starts the next step; a set event or a failed wait ends the loop.
  while (stop->Wait(kStopStepMs) == winsim::kWaitTimeout) {
  }
  return 0;
}

std::uint32_t CLogger::DoWork() {
  if (const std::optional<winsim::Event> stop = context_.GetStopEvent()) stop->Wait(winsim::kInfinite);
  return 0;
}

std::uint32_t CPeriodicTasks::DoWork() {
  try {
    const std::optional<winsim::Event> stop = context_.GetStopEvent();
    const winsim::WaitableTimer rotate, reload;
    rotate.SetRelative(period_);
    reload.SetRelative(period_);
    for (;;) {
      // Without a stop event there is no handle to wait on: the wait fails as for an invalid handle.
      const std::uint32_t result =
          stop ? winsim::WaitAny({*stop, rotate.event(), reload.event()}, winsim::kInfinite) : winsim::kWaitFailed;
      // The result is the position in the list above: 0 stop, 1 rotation, 2 reload.
      if (result == 0) break;
      if (result == 1) {
        Log().GetLogger().RotateIfNeeded();
        // Armed again only after the rotation, so the period counts from the end of the work and a
        // slow run delays the next one.
        rotate.SetRelative(period_);
      } else if (result == 2) {
        context_.ReloadConfiguration();
        reload.SetRelative(period_);
      } else {
        Log().LogError(kLogToFile, L"CPeriodicTasks::DoWork: WaitForMultipleObjects returned %lu. (0x%08lx) \r\n",
                       result, stop ? LastSystemError() : winsim::kErrorInvalidHandle);
        break;
      }
    }
  } catch (const std::exception& e) {
    Log().LogError(kLogToFile, L"CPeriodicTasks::DoWork: threw an exception: %S. Last error: 0x%08lx. \r\n",
                   voduzo::EscapeOutsideText(e.what()), LastSystemError());
  } catch (...) {
    Log().LogError(kLogToFile, L"CPeriodicTasks::DoWork: threw an unexpected exception. Last error: 0x%08lx. \r\n",
                   LastSystemError());
  }
  return 0;
}
