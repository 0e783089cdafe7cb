// appliance-standin --state-dir <folder> [--script <file>] [--ports-file <file>]
// Serves the appliance services on loopback until SIGINT or SIGTERM. Once listening it prints, and
// writes to the ports file when given (replaced whole, so a reader never sees half of it):
//   manager-port <n>
//   agent-port <n>
//   endpoint-port <n>                      (when the script asks for the management service)
//   ca <path of the CA certificate>        (when it made its own certificates)
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "appliance.h"
#include "script_file.h"

namespace {

int Usage() {
  std::cerr << "usage: appliance-standin --state-dir <folder> [--script <file>] [--ports-file <file>]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path stateDir, scriptFile, portsFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--state-dir") stateDir = argv[++i];
    else if (arg == "--script") scriptFile = argv[++i];
    else if (arg == "--ports-file") portsFile = argv[++i];
    else return Usage();
  }
  if (stateDir.empty()) return Usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
  signal(SIGPIPE, SIG_IGN);

  try {
    testbed::ApplianceOptions defaults;
    defaults.stateDir = stateDir;
    testbed::ApplianceScript script = scriptFile.empty() ? testbed::ApplianceScript{defaults, {}, false}
                                                         : testbed::LoadApplianceScript(scriptFile, defaults);
    testbed::ApplianceStandIn appliance(script.options);
    for (const auto& action : script.actions) action(appliance);
    appliance.Start();
    if (script.down) appliance.SetDown(true);

    std::string ports = "manager-port " + std::to_string(appliance.ManagerPort()) + "\nagent-port " +
                        std::to_string(appliance.AgentPort()) + "\n";
    if (appliance.EndpointPort() != 0) ports += "endpoint-port " + std::to_string(appliance.EndpointPort()) + "\n";
    if (appliance.Pki()) ports += "ca " + appliance.Pki()->caCert.string() + "\n";
    std::cout << ports << std::flush;
    if (!portsFile.empty()) {
      auto partial = portsFile;
      partial += ".partial";
      std::ofstream(partial) << ports;
      std::filesystem::rename(partial, portsFile);
    }

    int received = 0;
    sigwait(&signals, &received);
    appliance.Stop();
  } catch (const std::exception& e) {
    std::cerr << "appliance-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
