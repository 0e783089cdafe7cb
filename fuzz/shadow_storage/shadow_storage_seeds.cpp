// Seeds of the shadow-storage target: the sample storage's structures as the storage builder wrote
// them, whole and cut after the volume header and after the catalog.
#include <string>

#include "fuzz/shadow_storage/sample_storage.h"
#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  const SampleShadowStorage& sample = ShadowStorageSample();
  std::string all;
  for (const StorageRegion& region : sample.regions) all += region.written;
  sink.Add("sample", all);
  sink.Add("header-only", sample.regions[0].written);
  sink.Add("header-and-catalog", sample.regions[0].written + sample.regions[1].written);
}
