/*
 * Defines a fixed three-store shadow storage and builds a machine around it. SampleStorage
 * assembles the design from constants alone, so callers can ask for it again and get the same ids
 * and blocks. BuildSample must create the machine first, since the live blocks, stores and
 * manifest all need its volume image.
 */
#include "testbed/vss_image/vss_sample.h"

#include <fstream>

#include "testbed/mkmachine/machine_builder.h"

namespace testbed::vss {
namespace {

constexpr char kVolumeGuid[] = "{5a3f0c1e-7d2b-4c8a-9e61-0b4d2f7a8c30}";
constexpr std::int64_t kVolumeSize = 64 << 20;

constexpr char kMachine[] = R"({
  "name": "vss-sample",
  "comment": "one fixed volume without a file system whose image holds a synthetic shadow storage",
  "disks": [ { "size": "80MiB", "table": "mbr",
    "partitions": [ { "start": "1MiB", "size": "64MiB", "type": "ntfs",
      "volume": { "fs": "none", "guid": "{5a3f0c1e-7d2b-4c8a-9e61-0b4d2f7a8c30}", "mounts": ["C:\\"] } } ] } ]
})";

}  // namespace

Sample SampleStorage() {
  Sample sample;
  sample.volumeGuid = MakeGuid(kVolumeGuid);
  sample.design.volumeId = sample.volumeGuid;
  sample.design.storageVolumeId = sample.volumeGuid;
  // 48 MiB is block 3072; one catalog block, three chain blocks per store and 12 copied blocks end
  // at block 3093, clear of the live blocks.
  sample.design.areaOffset = 48 << 20;
  sample.design.stores = {
      NumberedStore(3, kVolumeSize, {10, 11, 600}, {}),
      NumberedStore(4, kVolumeSize, {20, 21, 22, 23, 100, 2047}, {}),
      NumberedStore(5, kVolumeSize, {40, 1000, 21}, {300, 301, 302, 2000, 4095}),
  };
  for (const std::int64_t b : {299, 300, 301, 302, 303, 1999, 2000, 2001, 4094, 4095}) sample.liveBlocks.push_back(b);
  return sample;
}

std::wstring SampleVolumeName() {
  const std::string guid = kVolumeGuid;
  return L"\\\\?\\Volume" + std::wstring(guid.begin(), guid.end()) + L"\\";
}

std::filesystem::path BuildSample(const std::filesystem::path& machineRoot) {
  std::filesystem::create_directories(machineRoot);
  const std::filesystem::path description = machineRoot / "vss_sample_machine.json";
  // The temporary stream closes at the end of this statement, so the description is flushed before
  // BuildMachine reads it.
  std::ofstream(description) << kMachine;
  BuildMachine(description, machineRoot);
  const Sample sample = SampleStorage();
  const std::filesystem::path image = VolumeImage(machineRoot, sample.volumeGuid);
  WriteLiveBlocks(image, sample.liveBlocks);
  WriteShadowStorage(image, sample.design);
  RecordInManifest(machineRoot, sample.volumeGuid, image, sample.design.stores);
  return image;
}

}  // namespace testbed::vss
