// Seeds of the writer metadata target: the metadata files the snapshot tool stand-in writes for two
// writers in both forms, as the agent runs it; the first byte chooses the reader.
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/snapshot_tool_outputs.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  const SnapshotToolOutputs outputs = RunSnapshotTool();
  for (std::size_t i = 0; i < outputs.writerText.size(); ++i)
    sink.Add("text-" + std::to_string(i + 1), std::string(1, '\0') + outputs.writerText[i]);
  for (std::size_t i = 0; i < outputs.writerXml.size(); ++i)
    sink.Add("xml-" + std::to_string(i + 1), "\x01" + outputs.writerXml[i]);
}
