// CDispatcher: the worker that takes queued work items from the context and runs each on a long work
// item of the system thread pool, where WorkItemHandlerThreadProc picks the handler by the item's type
// and posts the result for the types that are reported (1, 2, 4, 5, 6). Also the DELETE_AGENT
// handler. The running count and the idle event are guarded by the dispatcher's own mutex and shared
// with the handler threads, which may outlive the dispatcher object; handler threads run concurrently
// with each other and with the poller, each on its own copies. The handlers that rewrite the agent's
// configuration (UPDATE_REZEZE_CONFIG, MIGRATION) run one at a time in the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "management/context/management_context.h"
#include "management/context/thread_worker.h"
#include "winsim/sync/sync.h"

// The handler of one work item type: fills the result, returns its result code.
using WorkItemHandler = std::function<std::int32_t(const rezeze::WORK_ITEM&, rezeze::WORK_ITEM_RESULT&)>;

// The handlers the dispatch table calls. DELETE_AGENT defaults to UninstallAgent; the others have
// their own libraries (DefaultWorkItemHandlers in default_handlers.h names them all). A missing
// handler leaves the result as it was made: code 0, empty texts.
struct WorkItemHandlers {
  WorkItemHandler runAnalysisTool;           // 1 RUN_ANALYSIS_TOOL
  WorkItemHandler updateAgentConfiguration;  // 4 UPDATE_REZEZE_CONFIG
  WorkItemHandler uninstallAgent;            // 5 DELETE_AGENT
  WorkItemHandler migrateProtectedSystem;    // 6 MIGRATION
};

// True for the types whose results go back to the appliance: 1, 2, 4, 5 and 6.
bool IsReportedWorkItemType(std::int32_t type);

class CDispatcher : public CThreadWorkerBase {
 public:
  static constexpr std::uint32_t kQueueWaitMs = 30'000;
  static constexpr std::uint32_t kIdleWaitMs = 20'000;

  // Throws std::runtime_error "CDispatcher::CDispatcher: Failed to create mutex. (0x%08lx)" when its
  // mutex cannot be made.
  CDispatcher(ManagementContext& context, WorkItemHandlers handlers);
  ~CDispatcher() override;

  // What a handler thread shares with the dispatcher: the running count under the mutex, and the
  // idle event, set while the count is 0.
  struct Running;

  // The thread-pool routine of one item: registers the thread, runs the handler, posts or drops the
  // result, unregisters, and counts the item as finished.
  static void WorkItemHandlerThreadProc(ManagementContext& context, const WorkItemHandlers& handlers,
                                        const std::shared_ptr<Running>& running, std::unique_ptr<WorkItem> item);

  // The idle event: set while no handler runs.
  const winsim::Event& idleEvent() const;

 protected:
  std::uint32_t DoWork() override;

 private:
  // Hands one item to the thread pool; a refusal undoes the count and reports the item as failed.
  void Dispatch(std::unique_ptr<WorkItem> item);

  const WorkItemHandlers handlers_;
  const std::shared_ptr<Running> running_;
};

// The UninstallString of the Uninstall entry whose DisplayName is exactly "Voduzo Backup Agent"
// (HKEY_LOCAL_MACHINE, 32-bit view); empty when none.
std::wstring FindAgentUninstallString();
// DELETE_AGENT: starts the entry's command with " /QN REBOOT=R", detached and not waited for; the
// result code (0 launched, 1 not found or not started) with report set directly.
std::int32_t UninstallAgent(rezeze::WORK_ITEM_RESULT& result);
