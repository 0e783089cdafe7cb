// The storage machine: the profile's storage section checked against its images, with each disk's
// size and partition layout and each volume's extents, size and sector size. Immutable and shared;
// ReadMachine loads again only when the section or an image's size or time stamps changed. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "winsim/storage/disk_layout.h"
#include "winsim/storage/storage_profile.h"

namespace winsim::storage {

// Loading refuses an inconsistent machine with a clear text: a missing image, a partition that does
// not exist, a volume image whose size is not its extents' total, an extent outside its disk or not on
// sector bounds, volumes overlapping on a disk or spanning disks of different sector sizes.

struct DiskModel {
  const DiskEntry* entry = nullptr;
  std::uint64_t size = 0;
  DiskLayout layout;
};

struct VolumeModel {
  const VolumeEntry* entry = nullptr;
  std::vector<Extent> extents;  // in volume order
  std::uint64_t size = 0;
  std::uint32_t sectorSize = 512;
  // The partition the volume fills, when it fills exactly one.
  const LayoutEntry* partition = nullptr;
  std::uint32_t partitionStyle = kPartitionStyleRaw;
};

struct Machine {
  Machine() = default;
  Machine(const Machine&) = delete;  // the volumes point into the disks' layouts
  Machine& operator=(const Machine&) = delete;

  std::shared_ptr<const StorageSection> section;
  std::vector<DiskModel> disks;      // in profile order
  std::vector<VolumeModel> volumes;  // in profile order

  const DiskModel* FindDisk(std::uint32_t number) const;
  const VolumeModel* FindVolume(const VolumeEntry* entry) const;
};

// `machine` is null when the profile has no storage section (`error` empty) or when it is
// inconsistent (`error` says why).
struct MachineRead {
  std::shared_ptr<const Machine> machine;
  std::string error;
};
MachineRead ReadMachine();

// Builds the machine of `section` now, without the cache; for tools and tests.
MachineRead BuildMachine(std::shared_ptr<const StorageSection> section);

// Prints `error` once per process on standard error ("winsim: storage: ..."), so a broken profile
// does not only show as failing calls.
void ReportStorageError(const std::string& error);

}  // namespace winsim::storage
