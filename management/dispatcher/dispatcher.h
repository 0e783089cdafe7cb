// CDispatcher: the worker that takes queued work items from the context and runs each on a long work
// item of the system thread pool, where WorkItemHandlerThreadProc picks the handler by the item's type
// and posts the result for the types that are reported (1, 2, 4, 5, 6). Also the DELETE_AGENT
// handler. The running count and the idle event are guarded by the dispatcher's own mutex; handler
// threads run concurrently with each other and with the poller, each on its own copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "management/context/management_context.h"
#include "management/context/thread_worker.h"
#include "winsim/sync/sync.h"

class CDispatcher : public CThreadWorkerBase {
 public:
  static constexpr std::uint32_t kQueueWaitMs = 30'000;
  static constexpr std::uint32_t kIdleWaitMs = 20'000;

  // Throws std::runtime_error "CDispatcher::CDispatcher: Failed to create mutex. (0x%08lx)" or
  // "... Failed to create event. (0x%08lx)" when its mutex or idle event cannot be made.
  explicit CDispatcher(ManagementContext& context);
  ~CDispatcher() override;

  // The thread-pool routine of one item: registers the thread, runs the handler, posts or drops the
  // result, unregisters, and counts the item as finished.
  static void WorkItemHandlerThreadProc(CDispatcher& dispatcher, std::unique_ptr<WorkItem> item);

  // The idle event: set while no handler runs.
  const winsim::Event& idleEvent() const { return idle_; }

 protected:
  std::uint32_t DoWork() override;

 private:
  void Started();
  void Finished();

  winsim::NamedMutex mutex_;
  winsim::Event idle_;
  std::uint32_t running_ = 0;  // under mutex_
};

// The UninstallString of the Uninstall entry whose DisplayName is exactly "Voduzo Backup Agent"
// (HKEY_LOCAL_MACHINE, 32-bit view); empty when none.
std::wstring FindAgentUninstallString();
// DELETE_AGENT: starts the entry's command with " /QN REBOOT=R", detached and not waited for; the
// result code (0 launched, 1 not found or not started) with report set directly.
std::int32_t UninstallAgent(rezeze::WORK_ITEM_RESULT& result);
