// An open device of the storage machine: a disk reads as its base image with each volume's image laid
// over the volume's extents; a volume or a shadow copy reads as its own image. The images are opened
// through the file seam current at open time and read with positioned reads, so one device serves
// several threads. Immutable after OpenDevice; shared by the handles that refer to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "winsim/files/file_system.h"
#include "winsim/storage/ntfs_mft.h"
#include "winsim/storage/ntfs_stream.h"
#include "winsim/storage/object_namespace.h"
#include "winsim/storage/storage_handle.h"

namespace winsim::storage {

struct Device {
  struct Overlay {
    std::uint64_t start = 0;   // on the disk
    std::uint64_t length = 0;
    std::size_t file = 0;      // index into files
    std::uint64_t fileOffset = 0;
  };

  StorageHandle::Kind kind = StorageHandle::Kind::none;
  std::shared_ptr<const Machine> machine;  // disks and volumes
  const DiskModel* disk = nullptr;
  const VolumeModel* volume = nullptr;
  ShadowCopy shadow;
  std::filesystem::path image;  // a volume's or shadow copy's own image
  std::uint64_t size = 0;
  std::uint32_t sectorSize = 512;

  FileSystem* fileSystem = nullptr;
  std::vector<UniqueFd> files;    // [0]: the base image or the image
  std::vector<Overlay> overlays;  // disks: sorted by start, not overlapping
  std::vector<BadRange> badRanges;
  // Controls that fail with the code given before any handler runs (the shadow-copy switches).
  std::vector<std::pair<std::uint32_t, WinError>> controlFaults;
  // Shadow copies: the most bitmap bytes one FSCTL_GET_VOLUME_BITMAP answer carries (the switch).
  std::optional<std::uint32_t> volumeBitmapBytes;
  // Shadow copies: FSCTL_GET_VOLUME_BITMAP waits while this file exists (the switch).
  std::optional<std::filesystem::path> volumeBitmapHold;
  // Volumes and shadow copies: FSCTL_GET_RETRIEVAL_POINTER_BASE's answer in sectors when the profile sets it.
  std::optional<std::uint64_t> retrievalPointerBase;  // the profile's override, sectors
  NtfsStream stream;  // streams
  NtfsFileFacts file;  // files of a shadow copy
  NtfsFaults ntfsFaults;  // volumes, shadow copies and their streams: the volume's

  // One device read at `offset` (already checked for sector bounds), with the read patches laid over.
  WinError Read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done) const;
  // The image's master file table, read on first use (volumes and shadow copies).
  WinError Mft(const MftImage** mft) const;

 private:
  mutable std::once_flag mftOnce_;
  mutable MftImage mft_;
  mutable WinError mftError_ = kErrorSuccess;
};

WinError OpenDevice(const ResolvedObject& object, std::shared_ptr<const Device>* device);

}  // namespace winsim::storage
