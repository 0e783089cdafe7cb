// Helpers of the store tests: a store made in a scratch directory with small configurations,
// keys and block contents derived from a number, and builder shortcuts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../test_keys.h"
#include "db/db.h"
#include "db/store_create.h"
#include "engine_test_util.h"
#include "util/error_chain.h"

namespace rerid::testing {

inline std::vector<uint8_t> block_of(uint64_t n, size_t size) {
  std::vector<uint8_t> b(size);
  uint64_t x = n + 0x1234567;
  for (size_t i = 0; i < size; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    b[i] = static_cast<uint8_t>(x >> 56);
  }
  return b;
}

inline db::DBBuilder builder_for(const fs::path& root, db::DBOptions o = {}) {
  db::DBBuilder b;
  b.path(root.string());
  b.settings(o);
  return b;
}

// A small configuration: `maxblocks` blocks per chunk, `maxchunks` chunks per superchunk.
inline db::DBConfig small_config(uint32_t maxblocks, uint32_t maxchunks) {
  db::DBConfig c;
  c.superchunk.chunk.maxblocks = maxblocks;
  c.superchunk.maxchunks = maxchunks;
  return c;
}

inline void make_store(const fs::path& root, const db::DBConfig& config = {}) {
  auto r = db::store_create::create_store_root(root, config, db::DBOptions{});
  if (!r.ok()) throw std::runtime_error(r.error().display());
}

}  // namespace rerid::testing
