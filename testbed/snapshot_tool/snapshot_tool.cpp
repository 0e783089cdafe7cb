/*
 * Puts eight symbolic links to one program in a folder and turns the program's JSON call log back
 * into argument vectors.
 */
#include "testbed/snapshot_tool/snapshot_tool.h"

#include <picojson.h>

#include <fstream>
#include <stdexcept>

#include "winsim/json/json_parse.h"
#include "winsim/paths/machine_root.h"

namespace testbed {

void InstallSnapshotTool(const std::filesystem::path& agentFolder) {
  std::filesystem::create_directories(agentFolder);
  for (const char* variant : {"xp", "2003", "2008", "2008-r2"})
    for (const char* arch : {"x86", "x64"}) {
      const std::filesystem::path link = agentFolder / (std::string("drevik-") + variant + "-" + arch + ".exe");
      // Creating a link fails if the name is taken, so a repeated install clears it first. Removal
      // acts on the link, not its target.
      std::filesystem::remove(link);
      std::filesystem::create_symlink(DREVIK_STANDIN_PATH, link);
    }
}

std::vector<std::vector<std::string>> SnapshotToolCalls() {
  std::vector<std::vector<std::string>> calls;
  // With no log file the loop body is skipped and the result is empty. A malformed line throws
  // instead.
  std::ifstream log(winsim::MachineRoot() / "drevik" / "calls.log");
  for (std::string line; std::getline(log, line);) {
    picojson::value value;
    if (!winsim::json::Parse(line, value).empty() || !value.is<picojson::array>())
      throw std::runtime_error("bad call log line: " + line);
    std::vector<std::string> args;
    for (const picojson::value& arg : value.get<picojson::array>()) args.push_back(arg.to_str());
    calls.push_back(std::move(args));
  }
  return calls;
}

}  // namespace testbed
