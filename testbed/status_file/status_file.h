// The agent's status file written by the agent's own writer (ServiceStatus), for tests of the
// programs that read it. Functions only; one writer per file at a time.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace testbed {

using StatusValue = std::variant<bool, std::string>;

// Replaces `path` with a file of exactly these keys, as the agent writes it.
void WriteAgentStatusFile(const std::filesystem::path& path,
                          const std::vector<std::pair<std::string, StatusValue>>& keys);

}  // namespace testbed
