// Wexmoor's program entry and service object. ManagementProgramMain handles the command line
// (-install, -remove, -interactive, else the service), makes AGENT_PATH the working folder and runs
// CServiceCore, whose core thread waits for a complete configuration, starts the four workers and,
// at stop, waits for every registered thread. One service object per process; OnStart and OnStop
// come from the service shell's threads, the core thread is the service object's own.
#pragma once

#include <cstdint>

#include "common/service/service_base.h"
#include "common/service/service_names.h"
#include "management/context/management_context.h"
#include "winsim/sync/sync.h"

// The mutex that exists while Wexmoor runs; nothing waits on it.
inline constexpr wchar_t kManagementStatusMutexName[] = L"Global\\kqManagementStatus";

// VoduzoWexmoor, "Voduzo Management Service", demand start, log channel 3.
const ServiceIdentity& ManagementServiceIdentity();

class CServiceCore : public CServiceBase {
 public:
  static constexpr std::uint32_t kConfigurationWaitMs = 60'000;
  static constexpr std::uint32_t kWorkerWaitMs = 10'000;
  static constexpr std::uint32_t kCoreWaitMs = 300'000;

  explicit CServiceCore(ManagementContext& context);
  ~CServiceCore() override;

  // The core thread: configuration wait, the workers, the wait-all on stop and the four threads.
  static std::uint32_t CoreThreadProc(CServiceCore& service);

 protected:
  // Opens management.log, logs the start and starts the core thread; returns at once.
  void OnStart(std::uint32_t argc, wchar_t** argv) override;
  // Sets the stop event and waits until no thread is registered, then for the core thread.
  void OnStop() override;

 private:
  ManagementContext& context_;
  winsim::ThreadHandle core_;
};

// -install: creates VoduzoWexmoor with demand start and no failure actions; -remove: stops and
// deletes it. Their lines go to standard output.
void InstallWexmoorService();
void RemoveWexmoorService();

// The wide-character program entry; always 0.
int ManagementProgramMain(int argc, wchar_t** argv);
