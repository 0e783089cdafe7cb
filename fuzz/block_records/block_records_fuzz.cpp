// The chunk store's block records as a read finds them: the fixture store's chunk gets the input as
// its "blockdata.rerid" (its key index still pointing at the records written), and a read-only open
// reads every key's block through the key index, the record headers (key, byte count, format word)
// and their bodies. Checked: every read ends with a block, none or an error, never anything else; a
// block given is a whole record of the file: its key, its byte count, its format word and its bytes
// stand there together; no block is larger than the store's block limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "fuzz/block_records/store_fixture.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::BlockStoreFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::StoreFixture& fixture = fuzz::BlockStoreFixture();
  const std::string file(reinterpret_cast<const char*>(data), size);
  testbed::WriteAll(fixture.dataFile, file);
  rerid::db::DBOptions options;
  options.read_only = true;
  options.io_worker_threads = 1;
  rerid::db::DBBuilder builder;
  builder.path(fixture.root.string());
  builder.settings(options);
  auto db = rerid::db::DB::open(builder);
  if (!db.ok()) return 0;
  for (const fuzz::StoredFixtureBlock& expected : fixture.blocks) {
    auto read = (*db)->read_stored_block(expected.key);
    if (!read.ok() || !read->has_value()) continue;
    const rerid::db::StoredBlock& block = **read;
    FUZZ_CHECK(block.bytes.size() <= rerid::db::kMaxBlockSize, "a block past the block size limit");
    const std::string record = std::string(expected.key.begin(), expected.key.end()) +
                               fuzz::Le(static_cast<std::uint32_t>(block.bytes.size())) + fuzz::Le(block.format) +
                               std::string(block.bytes.begin(), block.bytes.end());
    FUZZ_CHECK(file.find(record) != std::string::npos, "a block that is no whole record of the file");
  }
  FUZZ_CHECK((*db)->close().ok(), "a read-only store did not close");
  return 0;
}
