#include "common/service/service_base.h"

#include <cstdio>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/clock/clock.h"
#include "winsim/module/module.h"

namespace scm = winsim::scm;

CServiceBase* CServiceBase::instance = nullptr;
std::atomic<std::uint32_t> CServiceBase::checkPoint{1};

namespace {

// Console output of the install and remove operations.
template <class... Args>
void Print(voduzo::WFormatString<Args...> format, const Args&... args) {
  std::fputs(WideToUtf8(voduzo::WinFormat(format, args...)).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

CServiceBase::CServiceBase(const ServiceIdentity& identity) : name_(identity.name) {
  CLogManager::GetInstance().SelectChannel(identity.logChannel);
}

void CServiceBase::OnStart(std::uint32_t, wchar_t**) {}

void CServiceBase::ServiceMain(std::uint32_t argc, wchar_t** argv) {
  CServiceBase* service = instance;
  if (service == nullptr) return;
  scm::StatusHandle handle = 0;
  // Without a handler no status can be reported; the service is not started and the dispatcher
  // returns once this function has.
  if (scm::RegisterServiceCtrlHandler(service->name_, HandleControl, &handle) != 0) return;
  service->statusHandle_ = handle;
  service->Start(argc, argv);
}

void CServiceBase::HandleControl(std::uint32_t control) {
  CServiceBase* service = instance;
  if (service == nullptr) return;
  switch (control) {
    case scm::kControlStop: service->Stop(); break;
    case scm::kControlPause: service->Pause(); break;
    case scm::kControlContinue: service->Continue(); break;
    case scm::kControlShutdown: service->Shutdown(); break;
    default: break;  // interrogate and the rest report nothing
  }
}

void CServiceBase::SetStatus(std::uint32_t state, std::uint32_t win32ExitCode, std::uint32_t waitHint) {
  state_ = state;
  exitCode_ = win32ExitCode;
  scm::ServiceStatus status;
  status.serviceType = scm::kWin32OwnProcess;
  status.currentState = state;
  status.controlsAccepted = scm::kAcceptStop | scm::kAcceptShutdown;
  status.win32ExitCode = win32ExitCode;
  status.waitHint = waitHint;
  status.checkPoint = (state == scm::kRunning || state == scm::kStopped) ? 0 : checkPoint.fetch_add(1);
  scm::SetServiceStatus(statusHandle_.load(), status);  // result ignored
}

void CServiceBase::Start(std::uint32_t argc, wchar_t** argv) {
  CLogManager& log = CLogManager::GetInstance();
  try {
    SetStatus(scm::kStartPending);
    OnStart(argc, argv);
    SetStatus(scm::kRunning);
  } catch (SystemErrorCode code) {
    log.LogError(kLogToFile, L"%s failed unexpectedly on start: (0x%08lx) \r\n", name_, code);
    SetStatus(scm::kStopped, code);
  } catch (...) {
    log.LogError(kLogToFile, L"%s failed unexpectedly on start \r\n", name_);
    SetStatus(scm::kStopped);
  }
}

void CServiceBase::Stop() {
  CLogManager& log = CLogManager::GetInstance();
  const std::uint32_t original = state_.load();
  try {
    SetStatus(scm::kStopPending);
    OnStop();
    SetStatus(scm::kStopped);
  } catch (SystemErrorCode code) {
    log.LogError(kLogToFile, L"%s failed unexpectedly on stop: (0x%08lx) \r\n", name_, code);
    SetStatus(original);
  } catch (...) {
    log.LogError(kLogToFile, L"%s failed unexpectedly on stop \r\n", name_);
    SetStatus(original);
  }
}

void CServiceBase::Pause() {
  CLogManager& log = CLogManager::GetInstance();
  try {
    SetStatus(scm::kPausePending);
    OnPause();
    SetStatus(scm::kPaused);
  } catch (SystemErrorCode code) {
    log.LogError(kLogToFile, L"%s failed unexpectedly on pause: (0x%08lx) \r\n", name_, code);
    SetStatus(scm::kRunning);
  } catch (...) {
    log.LogError(kLogToFile, L"%s failed unexpectedly on pause \r\n", name_);
    SetStatus(scm::kRunning);
  }
}

void CServiceBase::Continue() {
  CLogManager& log = CLogManager::GetInstance();
  try {
    SetStatus(scm::kContinuePending);
    OnContinue();
    SetStatus(scm::kRunning);
  } catch (SystemErrorCode code) {
    log.LogError(kLogToFile, L"%s failed unexpectedly on continue: (0x%08lx) \r\n", name_, code);
    SetStatus(scm::kPaused);
  } catch (...) {
    log.LogError(kLogToFile, L"%s failed unexpectedly on continue \r\n", name_);
    SetStatus(scm::kPaused);
  }
}

void CServiceBase::Shutdown() {
  CLogManager& log = CLogManager::GetInstance();
  try {
    OnShutdown();
    SetStatus(scm::kStopped);
  } catch (SystemErrorCode code) {
    log.LogError(kLogToFile, L"%s failed unexpectedly on shutdown: (0x%08lx) \r\n", name_, code);
  } catch (...) {
    log.LogError(kLogToFile, L"%s failed unexpectedly on shutdown \r\n", name_);
  }
}

void InstallService(const ServiceIdentity& identity) {
  const std::wstring path = winsim::ExecutablePath();
  if (path.empty() || path.size() >= 260) {
    Print(L"GetModuleFileName failed w/err 0x%08lx\n",
          path.empty() ? winsim::kErrorFileNotFound : winsim::kErrorInsufficientBuffer);
    return;
  }
  scm::Manager manager;
  if (winsim::WinError err = scm::OpenSCManager(scm::kManagerConnect | scm::kManagerCreateService, &manager)) {
    Print(L"OpenSCManager failed w/err 0x%08lx\n", err);
    return;
  }
  scm::ServiceConfig config;
  config.name = identity.name;
  config.displayName = identity.displayName;
  config.serviceType = scm::kWin32OwnProcess;
  config.startType = scm::kAutoStart;
  config.errorControl = scm::kErrorControlNormal;
  config.binaryPath = L"\"" + path + L"\"";
  config.account = L".\\LocalSystem";
  scm::Service service;
  if (winsim::WinError err = scm::CreateService(
          manager, config, scm::kServiceChangeConfig | scm::kServiceQueryStatus | scm::kServiceStart, &service)) {
    Print(L"CreateService failed w/err 0x%08lx\n", err);
    return;
  }
  scm::FailureActions actions;
  actions.actions.push_back({scm::kActionRestart, 300000});
  if (winsim::WinError err = scm::ChangeFailureActions(service, actions)) {
    Print(L"ChangeServiceConfig2 failed w/err 0x%08lx\n", err);
    return;
  }
  if (winsim::WinError err = scm::ChangeDescription(service, identity.description)) {
    Print(L"ChangeServiceConfig2 failed w/err 0x%08lx\n", err);
    return;
  }
  Print(L"%s is installed.\n", identity.name);
}

void UninstallService(const ServiceIdentity& identity, const StopPolling& polling) {
  scm::Manager manager;
  if (winsim::WinError err = scm::OpenSCManager(scm::kManagerConnect, &manager)) {
    Print(L"OpenSCManager failed w/err 0x%08lx\n", err);
    return;
  }
  scm::Service service;
  if (winsim::WinError err = scm::OpenService(
          manager, identity.name, scm::kServiceStop | scm::kServiceQueryStatus | scm::kDelete, &service)) {
    Print(L"OpenService failed w/err 0x%08lx\n", err);
    return;
  }
  scm::ServiceStatus status;
  if (scm::ControlService(service, scm::kControlStop, &status) == 0) {
    Print(L"Stopping %s.", identity.name);
    winsim::Sleep(static_cast<std::uint32_t>(polling.interval.count()));
    // Bounded: a service that never leaves STOP_PENDING is reported and deleted anyway.
    for (unsigned polls = 0; polls < polling.maxPolls && scm::QueryServiceStatus(service, &status) == 0 &&
                             status.currentState == scm::kStopPending;
         ++polls) {
      Print(L".");
      winsim::Sleep(static_cast<std::uint32_t>(polling.interval.count()));
    }
    if (status.currentState == scm::kStopped) Print(L"\n%s is stopped.\n", identity.name);
    else Print(L"\n%s failed to stop.\n", identity.name);
  }
  if (winsim::WinError err = scm::DeleteService(service)) {
    Print(L"DeleteService failed w/err 0x%08lx\n", err);
    return;
  }
  Print(L"%s is removed.\n", identity.name);
}
