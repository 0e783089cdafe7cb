// Seeds of the block record target: the block data file the engine wrote for the fixture store
// (six records, one key twice), and that file cut inside a header and inside a body.
#include "fuzz/block_records/store_fixture.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  const std::string file = testbed::ReadAll(BlockStoreFixture().dataFile);
  sink.Add("written", file);
  sink.Add("cut-in-a-header", file.substr(0, file.size() > 60 ? 60 : file.size()));
  sink.Add("cut-in-a-body", file.substr(0, file.size() > 20 ? file.size() - 20 : 0));
}
