/*
 * Puts a script in the place of the analysis tool in a working folder and later reads back what
 * the script left there. The folder is the only link between the two sides: the executable and its
 * options go in before the start, and the run record and the child's pid are read after it.
 */
#include "testbed/analysis_tool/fake_analysis_tool.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "winsim/json/json_parse.h"

namespace testbed {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty text and no error; FakeAnalysisToolChild turns that
// into 0.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void InstallFakeAnalysisTool(const fs::path& folder, const std::string& optionsJson) {
  const fs::path tool = folder / "razira-analysis-tool.exe";
  fs::copy_file(FAKE_ANALYSIS_TOOL_SCRIPT, tool, fs::copy_options::overwrite_existing);
  // Makes the copy executable whatever mode the script has at its source.
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::ofstream(folder / "fake-analysis-tool.json", std::ios::binary) << optionsJson;
}

// A missing record means no start, but one that does not parse or lacks a member throws.
std::optional<FakeAnalysisToolRun> ReadFakeAnalysisToolRun(const fs::path& folder) {
  const fs::path record = folder / "fake-analysis-tool.run.json";
  if (!fs::exists(record)) return std::nullopt;
  picojson::value value;
  if (const std::string error = winsim::json::Parse(ReadText(record), value); !error.empty())
    throw std::runtime_error("fake analysis tool record: " + error);
  const picojson::object& object = value.get<picojson::object>();
  FakeAnalysisToolRun run;
  run.program = object.at("program").get<std::string>();
  for (const picojson::value& arg : object.at("args").get<picojson::array>()) run.args.push_back(arg.get<std::string>());
  run.pid = static_cast<long>(object.at("pid").get<double>());
  run.folder = object.at("folder").get<std::string>();
  return run;
}

long FakeAnalysisToolChild(const fs::path& folder) {
  const std::string text = ReadText(folder / "fake-analysis-tool.child");
  return text.empty() ? 0 : std::stol(text);
}

}  // namespace testbed
