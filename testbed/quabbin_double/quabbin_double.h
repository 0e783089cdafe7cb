// Installs programs into a test's agent folder as "Quabbin.exe" (the Quabbin double of
// quabbin_double_main.cpp, or the real Quabbin a test names) and reads the double's call record.
// Functions only; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testbed {

// `program` as "<agentFolder>/Quabbin.exe": a hard link, or a copy where no link can be made, so the
// program's own folder is the agent folder. Replaces what is there.
void InstallAsQuabbin(const std::filesystem::path& program, const std::filesystem::path& agentFolder);

// The double as "Quabbin.exe" with `configJson` as its "quabbin-double.json": "lines" (texts printed
// with CR LF ends), "non_utf8_line_at" (index of a line that is not UTF-8, printed before the line
// there, or last), "exit_code", "hang_seconds". Its earlier call record is removed.
void InstallQuabbinDouble(const std::filesystem::path& agentFolder, const std::string& configJson);

struct QuabbinDoubleCall {
  std::string exe;  // the executable's path as the system reports it for the running process
  std::vector<std::string> argv;
};
// The runs of the double installed in `agentFolder`, oldest first.
std::vector<QuabbinDoubleCall> QuabbinDoubleCalls(const std::filesystem::path& agentFolder);

}  // namespace testbed
