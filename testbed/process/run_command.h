// Runs a command for a test and collects its output, exit status and peak memory: a shell command
// line, or a program with an argument vector and no shell (no quoting to get wrong).
// Blocking; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace testbed {

struct CommandResult {
  int exitCode = -1;  // -1 when the command did not exit normally or could not start
  std::string out;
  std::string err;    // RunProgram only; RunCommand leaves standard error to the test's own
  // The largest resident set, in KiB, of the shell (RunProgram: the program) and every process of the
  // command that was waited for (the command's own children included); -1 when it could not be started.
  long peakRssKb = -1;
};

CommandResult RunCommand(const std::string& commandLine);

// Runs argv[0] (searched in PATH) with `argv`; `input` is its whole standard input. Standard output
// and standard error are collected apart.
CommandResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace testbed
