// The shadow storage of the shadow-storage target: the sample machine the storage builder makes
// (one fixed volume holding three stores) laid once onto the fuzz process's machine root, and the
// places of its structures: the volume header, then the first bytes of every catalog, store
// header, block-list and bitmap block, each with its bytes as written. Made on first use; one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

struct StorageRegion {
  std::int64_t offset = 0;
  std::string written;  // the bytes the builder wrote there
};

struct SampleShadowStorage {
  std::filesystem::path image;
  std::vector<StorageRegion> regions;
};

const SampleShadowStorage& ShadowStorageSample();

}  // namespace fuzz
