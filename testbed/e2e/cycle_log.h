// The agent service's cycle results as its log (rezeze.log) prints them: "Main function returned
// with: N" once per cycle. Read by the end-to-end scenarios and the backup cycle benchmark to wait
// for a cycle's end. A function only; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testbed {

// The results of the worker's cycles in `log`, oldest first, each with its whole line (a line still
// being written is left out).
std::vector<std::pair<int, std::string>> CycleResults(const std::string& log);

}  // namespace testbed
