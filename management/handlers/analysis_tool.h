// RUN_ANALYSIS_TOOL: runs the diagnostics tool of the working folder with the item's parameters and
// returns its result archive, run log and exit code in the result. Runs on the item's handler thread;
// the functions share nothing.
#pragma once

#include <chrono>
#include <cstdint>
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

// The result code it also leaves in `result`: the tool's exit code, 1 when it was ended, 2 when the
// tool or its results folder is missing.
std::int32_t RunAnalysisTool(const rezeze::WORK_ITEM& item, rezeze::WORK_ITEM_RESULT& result,
                             std::chrono::milliseconds silenceLimit = kAnalysisSilenceLimit);
// Runs the command line of `arguments` joined by single blanks (split again by the Windows rules)
// and collects its standard output.
AnalysisToolRun RunAnalysisToolProcess(const std::vector<std::string>& arguments,
                                       std::chrono::milliseconds silenceLimit = kAnalysisSilenceLimit);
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
