/*
 * Puts an executable into an agent folder under the Quabbin name and later turns the call log
 * found there back into structs. The folder is the only link between the two: the running double
 * appends a JSON line per run, and the reader parses them in file order.
 */
#include "testbed/quabbin_double/quabbin_double.h"

#include <picojson.h>

#include <fstream>
#include <stdexcept>

#include "testbed/files/whole_file.h"
#include "winsim/json/json_parse.h"

namespace testbed {

void InstallAsQuabbin(const std::filesystem::path& program, const std::filesystem::path& agentFolder) {
  std::filesystem::create_directories(agentFolder);
  LinkOrCopy(program, agentFolder / "Quabbin.exe");
}

void InstallQuabbinDouble(const std::filesystem::path& agentFolder, const std::string& configJson) {
  InstallAsQuabbin(QUABBIN_DOUBLE_PATH, agentFolder);
  WriteAll(agentFolder / "quabbin-double.json", configJson);
  // A record left by an earlier install would otherwise count as runs of this one; remove accepts
  // a missing file.
  std::filesystem::remove(agentFolder / "quabbin-double.calls");
}

std::vector<QuabbinDoubleCall> QuabbinDoubleCalls(const std::filesystem::path& agentFolder) {
  std::vector<QuabbinDoubleCall> calls;
  // A double that never ran has no log: the stream fails to open, the loop is skipped and the
  // result is empty.
  std::ifstream log(agentFolder / "quabbin-double.calls");
  for (std::string line; std::getline(log, line);) {
    picojson::value value;
    if (!winsim::json::Parse(line, value).empty() || !value.is<picojson::object>())
      throw std::runtime_error("bad call record line: " + line);
    QuabbinDoubleCall call;
    call.exe = value.get("exe").to_str();
    for (const picojson::value& arg : value.get("argv").get<picojson::array>()) call.argv.push_back(arg.to_str());
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace testbed
