/*
 * Takes work items off the context's queue and runs each on a pool thread, so a slow handler does
 * not hold up the queue. DoWork waits for the stop or queue event and gives each popped item to
 * Dispatch, which counts it as started before queueing it. WorkItemHandlerThreadProc then runs the
 * handler, posts the result and counts the item as finished. The count and its idle event sit in a
 * Running object owned jointly with the handler threads, and DoWork waits on that event for a
 * limited time before it returns.
 */
#include "management/dispatcher/dispatcher.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/registry/uninstall_entries.h"
#include "common/text/text_convert.h"
#include "management/handlers/work_item_result.h"
#include "winsim/process/child_process.h"
#include "winsim/registry/registry.h"

namespace {

using Type = rezeze::WorkItemType;

CLogManager& Log() { return CLogManager::GetInstance(); }

constexpr wchar_t kAgentDisplayName[] = L"Voduzo Backup Agent";

// Held around each handler that stops the agent, rewrites its configuration and starts it again, so
// two such items never interleave their rewrites.
std::mutex& AgentConfigurationLock() {
  static std::mutex lock;
  return lock;
}

winsim::NamedMutex MakeMutex() {
  winsim::NamedMutexOpen made = winsim::CreateNamedMutex(L"");
  if (!made.mutex) {
    // Thrown while CDispatcher's members are being initialised, so no dispatcher exists without
    // its mutex.
    throw std::runtime_error(
        WideToUtf8(voduzo::WinFormat(L"CDispatcher::CDispatcher: Failed to create mutex. (0x%08lx)", made.error))
            .substr(0, 127));
  }
  return *made.mutex;
}

// A handler's outcome when it is present; a missing one leaves the result as made.
void RunHandler(const WorkItemHandler& handler, const WorkItem& item, rezeze::WORK_ITEM_RESULT& result) {
  // The returned code is ignored: what gets reported is what the handler wrote into result.
  if (handler) handler(item, result);
}

}  // namespace

struct CDispatcher::Running {
  // idle starts set to match a count of 0, so a stop before the first item does not wait. Manual
  // reset keeps it set until Started clears it.
  Running() : mutex(MakeMutex()), idle(winsim::Event::ResetMode::kManual, true) {}
  winsim::NamedMutex mutex;
  winsim::Event idle;
  std::uint32_t count = 0;  // under mutex

  // Count and event change under one lock. Otherwise a Finished that had just reached 0 could set
  // idle after a new item had already raised the count and reset the event.
  void Started() {
    mutex.Lock(winsim::kInfinite);
    ++count;
    idle.Reset();
    mutex.Unlock();
  }
  void Finished() {
    mutex.Lock(winsim::kInfinite);
    // With two items running the count goes 2, 1, 0 and idle is set only at 0; the first test
    // keeps the unsigned count from wrapping.
    if (count > 0 && --count == 0) idle.Set();
    mutex.Unlock();
  }
};

bool IsReportedWorkItemType(std::int32_t type) {
  return type == Type::RUN_ANALYSIS_TOOL || type == Type::GET_REZEZE_CONFIG || type == Type::UPDATE_REZEZE_CONFIG ||
         type == Type::DELETE_AGENT || type == Type::MIGRATION;
}

CDispatcher::CDispatcher(ManagementContext& context, WorkItemHandlers handlers)
    : CThreadWorkerBase(context), handlers_(std::move(handlers)), running_(std::make_shared<Running>()) {}

CDispatcher::~CDispatcher() = default;

const winsim::Event& CDispatcher::idleEvent() const { return running_->idle; }

void CDispatcher::Dispatch(std::unique_ptr<WorkItem> item) {
  // Must precede the queueing, because the handler may finish before QueueLongWorkItem returns.
  // Its Finished would then find a count of 0 and do nothing, and a later Started would leave idle
  // unset for good.
  running_->Started();
  // The pool's work is a copyable function: the item travels in a shared owner.
  auto owned = std::make_shared<std::unique_ptr<WorkItem>>(std::make_unique<WorkItem>(*item));
  // The lambda takes its own copies of the handlers and of the shared pointer because it may run
  // after this dispatcher is gone. The context is held by reference and so must outlive the
  // handler threads.
  ManagementContext& context = context_;
  const WorkItemHandlers handlers = handlers_;
  const std::shared_ptr<Running> running = running_;
  const winsim::WinError refused = winsim::QueueLongWorkItem(
      [&context, handlers, running, owned] { WorkItemHandlerThreadProc(context, handlers, running, std::move(*owned)); });
  if (refused == winsim::kErrorSuccess) return;
  // No handler thread will do this after a refusal, and without it DoWork would sit out its whole
  // idle wait at stop. The item was copied for the pool, not moved, so it is still usable below.
  running_->Finished();
  Log().LogError(kLogToFile, L"CDispatcher::DoWork: QueueUserWorkItem failed for work item type: %d. (0x%08lx) \r\n",
                 static_cast<int>(item->job_type), refused);
  if (!IsReportedWorkItemType(item->job_type)) return;
  auto result = std::make_unique<WorkItemCompleted>(*item);
  SetWorkItemResultMessage("Work item could not be started.", 1, *result, false);
  context_.PostCompleted(std::move(result));
}

std::uint32_t CDispatcher::DoWork() {
  std::optional<winsim::Event> stop, queue;
  try {
    stop = context_.GetStopEvent();
    queue = context_.GetQueueEvent();
    for (;;) {
      // The timeout only starts another round; the result is the position in the list, 0 for stop
      // and 1 for the queue.
      const std::uint32_t result =
          (stop && queue) ? winsim::WaitAny({*stop, *queue}, kQueueWaitMs) : winsim::kWaitFailed;
      if (result == 0) break;
      if (result == 1) {
        // One item per wake, so the stop event is waited on again between items; the pop may also
        // come back empty.
        if (std::unique_ptr<WorkItem> item = context_.PopWorkItem()) Dispatch(std::move(item));
      } else if (result != winsim::kWaitTimeout) {
        Log().LogError(kLogToFile, L"CDispatcher::DoWork: WaitForMultipleObjects returned %lu. (0x%08lx) \r\n", result,
                       (stop && queue) ? LastSystemError() : winsim::kErrorInvalidHandle);
        // Without its handles the wait can never succeed: leave rather than spin on the failure.
        if (!stop || !queue) break;
      }
    }
  } catch (const std::exception& e) {
    Log().LogError(kLogToFile, L"CDispatcher::DoWork: threw an exception: %S. Last error: 0x%08lx. \r\n",
                   voduzo::EscapeOutsideText(e.what()), LastSystemError());
  } catch (...) {
    Log().LogError(kLogToFile, L"CDispatcher::DoWork: threw an unexpected exception. Last error: 0x%08lx. \r\n",
                   LastSystemError());
  }
  // Reached after a stop, a missing handle or an exception alike. Handlers still busy after 20 s
  // are left to end on their own.
  const std::uint32_t idle = running_->idle.Wait(kIdleWaitMs);
  if (idle != winsim::kWaitObject0) {
    Log().LogWarning(kLogToFile, L"CDispatcher::DoWork: WaitForSingleObject returned %lu. (0x%08lx) \r\n", idle,
                     LastSystemError());
  }
  return 0;
}

void CDispatcher::WorkItemHandlerThreadProc(ManagementContext& context, const WorkItemHandlers& handlers,
                                            const std::shared_ptr<Running>& running, std::unique_ptr<WorkItem> item) {
  const winsim::ThreadHandle self = winsim::ThreadHandle::Current();
  context.RegisterThread(self);
  // Made before the handler runs, so there is a result to mark as failed if it throws.
  auto result = std::make_unique<WorkItemCompleted>(*item);
  Log().LogInfo(kLogToFile, L"Worker dispatched to handle work item type: %d. \r\n", static_cast<int>(item->job_type));
  try {
    switch (item->job_type) {
      case Type::RUN_ANALYSIS_TOOL: RunHandler(handlers.runAnalysisTool, *item, *result); break;
      // No handler is called, yet the type is a reported one, so the result is posted as it was
      // constructed.
      case Type::GET_REZEZE_CONFIG:
        Log().LogWarning(kLogToFile, L"Unsupported work item type: %d. \r\n", static_cast<int>(item->job_type));
        break;
      case Type::UPDATE_REZEZE_CONFIG: {
        // Held for the whole handler call: a second update or migration waits here on its own pool
        // thread while other types go on.
        std::lock_guard<std::mutex> lock(AgentConfigurationLock());
        RunHandler(handlers.updateAgentConfiguration, WorkItem(*item), *result);
        break;
      }
      case Type::DELETE_AGENT: RunHandler(handlers.uninstallAgent, *item, *result); break;
      case Type::MIGRATION: {
        std::lock_guard<std::mutex> lock(AgentConfigurationLock());
        RunHandler(handlers.migrateProtectedSystem, WorkItem(*item), *result);
        break;
      }
      default: break;  // NO_OP, 3, UPDATE_NAS_CONFIG, DELETE_NAS and unknown types: nothing, not reported
    }
  } catch (const std::exception& e) {
    Log().LogError(kLogToFile,
                   L"CDispatcher::WorkItemHandlerThreadProc: threw an exception: %S. Last error: 0x%08lx. \r\n",
                   voduzo::EscapeOutsideText(e.what()), LastSystemError());
    // The exception ends here as a failed result, so the appliance hears of it and the steps below
    // still run.
    SetWorkItemResultMessage("Work item handler failed.", 1, *result, false);
  } catch (...) {
    Log().LogError(kLogToFile,
                   L"CDispatcher::WorkItemHandlerThreadProc: threw an unexpected exception. Last error: 0x%08lx. \r\n",
                   LastSystemError());
    SetWorkItemResultMessage("Work item handler failed.", 1, *result, false);
  }
  if (IsReportedWorkItemType(item->job_type)) context.PostCompleted(std::move(result));
  context.UnregisterThread(self);
  // Comes last, after posting and unregistering, so whoever sees idle set knows that the counted
  // handlers are done with the context.
  running->Finished();
}

std::wstring FindAgentUninstallString() {
  const std::optional<std::vector<UninstallEntry>> entries = ReadUninstallEntries(winsim::registry::kKeyWow64_32Key);
  if (!entries) {
    Log().LogError(kLogToFile, L"Failed open Uninstall key in registry.\r\n");
    // An unreadable key and an absent entry both give an empty string; only the log line tells
    // them apart.
    return L"";
  }
  for (const UninstallEntry& entry : *entries) {
    // The first match decides, even when its command is empty, which UninstallAgent treats as not
    // found.
    if (entry.displayName == kAgentDisplayName) return entry.uninstallString;
  }
  return L"";
}

std::int32_t UninstallAgent(rezeze::WORK_ITEM_RESULT& result) {
  const std::wstring uninstall = FindAgentUninstallString();
  if (uninstall.empty()) {
    Log().LogError(kLogToFile, L"Uninstall string was not found in registry.\r\n");
    result.report = "Uninstall string was not found in registry.";
    result.result_code = 1;
    return 1;
  }
  // To the Windows Installer /QN means no user interface and REBOOT=R no restart, so the uninstall
  // does not stop at a prompt.
  const std::wstring commandLine = uninstall + L" /QN REBOOT=R";
  // Split only to get the program's name; the new process receives the unsplit line, which keeps
  // the quoting of the registry string.
  const std::vector<std::wstring> argv = winsim::CommandLineToArgv(commandLine);
  std::unique_ptr<winsim::ChildProcess> child;
  // Started detached and let go at once: dropping the child neither waits for it nor ends it.
  if (argv.empty() || argv.front().empty() ||
      winsim::CreateProcess(argv.front(), commandLine, winsim::StartupInfo{}, winsim::kDetachedProcess, &child) !=
          winsim::kErrorSuccess) {
    Log().LogError(kLogToFile, L"Failed to launch uninstaller.\r\n");
    result.report = "Failed to uninstall.";
    result.result_code = 1;
    return 1;
  }
  Log().LogInfo(kLogToFile, L"Uninstaller launched.\r\n");
  result.report = "Uninstaller launched.";
  // Success here means that the process was started; how the uninstall ends is not known at this
  // point.
  result.result_code = 0;
  return 0;
}
