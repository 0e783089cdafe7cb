// The chunk store of the block record target: a store made once in the fuzz process's scratch
// folder by the engine itself, holding a few blocks of several sizes and format words in one chunk,
// with the path of that chunk's "blockdata.rerid". Made on first use; one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "records/pindex.h"

namespace fuzz {

struct StoredFixtureBlock {
  rerid::db::Key32 key{};
  std::vector<std::uint8_t> bytes;
  std::uint32_t format = 0;
};

struct StoreFixture {
  std::filesystem::path root;
  std::filesystem::path dataFile;  // the chunk's block records
  std::vector<StoredFixtureBlock> blocks;
};

const StoreFixture& BlockStoreFixture();

}  // namespace fuzz
