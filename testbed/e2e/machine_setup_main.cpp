// agent-machine-setup <machine root> [--server <address> --port <n> --ca <file>] [--time-scale <n>]
//                     [--set KEY=value]... [--ignore <pattern>]...
// Makes a machine root that mkmachine built into one the agent service runs on (testbed::
// SetUpAgentMachine): the suite's scenarios and the demo run it before they start the service.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "testbed/e2e/machine_setup.h"
#include "winsim/cli/command_line.h"

namespace {

namespace cli = winsim::cli;
namespace fs = std::filesystem;

// The default of 60 quoted here is the initial value of AgentMachineSettings::timeScale; change
// both together.
const cli::Tool kTool(
    "agent-machine-setup",
    "usage: agent-machine-setup <machine root> [--server <address> --port <n> --ca <file>] [--time-scale <n>]\n"
    "                           [--set KEY=value]... [--ignore <pattern>]...\n"
    "Prepares a machine root built by mkmachine for the agent service: its clock scale (default 60) and kept\n"
    "shadow copies, the agent folder under drives/c/Program Files/Voduzo/Agent with this build's programs,\n"
    "rezeze.cfg (LEGACY_LOGGING=true, the appliance, each --set line), the ignore lists (each --ignore a\n"
    "pattern on file names), the registry values, a trace session for the agent's events, and\n"
    "Vuvovo -install. Exit code 0 when done, 1 on a failure, 2 for a bad command line.\n");

// Fills the settings from the arguments, checks them as a whole, then hands them to
// SetUpAgentMachine. Command line errors return before the file system is looked at. Exceptions
// from the setup are not caught here but pass to the caller.
int Body(const std::vector<std::string>& args) {
  if (args.empty()) return kTool.BadCommandLine("the machine root is missing");
  // Only the first character counts, so a relative folder whose name starts with a dash has to be
  // given as ./-name.
  if (args[0].rfind("-", 0) == 0) return kTool.BadCommandLine("unknown option " + args[0]);
  testbed::AgentMachineSettings s;
  s.machineRoot = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Every option takes one value, so this test comes before the name is looked at: an unknown
    // option in last place is reported as lacking a value. The ++i below consumes the value, so
    // with --port 443 at 1 and 2 the loop goes on at 3.
    if (i + 1 >= args.size()) return kTool.BadCommandLine(option + " needs a value");
    const std::string& value = args[++i];
    if (option == "--server") {
      // A repeated option replaces the earlier value, while --set and --ignore add to their lists.
      s.server = value;
    } else if (option == "--port") {
      // The lower limit of 1 keeps 0 free to mean that no port was given, which the check after
      // the loop relies on.
      const std::optional<std::uint64_t> port = cli::ParseUnsigned(value, 1, 65535);
      if (!port) return kTool.BadCommandLine("--port takes a number from 1 to 65535");
      s.port = static_cast<int>(*port);
    } else if (option == "--ca") {
      s.caCertificate = value;
    } else if (option == "--time-scale") {
      const std::optional<std::uint64_t> scale = cli::ParseUnsigned(value, 1, 1000);
      if (!scale) return kTool.BadCommandLine("--time-scale takes a number from 1 to 1000");
      s.timeScale = static_cast<int>(*scale);
    } else if (option == "--set") {
      // A line break would put a second line into rezeze.cfg. Further equals signs are allowed, as
      // in KEY=a=b.
      if (value.find('=') == std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return kTool.BadCommandLine("--set takes one KEY=value line");
      s.settings.push_back(value);
    } else if (option == "--ignore") {
      // The patterns are later joined with semicolons on a single line, so either character would
      // split one pattern in two.
      if (value.find_first_of(";\r\n") != std::string::npos)
        return kTool.BadCommandLine("--ignore takes one pattern without ';' or a line end");
      s.ignorePatterns.push_back(value);
    } else {
      return kTool.BadCommandLine("unknown option " + option);
    }
  }
  // Each half compares whether two of the three are present. A server and port without a
  // certificate pass the first half (true, true) but differ in the second (true, false) and are
  // refused; none at all passes.
  if (!s.server.empty() != (s.port != 0) || !s.server.empty() != !s.caCertificate.empty())
    return kTool.BadCommandLine("--server, --port and --ca go together");
  std::error_code error;
  // With the error_code argument, a path that cannot be examined gives false instead of an
  // exception, so it ends in the same message as a missing folder.
  if (!fs::is_directory(s.machineRoot, error)) return kTool.Fail("no machine root folder " + s.machineRoot.string());
  if (!s.caCertificate.empty() && !fs::is_regular_file(s.caCertificate, error))
    return kTool.Fail("no CA certificate file " + s.caCertificate.string());
  testbed::SetUpAgentMachine(s);
  std::cout << "agent set up in " << testbed::AgentFolder(s.machineRoot).string() << "\n";
  return cli::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Body); }
