#include "testbed/vss_image/vss_sample.h"

#include <fstream>

#include "testbed/mkmachine/machine_builder.h"

namespace testbed::vss {
namespace {

constexpr char kVolumeGuid[] = "{5a3f0c1e-7d2b-4c8a-9e61-0b4d2f7a8c30}";
constexpr std::int64_t kVolumeSize = 64 << 20;
constexpr std::uint64_t kFirstCreation = 133500000000000000ULL;  // a FILETIME in 2024
constexpr std::uint64_t kHour = 36000000000ULL;

constexpr char kMachine[] = R"({
  "name": "vss-sample",
  "comment": "one fixed volume without a file system whose image holds a synthetic shadow storage",
  "disks": [ { "size": "80MiB", "table": "mbr",
    "partitions": [ { "start": "1MiB", "size": "64MiB", "type": "ntfs",
      "volume": { "fs": "none", "guid": "{5a3f0c1e-7d2b-4c8a-9e61-0b4d2f7a8c30}", "mounts": ["C:\\"] } } ] } ]
})";

Store SampleStore(int sequence, std::vector<std::int64_t> changedBlocks, std::vector<std::int64_t> unprotected) {
  const std::string n = std::to_string(sequence);
  Store s;
  s.storeId = MakeGuid("{51000000-0000-4000-8000-00000000000" + n + "}");
  s.copyId = MakeGuid("{c0000000-0000-4000-8000-00000000000" + n + "}");
  s.copySetId = MakeGuid("{5e000000-0000-4000-8000-00000000000" + n + "}");
  s.sequence = sequence;
  s.creationTime = kFirstCreation + static_cast<std::uint64_t>(sequence) * kHour;
  s.volumeSize = kVolumeSize;
  for (const std::int64_t b : changedBlocks) s.changedOffsets.push_back(b * kBlockSize);
  s.unprotectedBlocks = std::move(unprotected);
  return s;
}

}  // namespace

Sample SampleStorage() {
  Sample sample;
  sample.volumeGuid = MakeGuid(kVolumeGuid);
  sample.spec.volumeId = sample.volumeGuid;
  sample.spec.storageVolumeId = sample.volumeGuid;
  sample.spec.areaOffset = 48 << 20;
  sample.spec.stores = {
      SampleStore(3, {10, 11, 600}, {}),
      SampleStore(4, {20, 21, 22, 23, 100, 2047}, {}),
      SampleStore(5, {40, 1000, 21}, {300, 301, 302, 2000, 4095}),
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
  std::ofstream(description) << kMachine;
  BuildMachine(description, machineRoot);
  const Sample sample = SampleStorage();
  const std::filesystem::path image = VolumeImage(machineRoot, sample.volumeGuid);
  WriteLiveBlocks(image, sample.liveBlocks);
  WriteShadowStorage(image, sample.spec);
  RecordInManifest(machineRoot, sample.volumeGuid, image, sample.spec.stores);
  return image;
}

}  // namespace testbed::vss
