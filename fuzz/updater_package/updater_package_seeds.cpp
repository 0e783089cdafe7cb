// Seeds of the package target: an agent installer package built by the test package builder (wixl)
// with a build stamp.
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "testbed/installer/agent_package.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  sink.Add("agent-package",
           testbed::ReadAll(testbed::BuildAgentPackage(ScratchFolder() / "package", "agent.msi", 133792810840000000ull)));
}
