// Runs a shell command line for a test and collects its standard output, exit status and peak memory.
// Blocking; safe from any thread.
#pragma once

#include <string>

namespace testbed {

struct CommandResult {
  int exitCode = -1;  // -1 when the command did not exit normally
  std::string out;
  // The largest resident set, in KiB, of the shell and every process of the command that was waited
  // for (the command's own children included); -1 when the shell could not be started.
  long peakRssKb = -1;
};

CommandResult RunCommand(const std::string& commandLine);

}  // namespace testbed
