// CServiceBase: the Windows service shell of the product's services. Holds the service status,
// registers with the service control manager, turns controls into the virtual operations and their
// failures into status reports and log lines. Each program passes its own ServiceIdentity. One object
// per process (CServiceBase::instance); the service main runs on a thread of the dispatcher and
// controls arrive on the dispatcher thread. InstallService/UninstallService serve -install and -remove.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "winsim/scm/scm.h"

// The failure an operation reports as a Win32 error: thrown as the bare code.
using SystemErrorCode = std::uint32_t;

// How a program's failure lines read after "<name> failed unexpectedly on <operation>": the agent's
// ": (0x%08lx) " and " ", or the management service's ". (0x%08lx) " and ". ".
enum class ServiceFailureTexts { kColon, kPeriod };

// Who a service program is: the names and texts it installs with, and the log channel it writes to.
struct ServiceIdentity {
  std::wstring name;  // the service name; also names the service in its failure lines
  std::wstring displayName;
  std::optional<std::wstring> description;  // none: the installed service has none
  int logChannel = 0;
  std::uint32_t startType = winsim::scm::kAutoStart;
  bool restartOnFailure = true;  // the failure action: restart after five minutes
  ServiceFailureTexts failureTexts = ServiceFailureTexts::kColon;
};

class CServiceBase {
 public:
  // Makes the identity's channel the logger front's channel.
  explicit CServiceBase(const ServiceIdentity& identity);
  virtual ~CServiceBase() = default;
  CServiceBase(const CServiceBase&) = delete;
  CServiceBase& operator=(const CServiceBase&) = delete;

  // The service main function of the dispatcher table.
  static void ServiceMain(std::uint32_t argc, wchar_t** argv);
  static void HandleControl(std::uint32_t control);

  // The process's service object, set by the program entry before the dispatcher starts.
  static CServiceBase* instance;

  void Start(std::uint32_t argc, wchar_t** argv);
  void Stop();
  void Pause();
  void Continue();
  void Shutdown();

  const std::wstring& name() const { return name_; }
  std::uint32_t currentState() const { return state_.load(); }

 protected:
  virtual void OnStart(std::uint32_t argc, wchar_t** argv);
  virtual void OnStop() {}
  virtual void OnPause() {}
  virtual void OnContinue() {}
  virtual void OnShutdown() {}

  // Reports `state`; RUNNING and STOPPED carry checkpoint 0, other states the next counter value.
  void SetStatus(std::uint32_t state, std::uint32_t win32ExitCode = 0, std::uint32_t waitHint = 0);

 private:
  static std::atomic<std::uint32_t> checkPoint;

  // The ERROR line of an operation that threw: with the Win32 code, or without one (null).
  void LogFailure(const wchar_t* operation, const SystemErrorCode* code) const;

  const std::wstring name_;
  const ServiceFailureTexts failureTexts_;
  std::atomic<std::uint32_t> state_{winsim::scm::kStartPending};
  std::atomic<std::uint32_t> exitCode_{0};
  std::atomic<winsim::scm::StatusHandle> statusHandle_{0};
};

// -install: creates the service for the running executable (own process, LocalSystem, the identity's
// start type, failure action and description) and prints the outcome. False after a failure line,
// so that the program's exit code tells a failed install from a done one.
bool InstallService(const ServiceIdentity& identity);

// How UninstallService waits for a stopping service: one poll per interval, at most `maxPolls`
// (the default bound, 900 s, is above the longest stop the agent allows itself).
struct StopPolling {
  std::chrono::milliseconds interval{1000};
  unsigned maxPolls = 900;
};
// -remove: stops the service when it runs, then deletes it; prints each step. False when the service
// could not be opened or deleted.
bool UninstallService(const ServiceIdentity& identity, const StopPolling& polling = StopPolling{});
