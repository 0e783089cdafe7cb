// scmctl: drives the service control manager stand-in of the machine under WINSIM_ROOT.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "winsim/scm/scm.h"
#include "winsim/text/utf.h"

namespace scm = winsim::scm;

namespace {

int Usage() {
  std::fputs(
      "usage: scmctl create <name> <binary path> [--display <text>] [--start auto|demand|disabled]\n"
      "                     [--account <name>] [--description <text>]\n"
      "       scmctl start <name> [<argument>...]\n"
      "       scmctl stop <name> [--wait <seconds>]\n"
      "       scmctl query <name>\n"
      "       scmctl delete <name>\n"
      "       scmctl control <name> <code>\n",
      stderr);
  return 87;
}

int Fail(const char* what, winsim::WinError err) {
  std::fprintf(stderr, "scmctl: %s failed w/err 0x%08x (%u)\n", what, err, err);
  return static_cast<int>(err);
}

std::wstring W(const std::string& s) { return winsim::Utf8ToWide(s); }

void PrintStatus(const std::string& name, const scm::ServiceStatus& s, int pid) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("        TYPE               : %x  %s\n", s.serviceType,
              s.serviceType == scm::kWin32OwnProcess ? "WIN32_OWN_PROCESS" : "");
  std::printf("        STATE              : %u  %s\n", s.currentState, scm::StateName(s.currentState).c_str());
  std::printf("        CONTROLS_ACCEPTED  : 0x%x\n", s.controlsAccepted);
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.win32ExitCode, s.win32ExitCode);
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.serviceSpecificExitCode, s.serviceSpecificExitCode);
  std::printf("        CHECKPOINT         : 0x%x\n", s.checkPoint);
  std::printf("        WAIT_HINT          : 0x%x\n", s.waitHint);
  std::printf("        PID                : %d\n", pid);
}

int Run(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  const std::string& cmd = args[0];
  const std::string& name = args[1];
  scm::Manager manager;
  if (auto err = scm::OpenSCManager(scm::kManagerAllAccess, &manager)) return Fail("OpenSCManager", err);

  if (cmd == "create") {
    if (args.size() < 3 || args.size() % 2 == 0) return Usage();
    scm::ServiceConfig config;
    config.name = W(name);
    config.binaryPath = W(args[2]);
    for (size_t i = 3; i + 1 < args.size(); i += 2) {
      const std::string& opt = args[i];
      const std::string& val = args[i + 1];
      if (opt == "--display") config.displayName = W(val);
      else if (opt == "--account") config.account = W(val);
      else if (opt == "--description") config.description = W(val);
      else if (opt == "--start" && val == "auto") config.startType = scm::kAutoStart;
      else if (opt == "--start" && val == "demand") config.startType = scm::kDemandStart;
      else if (opt == "--start" && val == "disabled") config.startType = scm::kDisabled;
      else return Usage();
    }
    scm::Service service;
    if (auto err = scm::CreateService(manager, config, scm::kServiceAllAccess, &service))
      return Fail("CreateService", err);
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
  }

  scm::Service service;
  if (auto err = scm::OpenService(manager, W(name), scm::kServiceAllAccess, &service))
    return Fail("OpenService", err);
  scm::ServiceStatus status;

  if (cmd == "start") {
    std::vector<std::wstring> extra;
    for (size_t i = 2; i < args.size(); ++i) extra.push_back(W(args[i]));
    if (auto err = scm::StartService(service, extra)) return Fail("StartService", err);
    scm::QueryServiceStatus(service, &status);
    PrintStatus(name, status, scm::ServiceProcessId(service));
    return 0;
  }
  if (cmd == "stop") {
    long waitSeconds = 30;
    if (args.size() == 4 && args[2] == "--wait") waitSeconds = std::strtol(args[3].c_str(), nullptr, 10);
    else if (args.size() != 2) return Usage();
    if (auto err = scm::ControlService(service, scm::kControlStop, &status)) return Fail("ControlService", err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (scm::QueryServiceStatus(service, &status) == 0 && status.currentState != scm::kStopped &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PrintStatus(name, status, scm::ServiceProcessId(service));
    return status.currentState == scm::kStopped ? 0 : static_cast<int>(winsim::kErrorServiceRequestTimeout);
  }
  if (cmd == "query" && args.size() == 2) {
    if (auto err = scm::QueryServiceStatus(service, &status)) return Fail("QueryServiceStatus", err);
    PrintStatus(name, status, scm::ServiceProcessId(service));
    return 0;
  }
  if (cmd == "delete" && args.size() == 2) {
    if (auto err = scm::DeleteService(service)) return Fail("DeleteService", err);
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  if (cmd == "control" && args.size() == 3) {
    char* end = nullptr;
    unsigned long code = std::strtoul(args[2].c_str(), &end, 10);
    if (*end != '\0' || args[2].empty()) return Usage();
    if (auto err = scm::ControlService(service, static_cast<std::uint32_t>(code), &status))
      return Fail("ControlService", err);
    PrintStatus(name, status, scm::ServiceProcessId(service));
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scmctl: %s\n", e.what());
    return 13;
  }
}
