/*
 * Builds a status file from key and value pairs, passing each value to the agent's writer as a
 * bool or a string.
 */
#include "testbed/status_file/status_file.h"

#include <system_error>

#include "agent/status/service_status.h"

namespace testbed {

void WriteAgentStatusFile(const std::filesystem::path& path,
                          const std::vector<std::pair<std::string, StatusValue>>& keys) {
  std::error_code ignored;
  // A missing file is no error here.
  std::filesystem::remove(path, ignored);
  ServiceStatus status(path);
  for (const auto& [key, value] : keys) {
    if (const bool* flag = std::get_if<bool>(&value)) status.SetBool(key, *flag);
    else status.SetString(key, std::get<std::string>(value));
  }
}

}  // namespace testbed
