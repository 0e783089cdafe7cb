#include "fuzz/shadow_storage/sample_storage.h"

#include <fstream>

#include "fuzz/support/fuzz_support.h"
#include "testbed/vss_image/vss_image_builder.h"
#include "testbed/vss_image/vss_sample.h"

namespace {

// The leading bytes of each block that go to the input: the catalog entries, store header and
// first descriptors that the reader walks, without making every input 16 KiB a block.
constexpr std::int64_t kBlockHead = 2048;

std::string Read(const std::filesystem::path& image, std::int64_t offset, std::int64_t length) {
  std::ifstream file(image, std::ios::binary);
  std::string out(static_cast<std::size_t>(length), '\0');
  file.seekg(offset);
  file.read(out.data(), length);
  return out;
}

}  // namespace

const fuzz::SampleShadowStorage& fuzz::ShadowStorageSample() {
  static const SampleShadowStorage sample = [] {
    UseQuietEnvironment();
    SampleShadowStorage out;
    out.image = testbed::vss::BuildSample(MachineRoot());
    // The same design places its blocks where it placed them: writing it again gives the places.
    const testbed::vss::Layout layout = testbed::vss::WriteShadowStorage(out.image, testbed::vss::SampleStorage().design);
    std::vector<std::int64_t> blocks = layout.catalog;
    for (const testbed::vss::StoreLayout& store : layout.stores) {
      if (store.header != 0) blocks.push_back(store.header);
      blocks.insert(blocks.end(), store.blockList.begin(), store.blockList.end());
      blocks.insert(blocks.end(), store.bitmap.begin(), store.bitmap.end());
    }
    out.regions.push_back({testbed::vss::kHeaderOffset, Read(out.image, testbed::vss::kHeaderOffset, 512)});
    for (std::int64_t block : blocks) out.regions.push_back({block, Read(out.image, block, kBlockHead)});
    return out;
  }();
  return sample;
}
