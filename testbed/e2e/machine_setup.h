// Makes a built machine root (a ready machine laid by mkmachine) into one the agent service runs on:
// the machine's clock scale and kept shadow copies in its profile, the registry seeded from the
// profile, the agent folder with the programs of this build tree and its configuration, the agent's
// registry values, a trace session for its events, and the service installed with the stand-in
// service manager. Used by the agent-machine-setup command; functions only, one machine at a time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testbed {

struct AgentMachineSettings {
  std::filesystem::path machineRoot;
  // The appliance: SERVER and PORT of rezeze.cfg and its CA as certs/self-signed/appliance.pem; an
  // empty server writes none of them (the agent then ends its cycles with code 1).
  std::string server;
  int port = 0;
  std::filesystem::path caCertificate;
  int timeScale = 60;                         // "time_scale" of the profile; 1 leaves the clock real
  std::vector<std::string> settings;          // further "KEY=value" lines of rezeze.cfg
  std::vector<std::string> ignorePatterns;    // custom_ignore.cfg's patterns, matched on file names
};

// "<machine root>/drives/c/Program Files/Voduzo/Agent".
std::filesystem::path AgentFolder(const std::filesystem::path& machineRoot);

// Every step above, in that order; the process's WINSIM_ROOT names the machine root afterwards.
// Throws std::runtime_error naming the step that failed (a root without a built machine, a
// program that cannot be placed, a failed install).
void SetUpAgentMachine(const AgentMachineSettings& settings);

}  // namespace testbed
