/*
 * Scans a service log for the text that announces a cycle's result and collects the number and
 * line of each.
 */
#include "testbed/e2e/cycle_log.h"

#include <cstdlib>

namespace testbed {

std::vector<std::pair<int, std::string>> CycleResults(const std::string& log) {
  static constexpr char kResult[] = "Main function returned with: ";
  std::vector<std::pair<int, std::string>> results;
  for (std::size_t at = log.find(kResult); at != std::string::npos; at = log.find(kResult, at + 1)) {
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos) break;
    const std::size_t start = log.rfind('\n', at) + 1;  // 0 for the first line (npos + 1)
    // sizeof counts the terminating NUL, hence the minus 1; the end + 1 keeps the line feed in the
    // copied line.
    results.emplace_back(std::atoi(log.c_str() + at + sizeof kResult - 1), log.substr(start, end + 1 - start));
  }
  return results;
}

}  // namespace testbed
