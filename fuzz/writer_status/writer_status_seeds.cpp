// Seeds of the writer status target: the "-wsmp" listing the snapshot tool stand-in writes for a
// healthy writer and a failed one, as the agent runs it.
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/snapshot_tool_outputs.h"

void fuzz::WriteSeeds(SeedSink& sink) { sink.Add("two-writers", RunSnapshotTool().writerStatus); }
