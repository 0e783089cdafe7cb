// scmctl: drives the service control manager stand-in of the machine under WINSIM_ROOT.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "winsim/cli/command_line.h"
#include "winsim/scm/scm.h"
#include "winsim/text/utf.h"

namespace scm = winsim::scm;
namespace cli = winsim::cli;

namespace {

// The manager's start time-out (its default), as the waiting note names it.
constexpr int kStartWaitSeconds = 30;
// Upper bound for --wait. CheckArguments and Stop both parse with it, so a value that passed the
// check parses again in Stop.
constexpr std::uint64_t kLongestStopWaitSeconds = 86400;

// The functions below hand back what this tool's failure calls return, and Run passes that on as
// the exit code. The 30 s named twice in the usage text repeats kStartWaitSeconds and the default
// in Stop; change them together.
const cli::Tool kTool(
    "scmctl",
    "usage: scmctl create <name> <binary path> [--display <text>] [--start auto|demand|disabled]\n"
    "                     [--account <name>] [--description <text>]\n"
    "       scmctl start <name> [<argument>...]\n"
    "       scmctl stop <name> [--wait <seconds>]\n"
    "       scmctl query <name>\n"
    "       scmctl delete <name>\n"
    "       scmctl control <name> <code 1-255>\n"
    "start waits up to 30 s for the program to connect to the service manager; a program that does\n"
    "not is ended and the service left STOPPED. stop waits 30 s unless --wait says otherwise.\n"
    "Exit code 0 on success, 1 when the manager refuses or fails (its error code and text are\n"
    "printed), 2 for a bad command line.\n");

std::wstring W(const std::string& s) { return winsim::Utf8ToWide(s); }

// Output is column-aligned, and the tests search it for text such as "STATE              : 1
// STOPPED", so changed padding breaks them. The type prints in hex without a prefix: 0x10 comes
// out as "10  WIN32_OWN_PROCESS".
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

// The arguments a command takes, checked before the machine is touched.
int CheckArguments(const std::vector<std::string>& args) {
  // Needs at least one argument; Run turns an empty list away first.
  const std::string& cmd = args[0];
  const size_t n = args.size();
  if (cmd == "create") {
    if (n < 3) return kTool.BadCommandLine("create needs a name and a binary path");
    // The command, name and path make three arguments and an option adds two, so a good count is
    // odd. "create svc /bin/x --display" has n = 4, and args[3], the option without its value, is
    // named in the message.
    if (n % 2 == 0) return kTool.BadCommandLine("option " + args[n - 1] + " needs a value");
    for (size_t i = 3; i + 1 < n; i += 2) {
      const std::string& opt = args[i];
      const std::string& val = args[i + 1];
      // The start type is checked here because Create takes any value other than auto and demand
      // to mean disabled.
      if (opt == "--start" && val != "auto" && val != "demand" && val != "disabled")
        return kTool.BadCommandLine("not a start type: " + val);
      if (opt != "--display" && opt != "--account" && opt != "--description" && opt != "--start")
        return kTool.BadCommandLine("unknown option: " + opt);
    }
    return cli::kExitSuccess;
  }
  if (cmd == "start") return n >= 2 ? cli::kExitSuccess : kTool.BadCommandLine("start needs a service name");
  if (cmd == "stop") {
    if (n == 2) return cli::kExitSuccess;
    if (n != 4 || args[2] != "--wait") return kTool.BadCommandLine("stop takes a name and [--wait <seconds>]");
    // Only validates; the number is parsed again in Stop, which dereferences the result without a
    // test and so depends on this check having the same limits.
    if (!cli::ParseUnsigned(args[3], 0, kLongestStopWaitSeconds))
      return kTool.BadCommandLine("not a number of seconds from 0 to " + std::to_string(kLongestStopWaitSeconds) +
                                  ": " + args[3]);
    return cli::kExitSuccess;
  }
  if (cmd == "query" || cmd == "delete")
    return n == 2 ? cli::kExitSuccess : kTool.BadCommandLine(cmd + " takes one service name");
  if (cmd == "control") {
    if (n != 3) return kTool.BadCommandLine("control takes a service name and a code");
    if (!cli::ParseUnsigned(args[2], 1, 255)) return kTool.BadCommandLine("not a control code from 1 to 255: " + args[2]);
    return cli::kExitSuccess;
  }
  return kTool.BadCommandLine("unknown command: " + cmd);
}

// Relies on CheckArguments for known options and complete pairs. Without --start the config keeps
// its default, kDemandStart; an option given twice takes the last value.
int Create(const std::vector<std::string>& args, const scm::Manager& manager) {
  scm::ServiceConfig config;
  config.name = W(args[1]);
  config.binaryPath = W(args[2]);
  for (size_t i = 3; i + 1 < args.size(); i += 2) {
    const std::string& opt = args[i];
    const std::string& val = args[i + 1];
    // Once the three text options are ruled out the option can only be --start, so the remaining
    // branches look at the value alone.
    if (opt == "--display") config.displayName = W(val);
    else if (opt == "--account") config.account = W(val);
    else if (opt == "--description") config.description = W(val);
    else if (val == "auto") config.startType = scm::kAutoStart;
    else if (val == "demand") config.startType = scm::kDemandStart;
    else config.startType = scm::kDisabled;
  }
  scm::Service service;
  if (auto err = scm::CreateService(manager, config, scm::kServiceAllAccess, &service))
    return kTool.FailWin32("CreateService", err);
  std::printf("[SC] CreateService SUCCESS\n");
  return cli::kExitSuccess;
}

// Arguments after the service name go to the service unchanged, including ones that look like
// options: "start svc --x" passes "--x" on.
int Start(const std::vector<std::string>& args, const scm::Service& service) {
  const std::string& name = args[1];
  std::vector<std::wstring> extra;
  for (size_t i = 2; i < args.size(); ++i) extra.push_back(W(args[i]));
  // Said before the call because StartService blocks until the dispatcher listens or the time-out
  // passes.
  kTool.Say("starting " + name + "; waiting up to " + std::to_string(kStartWaitSeconds) +
            " s for it to connect to the service manager");
  if (auto err = scm::StartService(service, extra)) {
    std::string line = "StartService failed w/err " + cli::Win32ErrorText(err);
    if (err == winsim::kErrorServiceRequestTimeout) line += " Its process was ended; the service is STOPPED.";
    return kTool.Fail(line);
  }
  // StartService returns when the dispatcher listens, which can be before the service reports
  // RUNNING, so the status printed here may still be START_PENDING.
  scm::ServiceStatus status;
  scm::QueryServiceStatus(service, &status);
  PrintStatus(name, status, scm::ServiceProcessId(service));
  return cli::kExitSuccess;
}

// Sends the stop control, then polls, since a handler may return while the service is still
// STOP_PENDING. The wait given here covers the polling; the time ControlService takes for the
// handler comes on top.
int Stop(const std::vector<std::string>& args, const scm::Service& service) {
  const std::string& name = args[1];
  // Four arguments mean that --wait was given, as CheckArguments accepts no other form of that
  // length.
  const std::uint64_t waitSeconds = args.size() == 4 ? *cli::ParseUnsigned(args[3], 0, kLongestStopWaitSeconds) : 30;
  scm::ServiceStatus status;
  if (auto err = scm::ControlService(service, scm::kControlStop, &status)) return kTool.FailWin32("ControlService", err);
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  // The status is queried before the deadline is looked at, so --wait 0 still makes one query and
  // succeeds if the service has stopped by then.
  while (scm::QueryServiceStatus(service, &status) == 0 && status.currentState != scm::kStopped &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  PrintStatus(name, status, scm::ServiceProcessId(service));
  if (status.currentState == scm::kStopped) return cli::kExitSuccess;
  return kTool.Fail(name + " did not stop within " + std::to_string(waitSeconds) + " s: " +
                    cli::Win32ErrorText(winsim::kErrorServiceRequestTimeout));
}

// Checks the whole command line before preparing the machine root, so a mistyped command leaves
// the machine alone. After that it opens the manager, then the service, and hands over to the
// command.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) return kTool.BadCommandLine("no command given");
  // CheckArguments gives the success code, 0, for a good line, so any other value is the exit code
  // to leave with.
  if (int bad = CheckArguments(args)) return bad;
  if (!kTool.PrepareMachineRoot()) return cli::kExitFailure;
  const std::string& cmd = args[0];
  // Safe to index: each command that CheckArguments lets through has at least a name after it.
  const std::string& name = args[1];
  scm::Manager manager;
  if (auto err = scm::OpenSCManager(scm::kManagerAllAccess, &manager)) return kTool.FailWin32("OpenSCManager", err);
  // Handled before OpenService because the service to be created has no record to open yet.
  if (cmd == "create") return Create(args, manager);

  scm::Service service;
  if (auto err = scm::OpenService(manager, W(name), scm::kServiceAllAccess, &service))
    return kTool.FailWin32("OpenService " + name, err);
  if (cmd == "start") return Start(args, service);
  if (cmd == "stop") return Stop(args, service);
  scm::ServiceStatus status;
  if (cmd == "query") {
    if (auto err = scm::QueryServiceStatus(service, &status)) return kTool.FailWin32("QueryServiceStatus", err);
    PrintStatus(name, status, scm::ServiceProcessId(service));
    return cli::kExitSuccess;
  }
  if (cmd == "delete") {
    if (auto err = scm::DeleteService(service)) return kTool.FailWin32("DeleteService", err);
    std::printf("[SC] DeleteService SUCCESS\n");
    return cli::kExitSuccess;
  }
  // The other commands have returned by now, so this is "control", with a code already checked to
  // lie in 1 to 255.
  const auto code = static_cast<std::uint32_t>(*cli::ParseUnsigned(args[2], 1, 255));
  if (auto err = scm::ControlService(service, code, &status)) return kTool.FailWin32("ControlService", err);
  PrintStatus(name, status, scm::ServiceProcessId(service));
  return cli::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
