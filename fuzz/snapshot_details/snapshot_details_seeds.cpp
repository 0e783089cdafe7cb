// Seeds of the details file target: the details file the snapshot tool stand-in writes for a set of
// two volumes, as the agent runs it.
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/snapshot_tool_outputs.h"

void fuzz::WriteSeeds(SeedSink& sink) { sink.Add("two-volume-set", RunSnapshotTool().details); }
