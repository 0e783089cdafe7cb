/*
 * Runs the Python decoder on a file through the shell and returns what it printed, error output
 * included.
 */
#include "agent/local_cache/tests/stats_decoder.h"

#include <array>
#include <cstdio>

namespace lc_test {

std::string DecodeStatsFile(const std::filesystem::path& file) {
  const std::string command =
      std::string("/usr/bin/python3 '") + DECODE_STATS + "' '" + STATS_GEN_PY + "' '" + file.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string output;
  std::array<char, 4096> chunk;
  while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  // A non-zero exit status marks the text as a failure.
  return pclose(pipe) == 0 ? output : "decoder failed: " + output;
}

}  // namespace lc_test
