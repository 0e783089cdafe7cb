// The analysis tool stand-in for the management service's tests: installs the script that plays
// razira-analysis-tool.exe into a working folder with its options, and reads back how it was
// started. Functions only; each call works on the folder it is given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testbed {

// How the stand-in was started, from the record it leaves in its working folder.
struct FakeAnalysisToolRun {
  std::string program;            // its argv[0]
  std::vector<std::string> args;  // argv[1..]
  long pid = 0;
  std::string folder;  // the work folder it named
};

// Copies the stand-in into `folder` as razira-analysis-tool.exe and writes its options, a JSON object
// with the members fake_analysis_tool.py describes ("{}" for the defaults).
void InstallFakeAnalysisTool(const std::filesystem::path& folder, const std::string& optionsJson = "{}");
// None when the stand-in did not start in `folder`.
std::optional<FakeAnalysisToolRun> ReadFakeAnalysisToolRun(const std::filesystem::path& folder);
// The pid of the child it started (child_seconds), or 0.
long FakeAnalysisToolChild(const std::filesystem::path& folder);

}  // namespace testbed
