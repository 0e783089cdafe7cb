#include "agent/service/vuvovo.h"

#include <cstdio>

#include "agent/service/build_stamp.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/registry/registry_access.h"
#include "common/service/command_line.h"
#include "common/service/service_program.h"
#include "common/service/signal_on_exit.h"
#include "common/text/text_convert.h"
#include "winsim/process/process.h"

namespace {

template <class... Args>
void Print(voduzo::WFormatString<Args...> format, const Args&... args) {
  std::fputs(WideToUtf8(voduzo::WinFormat(format, args...)).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

const ServiceIdentity& AgentServiceIdentity() {
  static const ServiceIdentity identity{kAgentServiceName, L"Voduzo Agent Service", L"Performs Voduzo disk backups",
                                        kChannelAgent};
  return identity;
}

Vuvovo::Vuvovo(WorkerHooks hooks) : CServiceBase(AgentServiceIdentity()), hooks_(std::move(hooks)) {}

Vuvovo::~Vuvovo() {
  stopRequestEvent_.Set();
  stopRequestEvent_.Reset();
}

void Vuvovo::OnStart(std::uint32_t, wchar_t**) {
  CLogManager& log = CLogManager::GetInstance();
  winsim::SetPriorityClass(winsim::kBelowNormalPriorityClass);
  log.LogInfo(kLogToFile, L"Voduzo Agent Service has started \r\nBuild date: %S %S (%llu) \r\n", kBuildDate,
              kBuildTime, kBuildStamp);
  // Failures of these writes are ignored; the service runs on.
  WriteRegistryString(kAgentRegistryKey, L"AGENT_VERSION", std::to_wstring(kBuildStamp), true);
  WriteRegistryString(kAgentRegistryKey, L"AGENT_VERSION_STRING", GetModuleVersionInfo().fileVersionText, true);
  WriteRegistryString(kRunRegistryKey, L"Dezudov", L"\"" + GetModuleDirectory() + L"Dezudov.exe\"", false);
  QueueWorkerLoop();
}

void Vuvovo::QueueWorkerLoop() {
  winsim::WinError err = winsim::QueueLongWorkItem([this] {
    try {
      WorkerLoop();
    } catch (...) {
      // stoppedEvent is already signalled; nothing may leave the work item
    }
  });
  if (err != winsim::kErrorSuccess) throw static_cast<SystemErrorCode>(err);
}

std::int32_t Vuvovo::RunCycle(bool korr, LocalCache::LocalCacheVerifier& verifier) {
  // The cycle functions report their failures through the result; an exception that still leaves
  // one counts as failure 1 so the worker goes on (and a stop is never left waiting).
  try {
    if (korr) return hooks_.korrMain(stopRequestEvent_) ? 0 : 1;
    return hooks_.agentMain(verifier, stopRequestEvent_);
  } catch (const std::exception& e) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Main function raised an exception: %S \r\n", e.what());
  } catch (...) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Main function raised an exception \r\n");
  }
  return 1;
}

void Vuvovo::WorkerLoop() {
  CLogManager& log = CLogManager::GetInstance();
  const std::wstring agentPath = ReadRegistryString(kAgentRegistryKey, L"AGENT_PATH");
  if (!agentPath.empty()) winsim::SetCurrentDirectory(agentPath);
  log.LogInfo(kLogToFile, L"Voduzo Agent Service has started (%s)\r\n", GetModuleVersionInfo().fileVersionText);
  const bool korr = ReadRegistryString(kAgentRegistryKey, L"USE_KORR") == L"true";

  LocalCache::LocalCacheVerifier verifier;
  // Declared after the verifier: the event is signalled first, then the verifier goes.
  SignalOnExit signalStopped(stoppedEvent_);
  while (stopping_.load() == 0) {
    log.MarkLogPosition();
    const std::int32_t result = RunCycle(korr, verifier);
    if (result == kCycleNoWork && stopping_.load() == 0) {
      log.TruncateLogToMark();
      log.GetLogger().ClearPendingText();
    }
    log.LogRaw(kLogToFile, L"Main function returned with: %ld \r\n", result);
    log.GetLogger().ClearPendingText();
    log.GetLogger().RotateIfNeeded();
    // The pause runs on the process clock; a stop request ends the current step at once.
    const auto stepMs = static_cast<std::uint32_t>(hooks_.pauseStep.count());
    for (unsigned step = 0; step < hooks_.pauseSteps && stopping_.load() == 0; ++step)
      stopRequestEvent_.Wait(stepMs);
  }
}

void Vuvovo::OnStop() {
  CLogManager& log = CLogManager::GetInstance();
  log.LogInfo(kLogToFile, L"Voduzo Agent Service is stopping \r\n");
  stopping_ = 1;
  stopRequestEvent_.Set();
  if (stoppedEvent_.Wait(winsim::kInfinite) != winsim::kWaitObject0)
    throw static_cast<SystemErrorCode>(winsim::kErrorInvalidHandle);
  log.LogInfo(kLogToFile, L"Voduzo Agent Service has stopped \r\n");
}

namespace {

// The bounded wait for the worker's work item at the end of the program, so its last steps
// (the verifier's teardown) finish before the process exits.
constexpr std::uint32_t kWorkerExitWaitMs = 30000;

}  // namespace

int ServiceProgramMain(int argc, wchar_t** argv) {
  // The agent has no debug session: that option asks for the usage text as any other.
  ServiceCommand mode = ParseServiceCommandLine(argc, argv).command;
  if (mode == ServiceCommand::kDebug) mode = ServiceCommand::kUsage;
  // A failed install or remove is not reported as success: its printed line and exit code 1.
  int exitCode = 0;
  switch (mode) {
    case ServiceCommand::kInstall: exitCode = InstallService(AgentServiceIdentity()) ? 0 : 1; break;
    case ServiceCommand::kRemove:
      DeleteRegistryValue(kAgentRegistryKey, L"AGENT_VERSION");
      exitCode = UninstallService(AgentServiceIdentity()) ? 0 : 1;
      break;
    case ServiceCommand::kUsage: PrintServiceUsage(); break;
    default: break;
  }

  EnterAgentFolder();
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(AgentServiceIdentity().logChannel);

  if (mode == ServiceCommand::kInteractive) {
    log.SetConsole(true);
    Vuvovo service;
    bool started = true;
    try {
      service.OnStart(0, nullptr);
    } catch (SystemErrorCode code) {
      // Without a worker OnStop would wait for ever.
      Print(L"Service failed to start w/err 0x%08lx\n", code);
      started = false;
    }
    if (started) {
      Print(L"Press Enter to exit.\n");
      std::getchar();
      service.OnStop();
    }
  } else if (mode == ServiceCommand::kService) {
    Vuvovo service;
    CServiceBase::instance = &service;
    const winsim::scm::ServiceTableEntry table[] = {{kAgentServiceName, CServiceBase::ServiceMain},
                                                    {nullptr, nullptr}};
    if (winsim::WinError err = winsim::scm::StartServiceCtrlDispatcher(table))
      Print(L"Service failed to run w/err 0x%08lx\n", err);
    winsim::WaitForWorkItems(kWorkerExitWaitMs);
    CServiceBase::instance = nullptr;
  }
  winsim::WaitForWorkItems(kWorkerExitWaitMs);
  CConfigFile::ReleaseAll();
  return exitCode;
}
