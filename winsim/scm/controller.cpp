// Controller side of the manager stand-in: handles, the database calls, starting programs and
// delivering controls.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "winsim/clock/clock.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/scm/endpoint.h"
#include "winsim/scm/service_db.h"
#include "winsim/scm/scm.h"
#include "winsim/text/utf.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace winsim::scm {

// Handles are filled in through this class by OpenSCManager, CreateService and OpenService. The
// access mask is stored as the caller asked for it, and later calls check it against the right
// they need.
class Access {
 public:
  static void SetManager(Manager* m, std::uint32_t access) { m->access_ = access; }
  static std::uint32_t ManagerAccess(const Manager& m) { return m.access_; }
  static void SetService(Service* s, std::wstring name, std::uint32_t access) {
    s->name_ = std::move(name);
    s->access_ = access;
  }
};

namespace {

// Atomic because SetControllerTimeouts may run while other threads start or control services. A
// wait already under way keeps the value it read.
std::atomic<std::uint32_t> g_startTimeoutMs{30000};
std::atomic<std::uint32_t> g_controlTimeoutMs{30000};

// The name is both the socket address and the identity of one start. Code that comes back to a
// record after releasing the lock compares this name to tell its own start from a later one.
std::string NewEndpoint() {
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "winsim-scm-%08x%08x-%d", rd(), rd(), ::getpid());
  return buf;
}

// Splits a service command path: a quoted or blank-ended program, then blank-separated arguments.
std::vector<std::string> SplitCommand(const std::string& command) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && command[i] == ' ') ++i;
    if (i >= command.size()) break;
    std::string word;
    bool quoted = false;
    // A quote switches the mode and is itself dropped, so "C:\a b\x.exe" -k net gives three words,
    // the first with its blank kept. An unclosed quote runs to the end of the command.
    while (i < command.size() && (quoted || command[i] != ' ')) {
      if (command[i] == '"') quoted = !quoted;
      else word += command[i];
      ++i;
    }
    words.push_back(word);
  }
  return words;
}

// Turns the errno of a failed fork or execve into the error StartService returns and stores as the
// exit code.
WinError FromSpawnErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    default: return kErrorInvalidData;
  }
}

// The pid is that of the detached program, not of the short-lived child between it and the caller.
// Both fields can be set when the fork worked but execve failed, so check error first.
struct SpawnResult {
  WinError error = kErrorSuccess;
  int pid = 0;
};

// Runs the program detached from the caller (its own session, reaped by init), with the manager's
// endpoint in its environment, output appended to the service's output file.
SpawnResult Spawn(const db::Record& record, const std::string& endpoint) {
  std::vector<std::string> words = SplitCommand(WideToUtf8(record.config.binaryPath));
  if (words.empty()) return {kErrorFileNotFound, 0};
  // Only the program word is mapped to a host path. Arguments are passed on as written, even when
  // they look like Windows paths.
  if (std::optional<std::filesystem::path> mapped = ResolveWindowsPath(words[0])) words[0] = mapped->string();
  for (const std::wstring& a : record.rt.args) words.push_back(WideToUtf8(a));

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Inherited copies are dropped because a variable listed twice could make the program read the
    // old one, for instance when a service starts another service.
    if (v.rfind("WINSIM_ROOT=", 0) == 0 || v.rfind("WINSIM_SCM_", 0) == 0) continue;
    env.emplace_back(v);
  }
  // Made absolute because the child changes its folder before it runs the program.
  env.push_back("WINSIM_ROOT=" + std::filesystem::absolute(MachineRoot()).string());
  env.push_back("WINSIM_SCM_SOCKET=" + endpoint);
  env.push_back("WINSIM_SCM_SERVICE=" + WideToUtf8(record.config.name));
  // These arrays point into words and env, so neither may change from here until execve.
  std::vector<char*> argv, envp;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Both strings are built before the fork: allocating memory in the child could hang on a heap
  // lock that another thread held at that moment.
  const std::string cwd = StateDir("drives/c/Windows/System32").string();
  const std::string out = db::OutputFile(record.config.name).string();

  int pipefd[2];
  // Close-on-exec turns the pipe into a success signal: a working execve closes the last write end
  // without a message, and a failing one leaves it open to report errno.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {kErrorNotEnoughMemory, 0};
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {kErrorNotEnoughMemory, 0};
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // The second fork lets the middle process exit at once. The program is then orphaned and never
    // becomes a zombie of the caller, which reaps the middle process alone.
    pid_t grand = ::fork();
    if (grand != 0) {
      // A message is a pair: {1, pid} for a successful fork, {2, errno} for a failure.
      int msg[2] = {grand > 0 ? 1 : 2, grand > 0 ? grand : errno};
      ssize_t n = ::write(pipefd[1], msg, sizeof msg);
      (void)n;
      ::_exit(0);
    }
    int in = ::open("/dev/null", O_RDONLY);
    int logfd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (logfd >= 0) {
      ::dup2(logfd, 1);
      ::dup2(logfd, 2);
    }
    if (::chdir(cwd.c_str()) != 0) {
      // stays in the inherited folder
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed, since on success it does not return.
    int msg[2] = {2, errno};
    ssize_t n = ::write(pipefd[1], msg, sizeof msg);
    (void)n;
    ::_exit(127);
  }
  ::close(pipefd[1]);
  SpawnResult result;
  int msg[2];
  // Reads until end of file, which comes once the middle process has exited and the program has
  // either started or failed. The parent's own write end had to be closed first, or this loop
  // would never end. The pid and an execve error may arrive in either order; each message is small
  // enough for a pipe to write whole.
  for (;;) {
    ssize_t n = ::read(pipefd[0], msg, sizeof msg);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof msg)) break;
    if (msg[0] == 1) result.pid = msg[1];
    else result.error = FromSpawnErrno(msg[1]);
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // No message at all means the middle process died before it could report.
  if (result.error == kErrorSuccess && result.pid == 0) result.error = kErrorNotEnoughMemory;
  return result;
}

// Every bit of right must be held, so a mask with one of two needed bits is refused. A closed
// handle is reported before missing access.
WinError Require(const Service& s, std::uint32_t right) {
  if (!s.is_open()) return kErrorInvalidHandle;
  return (s.access() & right) == right ? kErrorSuccess : kErrorAccessDenied;
}

// Loads the record, settles a vanished process, and saves what changed. Caller holds the lock.
WinError LoadCurrent(std::wstring_view name, db::Record* r) {
  if (WinError err = db::Load(name, r)) return err;
  bool removed = false;
  // Reconcile reports whether it changed the record. When the record was removed, saving it would
  // bring the service back, so the caller is told that it does not exist.
  if (db::Reconcile(*r, &removed)) {
    if (removed) return kErrorServiceDoesNotExist;
    db::Save(*r);
  }
  return kErrorSuccess;
}

// A start whose dispatcher did not connect in time: ends that start's process (by its id, when it
// is still the one started) and leaves the service STOPPED with 1053, as a failed start must not
// leave a process running outside the manager's control.
WinError AbandonStart(std::wstring_view name, const std::string& endpoint) {
  FileLock lock = db::DbLock();
  db::Record now;
  // A different endpoint means that a later start owns the record now, so neither its process nor
  // its status may be touched.
  if (LoadCurrent(name, &now) != kErrorSuccess || now.rt.endpoint != endpoint) return kErrorServiceRequestTimeout;
  // The lock was free between the caller's last look and this one, so readiness has to be checked
  // again before anything is killed.
  if (now.rt.dispatcherReady) return kErrorSuccess;  // it connected at the last moment
  if (now.rt.pid != 0 && db::ProcessAlive(now.rt.pid, now.rt.startTicks)) ::kill(now.rt.pid, SIGKILL);
  now.rt.status.currentState = kStopped;
  now.rt.status.controlsAccepted = 0;
  now.rt.status.checkPoint = 0;
  now.rt.status.waitHint = 0;
  now.rt.status.win32ExitCode = kErrorServiceRequestTimeout;
  db::Save(now);
  return kErrorServiceRequestTimeout;
}

// The service's accept mask decides for stop, pause, continue and shutdown. Interrogate always
// passes, as do the user-defined numbers 128 to 255, whatever the mask says; other numbers are
// refused.
bool ControlAccepted(std::uint32_t control, std::uint32_t accepted) {
  switch (control) {
    case kControlStop: return accepted & kAcceptStop;
    case kControlPause:
    case kControlContinue: return accepted & kAcceptPauseContinue;
    case kControlShutdown: return accepted & kAcceptShutdown;
    case kControlInterrogate: return true;
    default: return control >= 128 && control <= 255;
  }
}

// ControlService asks for the right before it checks the range, so numbers outside the range also
// land in the default case.
std::uint32_t RightFor(std::uint32_t control) {
  switch (control) {
    case kControlStop: return kServiceStop;
    case kControlPause:
    case kControlContinue: return kServicePauseContinue;
    case kControlInterrogate: return kServiceInterrogate;
    default: return kServiceUserDefinedControl;
  }
}

}  // namespace

void SetControllerTimeouts(std::uint32_t startMs, std::uint32_t controlMs) {
  g_startTimeoutMs = startMs;
  g_controlTimeoutMs = controlMs;
}

WinError OpenSCManager(std::uint32_t access, Manager* out) {
  *out = Manager();
  // The handle was reset first, so a refused caller is left with a closed one.
  if (access == 0) return kErrorAccessDenied;
  Access::SetManager(out, access);
  return kErrorSuccess;
}

WinError CreateService(const Manager& manager, const ServiceConfig& config, std::uint32_t access,
                       Service* out) {
  *out = Service();
  if (!manager.is_open()) return kErrorInvalidHandle;
  if ((Access::ManagerAccess(manager) & kManagerCreateService) == 0) return kErrorAccessDenied;
  if (config.name.empty() || config.name.size() > 256 || config.name.find_first_of(L"/\\") != std::wstring::npos)
    return kErrorInvalidName;
  if (config.binaryPath.empty()) return kErrorInvalidParameter;
  // Held from the lookup to the save, so two callers creating the same name cannot both find it
  // free.
  FileLock lock = db::DbLock();
  db::Record existing;
  WinError err = db::Load(config.name, &existing);
  // A service marked for deletion keeps its name taken until its record is removed.
  if (err == kErrorSuccess) return existing.rt.deletePending ? kErrorServiceMarkedForDelete : kErrorServiceExists;
  // Only a missing record clears the way. Any other load error ends here rather than overwriting a
  // record that could not be read.
  if (err != kErrorServiceDoesNotExist) return err;
  db::Record r;
  r.config = config;
  if (r.config.displayName.empty()) r.config.displayName = config.name;
  r.rt.status.serviceType = config.serviceType;
  if (WinError saved = db::Save(r)) return saved;
  Access::SetService(out, config.name, access);
  return kErrorSuccess;
}

WinError OpenService(const Manager& manager, std::wstring_view name, std::uint32_t access, Service* out) {
  *out = Service();
  if (!manager.is_open()) return kErrorInvalidHandle;
  db::Record r;
  if (WinError err = db::Load(name, &r)) return err;
  // The handle keeps the name as the record spells it, which may differ from the caller's
  // spelling.
  Access::SetService(out, r.config.name, access);
  return kErrorSuccess;
}

namespace {

// Loads, changes and saves under one lock, so two changes to different fields do not undo each
// other. The change function sees the configuration only; run-time state is written back as
// loaded.
template <typename F>
WinError ChangeConfig(const Service& service, F&& change) {
  if (WinError err = Require(service, kServiceChangeConfig)) return err;
  FileLock lock = db::DbLock();
  db::Record r;
  if (WinError err = db::Load(service.name(), &r)) return err;
  change(r.config);
  return db::Save(r);
}

}  // namespace

WinError ChangeFailureActions(const Service& service, const FailureActions& actions) {
  return ChangeConfig(service, [&](ServiceConfig& c) { c.failureActions = actions; });
}

WinError ChangeDescription(const Service& service, std::wstring_view description) {
  return ChangeConfig(service, [&](ServiceConfig& c) { c.description = description; });
}

WinError QueryConfig(const Service& service, ServiceConfig* out) {
  if (WinError err = Require(service, kServiceQueryConfig)) return err;
  db::Record r;
  if (WinError err = db::Load(service.name(), &r)) return err;
  *out = r.config;
  return kErrorSuccess;
}

// Works in four steps: claim the start in the record, spawn the program, store its pid, then poll
// until its dispatcher reports ready. The lock is taken anew for each step and is free during the
// spawn and the sleeps, because the new process needs it to report. Success means that the
// dispatcher connected, not that the service is RUNNING.
WinError StartService(const Service& service, const std::vector<std::wstring>& args) {
  if (WinError err = Require(service, kServiceStart)) return err;
  const std::string endpoint = NewEndpoint();
  db::Record r;
  {
    FileLock lock = db::DbLock();
    if (WinError err = LoadCurrent(service.name(), &r)) return err;
    if (r.rt.deletePending) return kErrorServiceMarkedForDelete;
    if (r.config.startType == kDisabled) return kErrorServiceDisabled;
    // START_PENDING counts as running too, so of two simultaneous starts the second is refused.
    if (r.rt.status.currentState != kStopped) return kErrorServiceAlreadyRunning;
    // Clears what the last run left. An old dispatcherReady flag, for example, would end the wait
    // below at once.
    r.rt = db::Runtime{};
    r.rt.status.serviceType = r.config.serviceType;
    r.rt.status.currentState = kStartPending;
    r.rt.endpoint = endpoint;
    r.rt.args = args;
    if (WinError err = db::Save(r)) return err;
  }
  SpawnResult spawned = Spawn(r, endpoint);
  {
    FileLock lock = db::DbLock();
    // Loaded afresh instead of saving r: the dispatcher may already have reported ready, and
    // writing the older copy back would erase that.
    db::Record now;
    if (db::Load(service.name(), &now) == kErrorSuccess && now.rt.endpoint == endpoint) {
      if (spawned.error != kErrorSuccess) {
        now.rt.status.currentState = kStopped;
        now.rt.status.win32ExitCode = spawned.error;
      } else {
        now.rt.pid = spawned.pid;
        now.rt.startTicks = db::ProcessStartTicks(spawned.pid);
      }
      db::Save(now);
    }
  }
  if (spawned.error != kErrorSuccess) return spawned.error;

  // The start time-out runs on the machine's clock, so a scaled test machine gives up sooner.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(g_startTimeoutMs.load());
  for (;;) {
    {
      FileLock lock = db::DbLock();
      db::Record now;
      // LoadCurrent also settles a vanished process, so a program that dies early is noticed here
      // without waiting for the deadline.
      if (LoadCurrent(service.name(), &now) != kErrorSuccess || now.rt.endpoint != endpoint)
        return kErrorServiceRequestTimeout;
      // Tested before the STOPPED check, so a quick service that connected and has already stopped
      // still counts as started.
      if (now.rt.dispatcherReady) return kErrorSuccess;
      if (now.rt.status.currentState == kStopped) return kErrorServiceRequestTimeout;
    }
    // Comes after the look at the record, so even a time-out of 0 gets one check.
    if (SteadyClock::now() >= deadline) return AbandonStart(service.name(), endpoint);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Checks rights, range, state and accept mask in that order, then delivers the control without
// holding the lock. The service's handler usually calls SetServiceStatus, which takes the same
// lock, so holding it here would stall both sides until the time-out.
WinError ControlService(const Service& service, std::uint32_t control, ServiceStatus* status) {
  if (WinError err = Require(service, RightFor(control))) return err;
  if (control == 0 || control > 255) return kErrorInvalidParameter;
  db::Record r;
  {
    FileLock lock = db::DbLock();
    if (WinError err = LoadCurrent(service.name(), &r)) return err;
  }
  // Judged on a snapshot: the service can still stop before delivery, in which case SendControl
  // finds nothing listening and returns the same error.
  if (r.rt.status.currentState == kStopped || !r.rt.dispatcherReady) return kErrorServiceNotActive;
  if (!ControlAccepted(control, r.rt.status.controlsAccepted)) return kErrorInvalidServiceControl;
  if (control != kControlInterrogate &&
      (r.rt.status.currentState == kStartPending || r.rt.status.currentState == kStopPending))
    return kErrorServiceCannotAcceptControl;

  // This is either a transport error or the dispatcher's own answer.
  WinError delivered = SendControl(r.rt.endpoint, control, g_controlTimeoutMs.load());
  if (delivered != kErrorSuccess) return delivered;
  // Read again because the handler has returned by now and may have reported a new state. If a
  // stop also removed a record marked for deletion, the caller gets an empty status and still
  // success.
  if (status) {
    FileLock lock = db::DbLock();
    db::Record now;
    if (LoadCurrent(service.name(), &now) == kErrorSuccess) *status = now.rt.status;
    else *status = ServiceStatus{};
  }
  return kErrorSuccess;
}

WinError QueryServiceStatus(const Service& service, ServiceStatus* out) {
  if (WinError err = Require(service, kServiceQueryStatus)) return err;
  FileLock lock = db::DbLock();
  db::Record r;
  if (WinError err = LoadCurrent(service.name(), &r)) return err;
  *out = r.rt.status;
  return kErrorSuccess;
}

WinError DeleteService(const Service& service) {
  if (WinError err = Require(service, kDelete)) return err;
  FileLock lock = db::DbLock();
  db::Record r;
  if (WinError err = LoadCurrent(service.name(), &r)) return err;
  if (r.rt.deletePending) return kErrorServiceMarkedForDelete;
  if (r.rt.status.currentState == kStopped) {
    db::Remove(r.config.name);
    return kErrorSuccess;
  }
  // A service that is not stopped is only marked. SetServiceStatus removes the record when the
  // service reports STOPPED.
  r.rt.deletePending = true;
  return db::Save(r);
}

int ServiceProcessId(const Service& service) {
  FileLock lock = db::DbLock();
  db::Record r;
  if (LoadCurrent(service.name(), &r) != kErrorSuccess) return 0;
  return r.rt.status.currentState == kStopped ? 0 : r.rt.pid;
}

// Claims a start for a dispatcher in the calling process, so nothing is spawned. The caller must
// hand the returned endpoint to RunDispatcher, which refuses to go on when it differs from the one
// in the record.
WinError PrepareInProcessStart(const Service& service, std::string* endpoint) {
  if (WinError err = Require(service, kServiceStart)) return err;
  FileLock lock = db::DbLock();
  db::Record r;
  if (WinError err = LoadCurrent(service.name(), &r)) return err;
  if (r.rt.status.currentState != kStopped) return kErrorServiceAlreadyRunning;
  r.rt = db::Runtime{};
  r.rt.status.serviceType = r.config.serviceType;
  r.rt.status.currentState = kStartPending;
  r.rt.endpoint = NewEndpoint();
  r.rt.pid = ::getpid();
  r.rt.startTicks = db::ProcessStartTicks(r.rt.pid);
  *endpoint = r.rt.endpoint;
  return db::Save(r);
}

std::string StateName(std::uint32_t state) {
  switch (state) {
    case kStopped: return "STOPPED";
    case kStartPending: return "START_PENDING";
    case kStopPending: return "STOP_PENDING";
    case kRunning: return "RUNNING";
    case kContinuePending: return "CONTINUE_PENDING";
    case kPausePending: return "PAUSE_PENDING";
    case kPaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

void EndServiceProcesses() {
  std::error_code error;
  // The error_code form returns false for a missing folder instead of throwing.
  if (!std::filesystem::is_directory(MachineRoot() / "scm" / "services", error)) return;  // none was made
  FileLock lock = db::DbLock();
  for (const std::wstring& name : db::Names()) {
    db::Record record;
    if (db::Load(name, &record) != kErrorSuccess) continue;
    // A service that runs in the asking process itself (a test's own dispatcher) is left to it.
    if (record.rt.pid != 0 && record.rt.pid != ::getpid() && db::ProcessAlive(record.rt.pid, record.rt.startTicks))
      ::kill(record.rt.pid, SIGKILL);
  }
}

}  // namespace winsim::scm
