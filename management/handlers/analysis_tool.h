// RUN_ANALYSIS_TOOL: runs the diagnostics tool of the working folder with the item's parameters and
// returns its result archive, run log and exit code in the result. Runs on the item's handler thread;
// the functions share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "rezeze_types.h"

inline constexpr char kAnalysisToolName[] = "razira-analysis-tool.exe";

struct AnalysisToolRun {
  std::string output;  // each line read, followed by "\n"
  int exitCode = 0;
};

// The longest silence between two output lines before the tool (and its children) is ended.
inline constexpr std::chrono::hours kAnalysisSilenceLimit{24};

// The result code it also leaves in `result`: the tool's exit code, 1 when it was ended or could not
// run, 2 when the tool or its results folder is missing. The tool is the working folder's own file,
// started by its full path. The folder it names is deleted only when it lies inside the temporary
// folder or the working folder below an entry that was not there when the tool started.
std::int32_t RunAnalysisTool(const rezeze::WORK_ITEM& item, rezeze::WORK_ITEM_RESULT& result,
                             std::chrono::milliseconds silenceLimit = kAnalysisSilenceLimit);
// Starts `program` with the command line of `arguments` joined by single blanks (split again by the
// Windows rules, so a value with a blank becomes two arguments) and collects its standard output.
// Silence past the limit between two lines, or after the output closed, ends the tool with its
// children: exit code 1. A failure to run gives 1 too.
AnalysisToolRun RunAnalysisToolProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                       std::chrono::milliseconds silenceLimit = kAnalysisSilenceLimit);
// Test seam: called with each line read (an exception from it is a failure of the run); null removes it.
void SetAnalysisLineHookForTesting(std::function<void(const std::string&)> hook);
// The folder named after "Using work folder" in the tool's output; empty (with its ERROR line) when
// there is none or it does not exist.
std::string FindAnalysisWorkFolder(const std::string& output);

struct FoundFile {
  bool found = false;
  std::wstring path;
};
// The first *.zip of the folder whose name does not contain "_mp.zip".
FoundFile FindAnalysisResultZip(const std::wstring& folder);
// The folder's Analysis-Run.txt.
FoundFile FindAnalysisRunLog(const std::wstring& folder);
