// The snapshot tool's outputs as the seeds of the targets that read them: the tool stand-in run the
// way the agent runs it (the agent's own command lines) on the ready machine "uefi", laid onto the
// quiet environment's machine root, with two VSS writers in its profile (one failed) once the set is
// made. For seed writers only; one call per process.
#pragma once

#include <string>
#include <vector>

namespace fuzz {

struct SnapshotToolOutputs {
  std::string listing;       // "-q" after a set of C: and D: was made
  std::string details;       // the "-script=" details file of that set
  std::string writerStatus;  // "-wsmp"
  std::vector<std::string> writerText;  // "-wm2": writer001.txt...
  std::vector<std::string> writerXml;   // "-wm3": writer001.xml...
};

SnapshotToolOutputs RunSnapshotTool();

}  // namespace fuzz
