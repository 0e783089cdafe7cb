// Runs a shell command line for a test and collects its standard output and exit status. Blocking;
// safe from any thread.
#pragma once

#include <string>

namespace testbed {

struct CommandResult {
  int exitCode = -1;  // -1 when the command did not exit normally
  std::string out;
};

CommandResult RunCommand(const std::string& commandLine);

}  // namespace testbed
