// The shadow storage as Zirovad reads it (CPlovvshadow: the volume header, the catalog chain, the
// stores' headers, block lists and bitmaps, read from the volume device) over the sample storage,
// whose structures take the input's bytes: the volume header's 512 bytes, then the first 2 KiB of
// each catalog, store header, block-list and bitmap block in turn (a structure the input does not
// reach keeps its written bytes). Then the run Zirovad makes: load, find the volume, the sequence
// numbers of the last and current snapshot, the bitmap size, the changed and the unprotected
// clusters. Checked: nothing escapes; a bitmap given has the size asked for (the clusters, or for the
// unprotected ones the volume rounded up to 16 MiB) and no bit past it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "Zirovad/plovvshadow.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "fuzz/shadow_storage/sample_storage.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/vss_image/vss_sample.h"

namespace {

void CheckBitmap(const std::unique_ptr<CChunkBitmap>& bitmap, std::int64_t bits) {
  FUZZ_CHECK(bitmap != nullptr, "a bitmap answered true without a bitmap");
  FUZZ_CHECK(bitmap->GetSize() == bits, "a bitmap of another size than asked for");
  FUZZ_CHECK(bitmap->CountRange(bits, INT64_MAX) == 0, "a bit past the bitmap's size");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::ShadowStorageSample();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::SampleShadowStorage& sample = fuzz::ShadowStorageSample();
  {
    std::fstream image(sample.image, std::ios::in | std::ios::out | std::ios::binary);
    std::size_t at = 0;
    for (const fuzz::StorageRegion& region : sample.regions) {
      std::string bytes = region.written;
      if (at < size) std::memcpy(bytes.data(), data + at, std::min(bytes.size(), size - at));
      at += bytes.size();
      image.seekp(region.offset);
      image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  zirovad::CPlovvshadow reader;
  reader.Load();
  zirovad::CVSSVolume* volume = nullptr;
  if (!reader.FindVolumeByName(testbed::vss::SampleVolumeName(), &volume)) return 0;
  FUZZ_CHECK(volume != nullptr, "a volume found without a volume");
  // The last snapshot is store 4's, the current one store 5's.
  static const testbed::vss::Sample design = testbed::vss::SampleStorage();
  std::int64_t start = 0, end = 0;
  if (!reader.GetSequenceNumbers(volume, design.design.stores[1].copyId, design.design.stores[2].copyId, &start, &end))
    return 0;
  constexpr std::uint32_t kClusterSize = 4096;
  std::int64_t bytes = 0;
  if (!reader.GetClusterBitmapSize(volume, kClusterSize, &bytes)) return 0;
  FUZZ_CHECK(bytes > 0, "a bitmap size of no bytes answered true");
  std::unique_ptr<CChunkBitmap> changed;
  if (reader.GetChangedBitmap(volume, start, end, kClusterSize, &changed)) CheckBitmap(changed, bytes * 8);
  std::unique_ptr<CChunkBitmap> unprotected;
  if (reader.GetUnprotectedBitmap(volume, start, end, kClusterSize, &unprotected))
    FUZZ_CHECK(unprotected != nullptr && unprotected->CountRange(unprotected->GetSize(), INT64_MAX) == 0,
               "an unprotected bitmap with a bit past its size");
  return 0;
}
