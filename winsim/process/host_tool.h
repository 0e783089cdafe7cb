// Runs a tool of the host system (a Linux program with an argument vector, no shell) for the stand-ins
// that lean on one: collects its standard output up to a bound, discards its standard error, and
// kills it when it outlives its time limit. Blocking; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace winsim {

struct HostToolResult {
  int exitCode = -1;    // -1 when it could not start, was killed, or exceeded a bound
  std::string output;   // its standard output, at most the bound
};

// argv[0] is the program's absolute path. Output past `maxOutput` bytes, or a run longer than
// `limit`, ends the tool and gives exit code -1.
HostToolResult RunHostTool(const std::vector<std::string>& argv, std::size_t maxOutput = 1 << 20,
                           std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace winsim
