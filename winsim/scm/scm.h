// The service control manager stand-in. The service database is one file per service under
// MachineRoot()/scm/services (configuration and the last reported status), changed under one lock
// with atomic replaces, so controllers and service processes of one machine root share it.
// StartService runs the service's program as a detached process; its dispatcher listens on a Unix
// socket the manager names, receives each control on the dispatcher (calling) thread and answers
// when the handler has returned. Every SetServiceStatus is appended to the service's status log.
// A program not started by the manager finds no socket and its dispatcher fails with 1063.
// Handles are plain values; every call is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::scm {

// Service states.
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;
inline constexpr std::uint32_t kContinuePending = 5;
inline constexpr std::uint32_t kPausePending = 6;
inline constexpr std::uint32_t kPaused = 7;

// Controls and the accept bits that admit them.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
// A controller may send SHUTDOWN here: it plays the system's shutdown notice.
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

inline constexpr std::uint32_t kWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kAutoStart = 2;
inline constexpr std::uint32_t kDemandStart = 3;
inline constexpr std::uint32_t kDisabled = 4;
inline constexpr std::uint32_t kErrorControlNormal = 1;

// Access rights.
inline constexpr std::uint32_t kManagerConnect = 0x1;
inline constexpr std::uint32_t kManagerCreateService = 0x2;
inline constexpr std::uint32_t kManagerEnumerateService = 0x4;
inline constexpr std::uint32_t kManagerAllAccess = 0xF003F;
inline constexpr std::uint32_t kServiceQueryConfig = 0x1;
inline constexpr std::uint32_t kServiceChangeConfig = 0x2;
inline constexpr std::uint32_t kServiceQueryStatus = 0x4;
inline constexpr std::uint32_t kServiceStart = 0x10;
inline constexpr std::uint32_t kServiceStop = 0x20;
inline constexpr std::uint32_t kServicePauseContinue = 0x40;
inline constexpr std::uint32_t kServiceInterrogate = 0x80;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x100;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;

// Failure action kinds.
inline constexpr std::uint32_t kActionNone = 0;
inline constexpr std::uint32_t kActionRestart = 1;
inline constexpr std::uint32_t kActionReboot = 2;
inline constexpr std::uint32_t kActionRunCommand = 3;

struct ServiceStatus {
  std::uint32_t serviceType = kWin32OwnProcess;
  std::uint32_t currentState = kStopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

struct FailureAction {
  std::uint32_t type = kActionNone;
  std::uint32_t delayMs = 0;
};
struct FailureActions {
  std::uint32_t resetPeriodSeconds = 0;
  std::wstring rebootMessage;
  std::wstring command;
  std::vector<FailureAction> actions;
};

struct ServiceConfig {
  std::wstring name;
  std::wstring displayName;
  std::uint32_t serviceType = kWin32OwnProcess;
  std::uint32_t startType = kDemandStart;
  std::uint32_t errorControl = kErrorControlNormal;
  std::wstring binaryPath;  // program (quoted when it holds blanks) and its arguments
  std::wstring loadOrderGroup;
  std::vector<std::wstring> dependencies;
  std::wstring account;
  std::wstring description;
  FailureActions failureActions;
};

class Manager {
 public:
  bool is_open() const { return access_ != 0; }

 private:
  friend WinError OpenSCManager(std::uint32_t, Manager*);
  friend class Access;
  std::uint32_t access_ = 0;
};

class Service {
 public:
  bool is_open() const { return !name_.empty(); }
  const std::wstring& name() const { return name_; }
  std::uint32_t access() const { return access_; }

 private:
  friend class Access;
  std::wstring name_;
  std::uint32_t access_ = 0;
};

// Controller side.
WinError OpenSCManager(std::uint32_t access, Manager* out);
// Creates the record (the password of the Win32 call has no meaning here). 1073 when it exists.
WinError CreateService(const Manager& manager, const ServiceConfig& config, std::uint32_t access,
                       Service* out);
WinError OpenService(const Manager& manager, std::wstring_view name, std::uint32_t access, Service* out);
WinError ChangeFailureActions(const Service& service, const FailureActions& actions);
WinError ChangeDescription(const Service& service, std::wstring_view description);
WinError QueryConfig(const Service& service, ServiceConfig* out);
// Starts the program and returns once its dispatcher listens (1053 when it does not within the
// start time-out or exits first; 2 when the program cannot be run). A program still running at the
// time-out is ended and the service left STOPPED with exit code 1053. The time-out runs on the
// machine's clock (winsim/clock), so a machine's time scale shortens it.
WinError StartService(const Service& service, const std::vector<std::wstring>& args = {});
// Delivers the control and waits for the handler to return (1053 past the control time-out).
WinError ControlService(const Service& service, std::uint32_t control, ServiceStatus* status);
WinError QueryServiceStatus(const Service& service, ServiceStatus* out);
// Removes a stopped service at once; a running one is marked and goes when it stops.
WinError DeleteService(const Service& service);
// Process id of the running service's program, 0 when none.
int ServiceProcessId(const Service& service);
// Ends (SIGKILL) every service program of this machine root that still runs, whatever its state,
// except the calling process: for a machine root that is thrown away, so that no service process
// outlives it.
void EndServiceProcesses();

// Waits of the controller side, in milliseconds (30000 each by default, as on Windows).
void SetControllerTimeouts(std::uint32_t startMs, std::uint32_t controlMs);

struct StatusReport {
  ServiceStatus status;
  int pid = 0;
  std::int64_t unixMs = 0;
};
// Every status the service reported, oldest first.
std::vector<StatusReport> ReadStatusLog(std::wstring_view name);

// Service side.
using ServiceMainFunction = void (*)(std::uint32_t argc, wchar_t** argv);
using HandlerFunction = void (*)(std::uint32_t control);
struct ServiceTableEntry {
  const wchar_t* name;
  ServiceMainFunction proc;
};
using StatusHandle = std::uintptr_t;  // 0 is no handle

// Runs the table's service (the last entry is {nullptr, nullptr}) and returns when it reported
// STOPPED. 1063 when the process was not started by the manager.
WinError StartServiceCtrlDispatcher(const ServiceTableEntry* table);
// For the service main function: the handler gets every control on the dispatcher thread.
WinError RegisterServiceCtrlHandler(std::wstring_view name, HandlerFunction handler, StatusHandle* out);
WinError SetServiceStatus(StatusHandle handle, const ServiceStatus& status);

// Test seam: marks the service as started by this process and returns the dispatcher endpoint,
// so a test runs the dispatcher in one of its own threads.
WinError PrepareInProcessStart(const Service& service, std::string* endpoint);
WinError RunDispatcher(const ServiceTableEntry* table, const std::string& endpoint);

// "RUNNING", "STOP_PENDING", ...
std::string StateName(std::uint32_t state);

}  // namespace winsim::scm
