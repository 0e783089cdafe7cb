/*
 * Picks a mode from the command line and runs it to its end. Install, remove and usage finish at
 * once, while the interactive and service modes run a CServiceCore on the shared ManagementContext
 * until Enter is pressed or the dispatcher returns. Both tear down in the same order: first the
 * core, then the context, and last the configuration files.
 */
#include "management/service/management_program.h"

#include <cstdio>
#include <optional>

#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/service/command_line.h"
#include "common/service/service_program.h"
#include "common/text/text_convert.h"
#include "management/service/service_core.h"
#include "winsim/sync/sync.h"

namespace {

template <class... Args>
void Print(voduzo::WFormatString<Args...> format, const Args&... args) {
  std::fputs(WideToUtf8(voduzo::WinFormat(format, args...)).c_str(), stdout);
  // Flushed so that a prompt shows before getchar blocks, even when stdout is a pipe.
  std::fflush(stdout);
}

void RunInteractive(const WorkItemHandlers& handlers) {
  CLogManager::GetInstance().SetConsole(true);
  const winsim::NamedMutexOpen status = winsim::CreateNamedMutex(kManagementStatusMutexName);
  {
    // The block ends before DestroyInstance, so the core and this reference are gone by then. The
    // core is destroyed first, since it works on *context.
    const std::shared_ptr<ManagementContext> context = ManagementContext::GetInstance();
    CServiceCore service(*context, ServiceCoreOptions{handlers});
    bool started = true;
    try {
      service.OnStart(0, nullptr);
    } catch (const std::exception& e) {
      Print(L"Service failed to start: %S\n", e.what());
      started = false;
    }
    if (started) {
      Print(L"Press Enter to exit.\n");
      // End of input returns from here too and stops the service just as Enter does.
      std::getchar();
      service.OnStop();
    }
  }
  ManagementContext::DestroyInstance();
}

void RunService(const WorkItemHandlers& handlers) {
  const winsim::NamedMutexOpen status = winsim::CreateNamedMutex(kManagementStatusMutexName);
  {
    const std::shared_ptr<ManagementContext> context = ManagementContext::GetInstance();
    CServiceCore service(*context, ServiceCoreOptions{handlers});
    // Set before the dispatcher runs, because the table carries only a function pointer and no
    // object.
    CServiceBase::instance = &service;
    const winsim::scm::ServiceTableEntry table[] = {{kManagementServiceName, CServiceBase::ServiceMain},
                                                    {nullptr, nullptr}};
    // Blocks until the service has stopped, so the core outlives its use by ServiceMain.
    if (winsim::WinError err = winsim::scm::StartServiceCtrlDispatcher(table)) {
      Print(L"Service failed to run w/err 0x%08lx\n", err);
    }
    CServiceBase::instance = nullptr;
  }
  ManagementContext::DestroyInstance();
}

}  // namespace

int ManagementProgramMain(int argc, wchar_t** argv, const WorkItemHandlers& handlers) {
  // Wexmoor has no debug session: that option asks for the usage text as any other.
  ServiceCommand mode = ParseServiceCommandLine(argc, argv).command;
  if (mode == ServiceCommand::kDebug) mode = ServiceCommand::kUsage;
  // A failed install or remove is not reported as success: its printed line and exit code 1.
  int exitCode = 0;
  switch (mode) {
    case ServiceCommand::kInstall: exitCode = InstallWexmoorService() ? 0 : 1; break;
    case ServiceCommand::kRemove: exitCode = RemoveWexmoorService() ? 0 : 1; break;
    case ServiceCommand::kUsage: PrintServiceUsage(); break;
    default: break;
  }
  // Install, remove and usage pass through here as well, then skip both runs.
  EnterAgentFolder();
  CLogManager::GetInstance().SelectChannel(ManagementServiceIdentity().logChannel);
  if (mode == ServiceCommand::kInteractive) RunInteractive(handlers);
  else if (mode == ServiceCommand::kService) RunService(handlers);
  CConfigFile::ReleaseAll();
  return exitCode;
}
