// Installs the snapshot tool stand-in (drevik-standin) into an agent folder under the tool's eight
// names, as symbolic links to the built program, and reads the stand-in's call log. Functions only;
// safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testbed {

// "drevik-{xp,2003,2008,2008-r2}-{x86,x64}.exe" in `agentFolder`.
void InstallSnapshotTool(const std::filesystem::path& agentFolder);

// The argument vectors of every run on the current machine root, oldest first (argv[0] included).
std::vector<std::vector<std::string>> SnapshotToolCalls();

}  // namespace testbed
