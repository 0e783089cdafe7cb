/*
 * Runs update checks on a background work item and hosts them as a service or a console session.
 * OnStart queues WorkerLoop, which reads its settings from the registry once and then alternates
 * waits with RunCheck. The threads share two members: OnStop sets stopping_, which the worker
 * polls before each one-second sleep, and the worker's exit sets workerDone_, which OnStop waits
 * for. OnStop therefore makes sense only after a successful start, and the object must outlive the
 * work item. UpdaterProgramMain picks the mode from the command line and waits for work items
 * before it returns.
 */
#include "updater/pridd.h"

#include <cstdio>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/registry/registry_access.h"
#include "common/service/command_line.h"
#include "common/service/signal_on_exit.h"
#include "common/text/text_convert.h"
#include "updater/build_stamp.h"
#include "updater/crt_numbers.h"
#include "winsim/clock/clock.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/process/process.h"
#include "winsim/scm/scm.h"

namespace {

constexpr unsigned kSleepsPerMinute = 60;
constexpr std::uint32_t kSleepMs = 1000;
constexpr std::uint32_t kDefaultIntervalMinutes = 60;
constexpr std::uint32_t kStopWaitMs = 30000;
// The bounded wait for the worker at the end of the program.
constexpr std::uint32_t kWorkerExitWaitMs = 30000;

template <class... Args>
void Print(voduzo::WFormatString<Args...> format, const Args&... args) {
  std::fputs(WideToUtf8(voduzo::WinFormat(format, args...)).c_str(), stdout);
  // Flushed at once, so a parent reading a pipe sees the line and none is left in the buffer when
  // a check ends the process.
  std::fflush(stdout);
}

std::wstring WithTrailingBackslash(std::wstring path) {
  if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
  return path;
}

}  // namespace

const ServiceIdentity& UpdaterServiceIdentity() {
  static const ServiceIdentity identity{kUpdaterServiceName, L"Voduzo Agent Updater Service",
                                        L"Keeps the Voduzo agent service current", kChannelUpdater};
  return identity;
}

std::uint32_t ParseUpdateInterval(std::wstring_view text) {
  const std::optional<std::uint64_t> minutes = ParseCrtUnsigned(LogBytes(std::wstring(text)), 32);
  // 0 would leave no minute to draw the offset from.
  if (!minutes || *minutes == 0) return kDefaultIntervalMinutes;
  return static_cast<std::uint32_t>(*minutes);
}

Pridd::Pridd(UpdaterHooks hooks) : CServiceBase(UpdaterServiceIdentity()), hooks_(std::move(hooks)) {}

void Pridd::OnStart(std::uint32_t, wchar_t**) {
  winsim::SetPriorityClass(winsim::kBelowNormalPriorityClass);
  CLogManager::GetInstance().LogInfo(kLogToFile,
                                     L"Voduzo Agent Updater Service has started \r\nBuild date: %S %S (%llu) \r\n",
                                     kBuildDate, kBuildTime, kBuildStamp);
  StartWorker();
}

void Pridd::StartWorker() {
  // The work item holds a bare pointer to this object; that is why UpdaterProgramMain waits for
  // work items.
  const winsim::WinError err = winsim::QueueLongWorkItem([this] {
    try {
      WorkerLoop();
    } catch (...) {
      // the worker-done event is already set; nothing may leave the work item
    }
  });
  if (err != winsim::kErrorSuccess) throw static_cast<SystemErrorCode>(err);
}

bool Pridd::WaitMinutes(std::uint64_t minutes) {
  // Zero minutes skips the loop and only reports whether a stop was asked for, which lets the
  // first check run at once.
  for (std::uint64_t minute = 0; minute < minutes; ++minute) {
    for (unsigned step = 0; step < kSleepsPerMinute; ++step) {
      if (stopping_.load() != 0) return false;
      winsim::Sleep(kSleepMs);
    }
  }
  return stopping_.load() == 0;
}

void Pridd::WorkerLoop() {
  // Declared first and so destroyed last: return, break and exception all set the event, after the
  // later locals are gone.
  SignalOnExit signalDone(workerDone_);
  CLogManager& log = CLogManager::GetInstance();
  const std::wstring updaterPath = WithTrailingBackslash(ReadRegistryString(kAgentRegistryKey, L"UPDATER_PATH"));
  if (!updaterPath.empty()) {
    // A failure leaves the current folder as it is.
    if (std::optional<std::filesystem::path> host = winsim::ResolveWindowsPath(WideToUtf8(updaterPath)))
      winsim::SetCurrentDirectory(Utf8ToWide(host->string()));
  }
  const std::wstring agentPathValue = ReadRegistryString(kAgentRegistryKey, L"AGENT_PATH");
  const std::wstring intervalText = ReadRegistryString(kAgentRegistryKey, L"UPDATE_INTERVAL");
  const std::uint32_t interval = intervalText.empty() ? kDefaultIntervalMinutes : ParseUpdateInterval(intervalText);
  // Without an agent path the worker ends, but nothing here stops the service. The event is set by
  // then, so a later OnStop does not have to wait.
  if (agentPathValue.empty()) {
    log.LogError(kLogToFile, L"AGENT_PATH was not found in registry \r\n");
    return;
  }
  const std::wstring agentPath = WithTrailingBackslash(agentPathValue);

  CrtRandom random;
  std::uint32_t offset = 0;
  // Each pass is one cycle: wait to the offset, check, wait out the rest, draw the next offset.
  // With 15 minutes the first check falls at 0 and the cycle ends at 15; 41 % 15 = 11 puts the
  // second at 26, and 4 more minutes end that cycle at 30.
  while (stopping_.load() == 0) {
    if (!WaitMinutes(offset)) break;
    RunCheck(updaterPath, agentPath);
    log.GetLogger().RotateIfNeeded();
    if (!WaitMinutes(static_cast<std::uint64_t>(interval) - offset)) break;
    // The remainder stays below interval, so the subtraction above cannot go negative. interval is
    // not 0 here, because ParseUpdateInterval replaces 0 by the default.
    offset = static_cast<std::uint32_t>(random.Next()) % interval;
  }
}

void Pridd::RunCheck(const std::wstring& updaterPath, const std::wstring& agentPath) {
  // Its result is not used. An exception that still leaves it ends this check, not the schedule.
  try {
    hooks_.checkForUpdate(updaterPath, agentPath);
  } catch (const std::exception& e) {
    CLogManager::GetInstance().LogError(kLogToFile, L"The update check raised an exception: %S \r\n",
                                        voduzo::EscapeOutsideText(std::string(e.what())));
  } catch (...) {
    CLogManager::GetInstance().LogError(kLogToFile, L"The update check raised an exception \r\n");
  }
}

void Pridd::OnStop() {
  CLogManager& log = CLogManager::GetInstance();
  log.LogInfo(kLogToFile, L"Voduzo Agent Updater service is stopping \r\n");
  // Set before the wait and left set when the wait fails, so a worker held up in a check ends
  // after it. The event is manual-reset, so a repeated OnStop still finds it set.
  stopping_ = 1;
  const std::uint32_t wait = workerDone_.Wait(kStopWaitMs);
  if (wait != winsim::kWaitObject0) throw static_cast<SystemErrorCode>(wait);
  log.LogInfo(kLogToFile, L"Voduzo Agent Updater has stopped \r\n");
}

namespace {

// OnStart of a console run; false (after a console line) when the worker could not be queued, so
// OnStop, which would wait for it, is not called.
bool StartInConsole(Pridd& service) {
  try {
    service.OnStart(0, nullptr);
    return true;
  } catch (SystemErrorCode code) {
    Print(L"Service failed to start w/err 0x%08lx\n", code);
    return false;
  }
}

void StopInConsole(Pridd& service) {
  try {
    service.OnStop();
  } catch (SystemErrorCode code) {
    Print(L"Service failed to stop w/err 0x%08lx\n", code);
    // The worker still uses the object: it may go only once the running check has ended.
    winsim::WaitForWorkItems(winsim::kInfinite);
  }
}

}  // namespace

int UpdaterProgramMain(int argc, wchar_t** argv) {
  const ServiceCommandLine line = ParseServiceCommandLine(argc, argv);
  CLogManager& log = CLogManager::GetInstance();
  // A failed install or remove is not reported as success: its printed line and exit code 1.
  int exitCode = 0;
  switch (line.command) {
    case ServiceCommand::kInstall: exitCode = InstallService(UpdaterServiceIdentity()) ? 0 : 1; break;
    case ServiceCommand::kRemove: exitCode = UninstallService(UpdaterServiceIdentity()) ? 0 : 1; break;
    case ServiceCommand::kUsage:
      Print(L"Parameters:\n");
      Print(L" -install         to install the service.\n");
      Print(L" -remove          to remove the service.\n");
      Print(L" -debug[=sleepMS] to start in a debugging session.\n");
      break;
    case ServiceCommand::kInteractive: {
      log.SetConsole(true);
      Pridd service;
      if (StartInConsole(service)) {
        Print(L"Press Enter to exit.\n");
        std::getchar();
        StopInConsole(service);
      }
      break;
    }
    case ServiceCommand::kDebug: {
      log.SetConsole(true);
      Pridd service;
      Print(L"Service running in debug session.\n");
      if (StartInConsole(service)) {
        // A time of 0 means no limit: the session then lasts until a check ends the process or it
        // is ended from outside.
        winsim::Sleep(line.debugMilliseconds == 0 ? winsim::kInfinite : line.debugMilliseconds);
        StopInConsole(service);
      }
      Print(L"Service debug session completed.\n");
      break;
    }
    case ServiceCommand::kService: {
      Pridd service;
      // ServiceMain goes into the table as a plain function without an object, so the object is
      // published before the dispatcher starts and withdrawn only after the wait for the worker.
      CServiceBase::instance = &service;
      const winsim::scm::ServiceTableEntry table[] = {{kUpdaterServiceName, CServiceBase::ServiceMain},
                                                      {nullptr, nullptr}};
      if (winsim::WinError err = winsim::scm::StartServiceCtrlDispatcher(table))
        log.LogError(kLogToFile, L"Service failed to run w/err 0x%08lx\n", err);
      // Waits inside the block, while service still exists for the worker to use.
      winsim::WaitForWorkItems(kWorkerExitWaitMs);
      CServiceBase::instance = nullptr;
      break;
    }
  }
  winsim::WaitForWorkItems(kWorkerExitWaitMs);
  return exitCode;
}
