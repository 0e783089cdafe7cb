// voduzo-register [--server <host>] [--port <n>]
// Registers this machine with its appliance the way the backup cycle does, from the settings of the
// rezeze.cfg beside the executable (--server and --port are stored there as SERVER and PORT first):
// resolves the server, connects over TLS, makes sure of the machine's GUID and registers the
// machine's system record unless the appliance already knows it. Prints the registration line (or
// that the machine is registered already) on standard output and exits 0; any failure gives one
// line on standard error and exit 1 (2 for a bad command line), which names the cause the log
// recorded for it. The steps' details go to rezeze.log beside the executable; no identity secret is
// ever printed.
#include <signal.h>
#include <thrift/Thrift.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/sysinfo/system_info.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "protocol/connection/connection_settings.h"
#include "protocol/connection/registrator.h"
#include "winsim/cli/command_line.h"

namespace {

namespace cli = winsim::cli;

const cli::Tool kTool("voduzo-register",
                      "usage: voduzo-register [--server <host>] [--port <n>]\n"
                      "Registers this machine with its appliance from the rezeze.cfg beside the command; --server\n"
                      "and --port (9090 to 10000) are stored there as SERVER and PORT first. Prints the\n"
                      "registration line; exit code 0 when registered, 1 on a failure (with its cause; the details\n"
                      "are in rezeze.log), 2 for a bad command line.\n");

int Fail(const std::string& message) { return kTool.Fail(message); }

// Text from the log or a peer, fit for one terminal line: control characters as \xNN.
std::string ForTerminal(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The cause of a failed step as the log recorded it after `offset`: a connection that could not be
// opened (refused, a name that does not resolve) comes first, as nothing else of the step was tried;
// else the first error line, else the last warning; empty when there is none of them. Lines read
// "<date> <time> [T:<id>] <LEVEL>: <text>".
std::string LoggedCause(const std::string& logPath, std::uintmax_t offset) {
  std::ifstream in(logPath, std::ios::binary);
  if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return {};
  std::string firstError, lastWarning, notOpened;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t thread = line.find("] ");
    if (thread == std::string::npos) continue;
    const size_t level = line.find_first_not_of(' ', thread + 2);
    const size_t colon = line.find(": ", thread);
    if (level == std::string::npos || colon == std::string::npos || colon < level) continue;
    const std::string name = line.substr(level, colon - level);
    const std::string text = line.substr(colon + 2);
    if ((name == "ERROR" || name == "CRITICAL") && firstError.empty()) firstError = text;
    if (name == "WARN") lastWarning = text;
    if (name == "WARN" && (text.find("TException: socket open() error") != std::string::npos ||
                           text.find("TException: Could not resolve host") != std::string::npos))
      notOpened = text;
  }
  std::string cause = !notOpened.empty() ? notOpened : !firstError.empty() ? firstError : lastWarning;
  while (!cause.empty() && cause.back() == ' ') cause.pop_back();
  return ForTerminal(cause);
}

std::uintmax_t LogSize(const std::string& logPath) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(logPath, error);
  return error ? 0 : size;
}

int Register(const std::optional<std::string>& server, const std::optional<std::string>& port) {
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.EnableFileLog();
  LogTransportDiagnostics();
  const std::string logPath = WideToUtf8(GetModuleDirectory()) + "rezeze.log";
  const std::string details = " (details in " + logPath + ")";
  // Each step's failure line names what the log recorded since the step began.
  std::uintmax_t stepStart = LogSize(logPath);
  auto because = [&] {
    const std::string cause = LoggedCause(logPath, stepStart);
    return (cause.empty() ? std::string() : ": " + cause) + details;
  };
  auto step = [&] { stepStart = LogSize(logPath); };

  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");  // loaded as it is made
  if (server || port) {
    if (server) config.SetValue(setting::kServer, *server);
    if (port) config.SetValue(setting::kPort, *port);
    if (!config.Sync()) return Fail("cannot write " + config.path() + details);
  }

  Registrator registrator(config);
  step();
  if (!registrator.ResolveServer()) {
    return Fail("no server known: set SERVER in " + config.path() + " or pass --server" + because());
  }
  if (!registrator.GetPort()) return Fail("no usable port: set PORT in " + config.path() + " or pass --port" + because());
  step();
  if (!registrator.Connect(nullptr)) {
    return Fail("cannot connect to the appliance at " + ForTerminal(registrator.GetServerAddress().value_or("")) +
                ":" + std::to_string(*registrator.GetPort()) + because());
  }
  step();
  const std::optional<std::string> fetched = registrator.GetGuid();
  if (!fetched) return Fail("the appliance gave no GUID for this machine" + because());
  const std::string guid = ForTerminal(*fetched);  // it may come from the appliance
  step();
  const std::optional<bool> registered = registrator.CheckRegistration();
  if (!registered) return Fail("the registration check failed" + because());
  if (*registered) {
    std::printf("Already registered with guid: %s\n", guid.c_str());
    return 0;
  }
  step();
  const std::optional<SystemInfo> info = CollectSystemInfo(*fetched, {});
  if (!info) return Fail("cannot collect this machine's system information" + because());
  const RegistrationMode mode = registrator.GetRegistrationMode();
  step();
  const std::optional<bool> done = registrator.RegisterProtectedSystem(info->protectedSystem);
  if (!done) return Fail("the registration call failed" + because());
  if (!*done) return Fail("the appliance did not register this machine (guid " + guid + ")" + because());
  if (mode == Appliance) std::printf("Local registration with guid: %s\n", guid.c_str());
  else std::printf("Cloud registration succeeded\n");
  return 0;
}


int Run(const std::vector<std::string>& args) {
  std::optional<std::string> server, port;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg != "--server" && arg != "--port") return kTool.BadCommandLine("unknown argument: " + ForTerminal(arg));
    if (i + 1 >= args.size()) return kTool.BadCommandLine(arg + " needs a value");
    (arg == "--server" ? server : port) = args[++i];
  }
  if (server && !IsValidServerAddress(*server))
    return kTool.BadCommandLine("not a host name or address: " + ForTerminal(*server));
  // Only a port the connection accepts is stored.
  if (port && !cli::ParseUnsigned(*port, kLowestAppliancePort, kHighestAppliancePort))
    return kTool.BadCommandLine("not a port from " + std::to_string(kLowestAppliancePort) + " to " +
                                std::to_string(kHighestAppliancePort) + ": " + ForTerminal(*port));
  if (!kTool.PrepareMachineRoot()) return cli::kExitFailure;
  signal(SIGPIPE, SIG_IGN);  // a peer that goes away fails the call instead of ending the process
  try {
    return Register(server, port);
  } catch (const std::exception& e) {
    // The appliance's answers are caught inside the registration; what arrives here is local.
    return Fail(std::string("unexpected error: ") + ForTerminal(e.what()));
  }
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
