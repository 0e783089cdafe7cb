// voduzo-register [--server <host>] [--port <n>]
// Registers this machine with its appliance the way the backup cycle does, from the settings of the
// rezeze.cfg beside the executable (--server and --port are stored there as SERVER and PORT first):
// resolves the server, connects over TLS, makes sure of the machine's GUID and registers the
// machine's system record unless the appliance already knows it. Prints the registration line (or
// that the machine is registered already) on standard output and exits 0; any failure gives one
// line on standard error and exit 1 (2 for a bad command line). The steps' details go to rezeze.log
// beside the executable; no identity secret is ever printed.
#include <signal.h>
#include <thrift/Thrift.h>

#include <cstdio>
#include <optional>
#include <string>

#include "agent/sysinfo/system_info.h"
#include "common/config/config_file.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "protocol/connection/registrator.h"

namespace {

constexpr char kName[] = "voduzo-register";

int Usage() {
  std::fprintf(stderr, "usage: %s [--server <host>] [--port <n>]\n", kName);
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kName, message.c_str());
  return 1;
}

// A decimal port number 1-65535, digits only.
bool IsPortText(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const int port = std::stoi(text);
  return port >= 1 && port <= 65535;
}

// The transport library's diagnostics go to the log, so standard error carries only this command's line.
void LogLibraryOutput(const char* text) {
  CLogManager::GetInstance().LogWarning(kLogToFile, L"%S\r\n", voduzo::EscapeOutsideText(text));
}

int Register(const std::optional<std::string>& server, const std::optional<std::string>& port) {
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.EnableFileLog();
  apache::thrift::GlobalOutput.setOutputFunction(LogLibraryOutput);
  const std::string logPath = WideToUtf8(GetModuleDirectory()) + "rezeze.log";
  const std::string details = " (details in " + logPath + ")";

  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");  // loaded as it is made
  if (server || port) {
    if (server) config.SetValue("SERVER", *server);
    if (port) config.SetValue("PORT", *port);
    if (!config.Sync()) return Fail("cannot write " + config.path() + details);
  }

  Registrator registrator(config);
  if (!registrator.ResolveServer()) {
    return Fail("no server known: set SERVER in " + config.path() + " or pass --server" + details);
  }
  if (!registrator.GetPort()) return Fail("no usable port: set PORT in " + config.path() + " or pass --port" + details);
  if (!registrator.Connect(nullptr)) {
    return Fail("cannot connect to the appliance at " + registrator.GetServerAddress().value_or("") + ":" +
                std::to_string(*registrator.GetPort()) + details);
  }
  const std::optional<std::string> fetched = registrator.GetGuid();
  if (!fetched) return Fail("the appliance gave no GUID for this machine" + details);
  const std::string guid = voduzo::EscapeOutsideText(*fetched);  // it may come from the appliance
  const std::optional<bool> registered = registrator.CheckRegistration();
  if (!registered) return Fail("the registration check failed" + details);
  if (*registered) {
    std::printf("Already registered with guid: %s\n", guid.c_str());
    return 0;
  }
  const std::optional<SystemInfo> info = CollectSystemInfo(*fetched, {});
  if (!info) return Fail("cannot collect this machine's system information" + details);
  const RegistrationMode mode = registrator.GetRegistrationMode();
  const std::optional<bool> done = registrator.RegisterProtectedSystem(info->protectedSystem);
  if (!done) return Fail("the registration call failed" + details);
  if (!*done) return Fail("the appliance did not register this machine (guid " + guid + ")" + details);
  if (mode == Appliance) std::printf("Local registration with guid: %s\n", guid.c_str());
  else std::printf("Cloud registration succeeded\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> server, port;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server" && i + 1 < argc) server = argv[++i];
    else if (arg == "--port" && i + 1 < argc) port = argv[++i];
    else return Usage();
  }
  if (server && !IsValidServerAddress(*server)) return Fail("not a host name or address: " + *server);
  if (port && !IsPortText(*port)) return Fail("not a port number: " + *port);
  signal(SIGPIPE, SIG_IGN);  // a peer that goes away fails the call instead of ending the process
  try {
    return Register(server, port);
  } catch (const std::exception& e) {
    // The appliance's answers are caught inside the registration; what arrives here is local.
    return Fail(std::string("unexpected error: ") + voduzo::EscapeOutsideText(e.what()));
  }
}
