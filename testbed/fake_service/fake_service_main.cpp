// A small service program for tests that start it through the manager (as the agent service too).
// Options, on its command line (the service record's binary path) or from StartService:
//   crash        exits right after reporting RUNNING, without STOPPED
//   no-handler   returns from the service main without registering a handler
//   slow-stop    takes 300 ms in STOP_PENDING
//   async-stop   answers a stop at once in STOP_PENDING and reports STOPPED 100 ms later
//   stop-ms=<n>  as async-stop, reporting STOPPED <n> ms later
//   hang-stop    answers a stop in STOP_PENDING and never stops
//   never-connect  writes its process id to MachineRoot()/never-connect.pid and sleeps for ten
//                minutes without ever calling the dispatcher (a program that is no service)
// The service name is the one the manager started it under (WINSIM_SCM_SERVICE).
// Every control it receives is appended to MachineRoot()/controls.txt as "<code> <thread>", where
// thread is "dispatcher" when the handler runs on the thread that called the dispatcher.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "winsim/cli/command_line.h"
#include "winsim/paths/machine_root.h"
#include "winsim/scm/scm.h"
#include "winsim/text/utf.h"

namespace scm = winsim::scm;

namespace {

scm::StatusHandle g_handle = 0;
std::thread::id g_dispatcherThread;
bool g_slowStop = false;
bool g_asyncStop = false;
bool g_hangStop = false;
int g_asyncStopMs = 100;

bool g_crash = false, g_noHandler = false;

// Takes one option word; other words are ignored.
void TakeOption(const std::wstring& a, bool& crash, bool& noHandler) {
  crash |= a == L"crash";
  noHandler |= a == L"no-handler";
  g_slowStop |= a == L"slow-stop";
  g_asyncStop |= a == L"async-stop";
  g_hangStop |= a == L"hang-stop";
  if (a.rfind(L"stop-ms=", 0) == 0) {
    g_asyncStop = true;
    const std::optional<std::uint64_t> ms = winsim::cli::ParseUnsigned(winsim::WideToUtf8(a.substr(8)), 0, 3600000);
    g_asyncStopMs = static_cast<int>(ms.value_or(0));
  }
}

void Report(std::uint32_t state, std::uint32_t checkpoint) {
  scm::ServiceStatus s;
  s.currentState = state;
  s.controlsAccepted = state == scm::kRunning ? scm::kAcceptStop : 0;
  s.checkPoint = checkpoint;
  scm::SetServiceStatus(g_handle, s);
}

void Handler(std::uint32_t control) {
  std::ofstream(winsim::MachineRoot() / "controls.txt", std::ios::app)
      << control << ' ' << (std::this_thread::get_id() == g_dispatcherThread ? "dispatcher" : "other") << '\n';
  if (control == scm::kControlStop) {
    Report(scm::kStopPending, 2);
    if (g_hangStop) return;
    if (g_asyncStop) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_asyncStopMs));
        Report(scm::kStopped, 0);
      }).detach();
      return;
    }
    if (g_slowStop) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Report(scm::kStopped, 0);
  }
}

void ServiceMain(std::uint32_t argc, wchar_t** argv) {
  bool crash = g_crash, noHandler = g_noHandler;
  for (std::uint32_t i = 1; i < argc; ++i) TakeOption(argv[i], crash, noHandler);
  if (noHandler) return;
  if (scm::RegisterServiceCtrlHandler(argv[0], Handler, &g_handle) != 0) return;
  Report(scm::kStartPending, 1);
  Report(scm::kRunning, 0);
  if (crash) ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "never-connect") == 0) {
    std::ofstream(winsim::MachineRoot() / "never-connect.pid") << ::getpid() << '\n';
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  g_dispatcherThread = std::this_thread::get_id();
  for (int i = 1; i < argc; ++i) TakeOption(std::wstring(argv[i], argv[i] + std::strlen(argv[i])), g_crash, g_noHandler);
  const char* name = std::getenv("WINSIM_SCM_SERVICE");
  const std::wstring serviceName = name ? std::wstring(name, name + std::strlen(name)) : L"TestService";
  const scm::ServiceTableEntry table[] = {{serviceName.c_str(), ServiceMain}, {nullptr, nullptr}};
  winsim::WinError err = scm::StartServiceCtrlDispatcher(table);
  std::printf("dispatcher returned %u\n", err);
  return err == 0 ? 0 : 1;
}
