// Wexmoor's service object. CServiceCore's core thread waits for a complete configuration, starts the
// four workers (dispatcher, log keeper, appliance poller, periodic tasks) and, at stop, waits for
// every registered thread. One service object per process; OnStart and OnStop come from the service
// shell's threads, the core thread is the service object's own. The -install and -remove actions
// live here too; the program entry is management_program.h.
#pragma once

#include <cstdint>

#include "common/service/service_base.h"
#include "common/service/service_names.h"
#include "management/context/management_context.h"
#include "management/dispatcher/dispatcher.h"
#include "management/poller/appliance_poller.h"
#include "winsim/sync/sync.h"

// The mutex that exists while Wexmoor runs; nothing waits on it.
inline constexpr wchar_t kManagementStatusMutexName[] = L"Global\\kqManagementStatus";

// VoduzoWexmoor, "Voduzo Management Service", demand start, no failure action or description, the
// management texts, log channel 3.
const ServiceIdentity& ManagementServiceIdentity();

// What the core runs with: the dispatch table, and the waits that tests shorten.
struct ServiceCoreOptions {
  WorkItemHandlers handlers;
  AppliancePollPeriods pollPeriods{};
  std::uint32_t configurationWaitMs = 60'000;
};

class CServiceCore : public CServiceBase {
 public:
  static constexpr std::uint32_t kWorkerWaitMs = 10'000;
  static constexpr std::uint32_t kCoreWaitMs = 300'000;
  static constexpr std::uint32_t kThreadPollMs = 250;

  CServiceCore(ManagementContext& context, ServiceCoreOptions options);
  // Stops a core thread still running (a SHUTDOWN leaves it so) and waits for it, at most kCoreWaitMs.
  ~CServiceCore() override;

  // The core thread: configuration wait, the workers, the wait-all on stop and the four threads.
  static std::uint32_t CoreThreadProc(CServiceCore& service);

  // Opens management.log, logs the start and starts the core thread; returns at once.
  void OnStart(std::uint32_t argc, wchar_t** argv) override;
  // Sets the stop event and waits until no thread is registered, then for the core thread.
  void OnStop() override;

 private:
  std::uint32_t RunCore();

  ManagementContext& context_;
  const ServiceCoreOptions options_;
  winsim::ThreadHandle core_;
};

// -install: creates VoduzoWexmoor with demand start and no failure actions; -remove: stops and
// deletes it. Their lines go to standard output; false after a failure line.
bool InstallWexmoorService();
bool RemoveWexmoorService();
