// GptPatcher: reads the primary and backup GPT of the system disk (from the disk, or from the head
// and tail dump files) and makes patched copies for an appliance image of head area + boot volume +
// tail area: the headers moved so the image's last sector holds the backup header, the basic data
// entries of other volumes removed, the CRCs recomputed. The disk is never written; dump files are
// patched in place. Filled once by one load-and-patch call, then only read; one thread at a time
// (its const reads may run on several once filled).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winsim/storage/storage_handle.h"

class GptPatcher {
 public:
  // Entry arrays larger than this are refused (a damaged header must not size an allocation).
  static constexpr std::uint64_t kMaxEntryArrayBytes = 1 << 20;
  static constexpr std::uint32_t kEntrySize = 128;

  explicit GptPatcher(std::uint32_t sectorSize);

  // Loads both tables from the disk and patches them. A damaged backup is reported (warning and
  // event 317) and skipped; a damaged primary is reported and answers false.
  bool LoadAndPatchFromDisk(winsim::StorageHandle& disk, std::uint64_t boundary, std::uint64_t lastLba,
                            const std::wstring& diskName);
  // Loads both tables from the dump files, patches them and writes the patched images back in place.
  bool LoadAndPatchFromDumps(const std::wstring& headPath, const std::wstring& tailPath, std::uint64_t boundary,
                             std::uint64_t lastLba);

  // The primary header's stored PartitionEntryArrayCRC32; 0xFFFFFFFF without a valid primary image.
  std::uint32_t GetCrc() const;
  // The patched images (or the images as read when the patch failed), and the images as read.
  std::vector<std::uint8_t> GetPrimaryImage() const;
  std::vector<std::uint8_t> GetBackupImage() const;
  std::vector<std::uint8_t> GetUnpatchedPrimaryImage() const { return primary_; }
  std::vector<std::uint8_t> GetUnpatchedBackupImage() const { return backup_; }
  std::uint32_t sectorSize() const { return sectorSize_; }

  // The UEFI CRC-32 (the zlib/IEEE polynomial, reflected, initial and final XOR 0xFFFFFFFF).
  static std::uint32_t Crc32(const std::uint8_t* data, std::size_t size);

  // Recomputes the header's PartitionEntryArrayCRC32 over NumberOfPartitionEntries x
  // SizeOfPartitionEntry bytes of `array` and then its HeaderCRC32 over HeaderSize bytes, logging
  // both changes. Changes nothing and answers false when the header is shorter than 92 bytes or
  // HeaderSize, or the array holds fewer bytes than the header announces.
  static bool UpdateCrcs(std::vector<std::uint8_t>& header, const std::vector<std::uint8_t>& array);

  // Steps, public for tests.
  static std::uint64_t GetLength(const winsim::StorageHandle& handle);
  static bool ReadAt(winsim::StorageHandle& handle, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count);
  static bool WriteAt(winsim::StorageHandle& handle, std::uint64_t offset, const std::uint8_t* buffer,
                      std::uint32_t count);
  bool LoadPrimary(winsim::StorageHandle& handle);
  bool LoadBackup(winsim::StorageHandle& handle, std::uint64_t length);
  bool Patch(std::uint64_t boundary, std::uint64_t lastLba);
  bool PatchPrimary(std::uint64_t boundary, std::uint64_t lastLba);
  bool PatchBackup(std::uint64_t boundary, std::uint64_t lastLba);
  // Removes the basic data entries of other volumes from `count` 128-byte entries at `array` and
  // packs the kept ones to the front.
  void FilterEntries(std::uint8_t* array, std::uint32_t count, std::uint64_t boundary) const;

 private:
  // Recomputes both CRCs of the header at `headerAt` of `image` over the array at `arrayAt`.
  static bool UpdateCrcsIn(std::vector<std::uint8_t>& image, std::size_t headerAt, std::size_t arrayAt,
                           std::uint32_t sectorSize);

  std::uint32_t sectorSize_;
  std::vector<std::uint8_t> primary_;
  std::vector<std::uint8_t> patchedPrimary_;
  std::vector<std::uint8_t> backup_;
  std::vector<std::uint8_t> patchedBackup_;
};
