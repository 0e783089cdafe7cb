/*
 * Has the engine create a store, append blocks, flush and close, then looks up the data file it
 * left on disk. The list of blocks keeps one entry a key, matching the last record appended for
 * it. A step that fails throws, so no half-made fixture is kept.
 */
#include "fuzz/block_records/store_fixture.h"

#include <stdexcept>
#include <string>

#include "db/db.h"
#include "db/store_create.h"
#include "fuzz/support/fuzz_support.h"

const fuzz::StoreFixture& fuzz::BlockStoreFixture() {
  static const StoreFixture fixture = [] {
    UseQuietEnvironment();
    StoreFixture out;
    out.root = ScratchFolder() / "store";
    rerid::db::DBOptions options;
    options.io_worker_threads = 1;
    if (!rerid::db::store_create::create_store_root(out.root, rerid::db::DBConfig{}, options).ok())
      throw std::runtime_error("the fixture store cannot be made");
    rerid::db::DBBuilder builder;
    builder.path(out.root.string());
    builder.settings(options);
    auto db = rerid::db::DB::open(builder);
    if (!db.ok()) throw std::runtime_error("the fixture store cannot be opened");
    const std::size_t sizes[] = {0, 1, 37, 512, 4096};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      StoredFixtureBlock block;
      // The first byte alone tells the keys apart, 0xB0 to 0xB4; bytes 1 to 30 stay zero.
      block.key[0] = static_cast<std::uint8_t>(0xB0 + i);
      block.key[31] = static_cast<std::uint8_t>(i);
      for (std::size_t b = 0; b < sizes[i]; ++b) block.bytes.push_back(static_cast<std::uint8_t>(b * 7 + i));
      // Format words run 0, 1, 2, 0, 1; the bytes are appended as they are, with no codec applied
      // to match the word.
      block.format = static_cast<std::uint32_t>(i % 3);
      if (!(*db)->append_block(block.key, block.bytes, block.format).ok())
        throw std::runtime_error("the fixture store cannot take a block");
      out.blocks.push_back(std::move(block));
    }
    // A second record of the first key supersedes its first.
    out.blocks[0].bytes = {1, 2, 3};
    // The data file is looked up only after flush and close have succeeded, so its path names a
    // file the engine has finished writing.
    if (!(*db)->append_block(out.blocks[0].key, out.blocks[0].bytes, 0).ok() || !(*db)->flush().ok() ||
        !(*db)->close().ok())
      throw std::runtime_error("the fixture store cannot be written");
    out.blocks[0].format = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out.root))
      if (entry.path().filename() == "blockdata.rerid") out.dataFile = entry.path();
    if (out.dataFile.empty()) throw std::runtime_error("the fixture store has no block data file");
    return out;
  }();
  return fixture;
}
