/*
 * Runs the management service on one core thread, with OnStart and OnStop called from outside it.
 * OnStart launches the thread and returns; the thread builds the workers, loops until the context
 * holds a configuration, starts them and blocks until they are done. The context's stop event
 * joins the two sides: OnStop sets it, which cuts the configuration wait short or lets the final
 * wait finish, and then watches the context's thread count before it waits for the core.
 */
#include "management/service/service_core.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "common/logging/log_manager.h"
#include "winsim/clock/clock.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// The wait line is written once per process, however often the core starts.
std::atomic<bool> g_waitLogged{false};
// The channel's file output is turned on once per process.
std::atomic<bool> g_fileLogEnabled{false};

}  // namespace

const ServiceIdentity& ManagementServiceIdentity() {
  static const ServiceIdentity identity{kManagementServiceName,
                                        L"Voduzo Management Service",
                                        std::nullopt,
                                        kChannelManagement,
                                        winsim::scm::kDemandStart,
                                        false,
                                        ServiceFailureTexts::kPeriod};
  return identity;
}

CServiceCore::CServiceCore(ManagementContext& context, ServiceCoreOptions options)
    : CServiceBase(ManagementServiceIdentity()), context_(context), options_(std::move(options)) {}

CServiceCore::~CServiceCore() {
  // Wait(0) only polls, so nothing is signalled when OnStop already saw the core end. A running
  // core uses this object through the captured this.
  if (core_ && core_.Wait(0) != winsim::kWaitObject0) {
    context_.SignalStop();
    core_.Wait(kCoreWaitMs);
  }
}

void CServiceCore::OnStart(std::uint32_t, wchar_t**) {
  CLogManager& log = Log();
  // exchange returns the old value, so just one caller sees false, even if two starts overlap.
  if (!g_fileLogEnabled.exchange(true)) log.EnableFileLog();
  log.GetLogger().RotateIfNeeded();  // throws without a selected channel
  log.LogInfo(kLogToFile, L"Voduzo Management service is starting. \r\n");
  core_ = winsim::ThreadHandle::Start([this] { return CoreThreadProc(*this); });
}

std::uint32_t CServiceCore::CoreThreadProc(CServiceCore& service) {
  // An exception that left a thread function would end the process. Caught here, it ends the core
  // alone.
  try {
    return service.RunCore();
  } catch (...) {
    Log().LogError(kLogToFile, L"CServiceCore::CoreThreadProc: threw an unexpected exception. Last error: 0x%08lx. \r\n",
                   LastSystemError());
  }
  return 0;
}

std::uint32_t CServiceCore::RunCore() {
  // Declared in the order they start; destroyed (after every thread below has ended) in reverse.
  const auto dispatcher = std::make_unique<CDispatcher>(context_, options_.handlers);
  const auto logger = std::make_unique<CLogger>(context_);
  const auto appliance = std::make_unique<CAppliance>(context_, options_.pollPeriods);
  const auto periodic = std::make_unique<CPeriodicTasks>(context_);
  const std::optional<winsim::Event> stop = context_.GetStopEvent();
  Log().LogInfo(kLogToFile, L"Voduzo Management service started. \r\n");

  // If the context is not loaded on entry, the first reload comes after one whole wait: 60 s by
  // default, 10 ms in the tests.
  while (!context_.loaded()) {
    if (!g_waitLogged.exchange(true)) Log().LogInfo(kLogToFile, L"Waiting for initial configuration parameters. \r\n");
    // Without a stop event the result is kWaitFailed, so the thread leaves through the error
    // branch below instead of looping with no way to be stopped.
    const std::uint32_t result = stop ? stop->Wait(options_.configurationWaitMs) : winsim::kWaitFailed;
    if (result == winsim::kWaitObject0) return 0;
    if (result != winsim::kWaitTimeout) {
      Log().LogError(kLogToFile, L"CServiceCore::CoreThreadProc: WaitForMultipleObjects returned %lu. (0x%08lx) \r\n",
                     result, stop ? LastSystemError() : winsim::kErrorInvalidHandle);
      return 0;
    }
    context_.ReloadConfiguration();
  }
  Log().LogInfo(kLogToFile, L"Initial configuration parameters loaded. \r\n");
  if (!stop) return 0;  // without its stop event no worker could ever be stopped

  // Each worker object outlives its thread: the wait below ends only once every started one has.
  std::vector<winsim::Event> handles{*stop};
  for (CThreadWorkerBase* worker : std::vector<CThreadWorkerBase*>{dispatcher.get(), logger.get(), appliance.get(),
                                                                   periodic.get()}) {
    const winsim::ThreadHandle thread = worker->Start();
    // A worker without a thread adds no handle, and the others still start.
    if (thread) handles.push_back(thread.done());
  }
  // The stop event is in the set, so workers that end by themselves do not end the core before a
  // stop. A timeout just begins another round: with 10 s rounds, a stop after 25 s is met in the
  // third.
  while (winsim::WaitAll(handles, kWorkerWaitMs) == winsim::kWaitTimeout) {
  }
  return 0;
}

void CServiceCore::OnStop() {
  CLogManager& log = Log();
  log.LogInfo(kLogToFile, L"Voduzo Management service is stopping. \r\n");
  context_.SignalStop();
  // No limit: a running work item keeps the stop waiting until it ends.
  for (;;) {
    const std::optional<std::size_t> count = context_.ThreadCount();
    // Running work items are counted too, but the core thread is not, hence the separate wait for
    // it below.
    if (!count || *count == 0) break;
    winsim::Sleep(kThreadPollMs);
  }
  const std::optional<std::size_t> left = context_.ThreadCount();
  if (left && *left > 0) log.LogError(kLogToFile, L"Not all threads terminated in a timely fashion. \r\n");
  // core_ is empty if OnStart never got as far as the thread. A timeout here is only logged; the
  // destructor waits once more.
  if (core_ && core_.Wait(kCoreWaitMs) != winsim::kWaitObject0) {
    log.LogError(kLogToFile, L"Cannot terminated core in a timely fashion. \r\n");
  }
  log.LogInfo(kLogToFile, L"Voduzo Management service has stopped. \r\n");
}

bool InstallWexmoorService() { return InstallService(ManagementServiceIdentity()); }

bool RemoveWexmoorService() { return UninstallService(ManagementServiceIdentity()); }
