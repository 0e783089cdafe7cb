/*
 * Runs a service process against the service control manager. ServiceMain registers HandleControl,
 * stores the status handle and calls Start; later controls enter through HandleControl, which
 * forwards them to the same object. Each operation calls its virtual hook and reports states
 * through SetStatus, and an exception from the hook goes to LogFailure instead of leaving the
 * operation. The static instance has to be set beforehand, since both entry functions return at
 * once when it is null. Installing and uninstalling need no service object and work from a
 * ServiceIdentity.
 */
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
  // Flushed each time, so that the progress dots of a removal show up while it is still waiting.
  std::fputs(WideToUtf8(voduzo::WinFormat(format, args...)).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

CServiceBase::CServiceBase(const ServiceIdentity& identity)
    : name_(identity.name), failureTexts_(identity.failureTexts) {
  CLogManager::GetInstance().SelectChannel(identity.logChannel);
}

void CServiceBase::OnStart(std::uint32_t, wchar_t**) {}

void CServiceBase::ServiceMain(std::uint32_t argc, wchar_t** argv) {
  CServiceBase* service = instance;
  if (service == nullptr) return;
  scm::StatusHandle handle = 0;
  // Without a handler no status can be reported; the service is not started and the dispatcher
  // returns once this function has.
  if (const winsim::WinError error = scm::RegisterServiceCtrlHandler(service->name_, HandleControl, &handle)) {
    CLogManager::GetInstance().LogError(kLogToFile, L"%s could not register its control handler. (0x%08lx) \r\n",
                                        service->name_, error);
    return;
  }
  // Has to be stored before Start, whose first step already reports START_PENDING through this
  // handle.
  service->statusHandle_ = handle;
  service->Start(argc, argv);
}

// The operation runs on the calling thread, so this returns only after the hook has ended and its
// outcome has been reported or logged.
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

// The tail follows the identity's style. For a service X whose stop threw 5, kColon gives "X
// failed unexpectedly on stop: (0x00000005)" and kPeriod gives "X failed unexpectedly on stop.
// (0x00000005)". A null code leaves out the number.
void CServiceBase::LogFailure(const wchar_t* operation, const SystemErrorCode* code) const {
  const bool colon = failureTexts_ == ServiceFailureTexts::kColon;
  std::wstring tail;
  if (code) tail = colon ? voduzo::WinFormat(L": (0x%08lx) \r\n", *code) : voduzo::WinFormat(L". (0x%08lx) \r\n", *code);
  else tail = colon ? L" \r\n" : L". \r\n";
  CLogManager::GetInstance().LogError(kLogToFile, L"%s failed unexpectedly on %s%s", name_, operation, tail);
}

void CServiceBase::SetStatus(std::uint32_t state, std::uint32_t win32ExitCode, std::uint32_t waitHint) {
  // Recorded before the manager is told, so currentState() and a later Stop see the new state
  // whatever the report returns.
  state_ = state;
  exitCode_ = win32ExitCode;
  scm::ServiceStatus status;
  status.serviceType = scm::kWin32OwnProcess;
  status.currentState = state;
  status.controlsAccepted = scm::kAcceptStop | scm::kAcceptShutdown;
  status.win32ExitCode = win32ExitCode;
  status.waitHint = waitHint;
  // fetch_add returns the old value: counting from 1, the first pending report carries 1 and the
  // next 2. The counter is shared by the whole process and is not reset between operations; PAUSED
  // takes a number too.
  status.checkPoint = (state == scm::kRunning || state == scm::kStopped) ? 0 : checkPoint.fetch_add(1);
  scm::SetServiceStatus(statusHandle_.load(), status);  // result ignored
}

// RUNNING is reported only after OnStart returns, so a hook that blocks keeps the service in
// START_PENDING.
void CServiceBase::Start(std::uint32_t argc, wchar_t** argv) {
  try {
    SetStatus(scm::kStartPending);
    OnStart(argc, argv);
    SetStatus(scm::kRunning);
  } catch (SystemErrorCode code) {
    LogFailure(L"start", &code);
    // The thrown code is also the exit code: a hook that throws 5 stops the service with
    // win32ExitCode 5.
    SetStatus(scm::kStopped, code);
  } catch (...) {
    LogFailure(L"start", nullptr);
    SetStatus(scm::kStopped);
  }
}

void CServiceBase::Stop() {
  // Read before STOP_PENDING overwrites it. If OnStop throws, the service goes back to this state,
  // for example RUNNING, and can be asked to stop again.
  const std::uint32_t original = state_.load();
  try {
    SetStatus(scm::kStopPending);
    OnStop();
    SetStatus(scm::kStopped);
  } catch (SystemErrorCode code) {
    LogFailure(L"stop", &code);
    SetStatus(original);
  } catch (...) {
    LogFailure(L"stop", nullptr);
    SetStatus(original);
  }
}

// A failed pause reports RUNNING again, as the state the service was in before.
void CServiceBase::Pause() {
  try {
    SetStatus(scm::kPausePending);
    OnPause();
    SetStatus(scm::kPaused);
  } catch (SystemErrorCode code) {
    LogFailure(L"pause", &code);
    SetStatus(scm::kRunning);
  } catch (...) {
    LogFailure(L"pause", nullptr);
    SetStatus(scm::kRunning);
  }
}

// Mirror of Pause: when the hook throws, the service is reported as still PAUSED.
void CServiceBase::Continue() {
  try {
    SetStatus(scm::kContinuePending);
    OnContinue();
    SetStatus(scm::kRunning);
  } catch (SystemErrorCode code) {
    LogFailure(L"continue", &code);
    SetStatus(scm::kPaused);
  } catch (...) {
    LogFailure(L"continue", nullptr);
    SetStatus(scm::kPaused);
  }
}

// Unlike Stop, this reports no pending state first; STOPPED follows once the hook returns.
void CServiceBase::Shutdown() {
  try {
    OnShutdown();
    SetStatus(scm::kStopped);
  } catch (SystemErrorCode code) {
    LogFailure(L"shutdown", &code);
  } catch (...) {
    LogFailure(L"shutdown", nullptr);
  }
}

bool InstallService(const ServiceIdentity& identity) {
  const std::wstring path = winsim::ExecutablePath();
  // The limit of 260 counts a terminating null, so the longest accepted path has 259 characters.
  // An empty path and an overlong one print different error codes.
  if (path.empty() || path.size() >= 260) {
    Print(L"GetModuleFileName failed w/err 0x%08lx\n",
          path.empty() ? winsim::kErrorFileNotFound : winsim::kErrorInsufficientBuffer);
    return false;
  }
  scm::Manager manager;
  if (winsim::WinError err = scm::OpenSCManager(scm::kManagerConnect | scm::kManagerCreateService, &manager)) {
    Print(L"OpenSCManager failed w/err 0x%08lx\n", err);
    return false;
  }
  scm::ServiceConfig config;
  config.name = identity.name;
  config.displayName = identity.displayName;
  config.serviceType = scm::kWin32OwnProcess;
  config.startType = identity.startType;
  config.errorControl = scm::kErrorControlNormal;
  // The quotes keep a path with spaces together as one program name when the manager starts the
  // service.
  config.binaryPath = L"\"" + path + L"\"";
  config.account = L".\\LocalSystem";
  // Failure actions and the description are set by separate calls after creation, which need the
  // right to change the configuration; a restart action needs the start right as well. Without
  // either setting, querying is enough.
  const bool configures = identity.restartOnFailure || identity.description.has_value();
  const std::uint32_t access =
      configures ? scm::kServiceChangeConfig | scm::kServiceQueryStatus | scm::kServiceStart : scm::kServiceQueryStatus;
  scm::Service service;
  if (winsim::WinError err = scm::CreateService(manager, config, access, &service)) {
    Print(L"CreateService failed w/err 0x%08lx\n", err);
    return false;
  }
  if (identity.restartOnFailure) {
    scm::FailureActions actions;
    // 300000 ms are five minutes.
    actions.actions.push_back({scm::kActionRestart, 300000});
    if (winsim::WinError err = scm::ChangeFailureActions(service, actions)) {
      Print(L"ChangeServiceConfig2 failed w/err 0x%08lx\n", err);
      return false;
    }
  }
  if (identity.description) {
    if (winsim::WinError err = scm::ChangeDescription(service, *identity.description)) {
      Print(L"ChangeServiceConfig2 failed w/err 0x%08lx\n", err);
      return false;
    }
  }
  Print(L"%s is installed.\n", identity.name);
  return true;
}

bool UninstallService(const ServiceIdentity& identity, const StopPolling& polling) {
  scm::Manager manager;
  if (winsim::WinError err = scm::OpenSCManager(scm::kManagerConnect, &manager)) {
    Print(L"OpenSCManager failed w/err 0x%08lx\n", err);
    return false;
  }
  scm::Service service;
  if (winsim::WinError err = scm::OpenService(
          manager, identity.name, scm::kServiceStop | scm::kServiceQueryStatus | scm::kDelete, &service)) {
    Print(L"OpenService failed w/err 0x%08lx\n", err);
    return false;
  }
  scm::ServiceStatus status;
  // A refused stop, such as for a service that is not running, prints nothing and goes straight to
  // the deletion.
  if (scm::ControlService(service, scm::kControlStop, &status) == 0) {
    Print(L"Stopping %s.", identity.name);
    // One wait comes before the first query, so a service that stops within an interval gets no
    // further dots.
    winsim::Sleep(static_cast<std::uint32_t>(polling.interval.count()));
    // Bounded: a service that never leaves STOP_PENDING is reported and deleted anyway.
    for (unsigned polls = 0; polls < polling.maxPolls && scm::QueryServiceStatus(service, &status) == 0 &&
                             status.currentState == scm::kStopPending;
         ++polls) {
      Print(L".");
      winsim::Sleep(static_cast<std::uint32_t>(polling.interval.count()));
    }
    // status holds the last successful answer: from the final poll, or from the stop request
    // itself if no poll succeeded.
    if (status.currentState == scm::kStopped) Print(L"\n%s is stopped.\n", identity.name);
    else Print(L"\n%s failed to stop.\n", identity.name);
  }
  if (winsim::WinError err = scm::DeleteService(service)) {
    Print(L"DeleteService failed w/err 0x%08lx\n", err);
    return false;
  }
  Print(L"%s is removed.\n", identity.name);
  return true;
}
