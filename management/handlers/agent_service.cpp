/*
 * Stops and starts the agent's service through the service control manager, opening new handles on
 * each call. Stopping is synchronous: it sends the control, then polls the status until the
 * service is stopped, a query fails or the limit passes. Starting returns once the request is
 * accepted, so a caller that needs the service running has to check that itself. Failures that end
 * a call are logged where they happen and reach the caller only as false or an empty optional.
 */
#include "management/handlers/agent_service.h"

#include "common/logging/log_manager.h"
#include "common/service/service_names.h"
#include "winsim/clock/clock.h"

namespace scm = winsim::scm;

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

}  // namespace

std::optional<AgentServiceHandles> OpenVuvovoService() {
  AgentServiceHandles handles;
  if (const winsim::WinError error = scm::OpenSCManager(scm::kManagerAllAccess, &handles.manager)) {
    Log().LogError(kLogToFile, L"Failed to open SCManager. Last error: 0x%08lx.\r\n", error);
    return std::nullopt;
  }
  if (const winsim::WinError error =
          scm::OpenService(handles.manager, kAgentServiceName, scm::kServiceAllAccess, &handles.service)) {
    Log().LogError(kLogToFile, L"Failed to open Agent service. Last error: 0x%08lx.\r\n", error);
    return std::nullopt;
  }
  return handles;
}

bool StopVuvovoService(const AgentStopWait& wait) {
  const std::optional<AgentServiceHandles> handles = OpenVuvovoService();
  if (!handles) return false;
  scm::ServiceStatus status;
  bool sent = false;
  if (const winsim::WinError error = scm::ControlService(handles->service, scm::kControlStop, &status)) {
    Log().LogError(kLogToFile, L"Failed to send stop to Agent service. Last error: 0x%08lx.\r\n", error);
  } else {
    Log().LogInfo(kLogToFile, L"Stop command is sent to Agent service.\r\n");
    sent = true;
  }
  const winsim::SteadyClock::time_point start = winsim::SteadyClock::now();
  for (;;) {
    if (const winsim::WinError error = scm::QueryServiceStatus(handles->service, &status)) {
      Log().LogError(kLogToFile, L"Failed to query Agent service status. Last error: 0x%08lx.\r\n", error);
      return false;
    }
    // Tested before the limit, so a service that stops during the last sleep still counts as
    // stopped, and one that was stopped already succeeds on the first query although its stop was
    // refused.
    if (status.currentState == scm::kStopped) return true;
    // A stop refused while the service was still starting is sent again once it runs.
    if (!sent && status.currentState == scm::kRunning) {
      sent = scm::ControlService(handles->service, scm::kControlStop, &status) == winsim::kErrorSuccess;
      if (sent) Log().LogInfo(kLogToFile, L"Stop command is sent to Agent service.\r\n");
    }
    // With the defaults the state is read about every 250 ms for up to 900 s. The log line gives
    // the limit in whole seconds, so 1500 ms would show as 1.
    if (winsim::SteadyClock::now() - start >= wait.limit) {
      Log().LogError(kLogToFile, L"Agent service did not stop within %lld seconds (state %lu).\r\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count()),
                     status.currentState);
      return false;
    }
    winsim::Sleep(static_cast<std::uint32_t>(wait.poll.count()));
  }
}

bool StartVuvovoService() {
  const std::optional<AgentServiceHandles> handles = OpenVuvovoService();
  if (!handles) return false;
  if (const winsim::WinError error = scm::StartService(handles->service)) {
    Log().LogError(kLogToFile, L"Failed to send start to Agent service. Last error: 0x%08lx.\r\n", error);
    return false;
  }
  Log().LogInfo(kLogToFile, L"Start command is sent to Agent service.\r\n");
  return true;
}
