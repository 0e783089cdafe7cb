// The boot-record facts of the boot disk that the system information gathers in each pass: the
// dumps object (CBootRecordDumps) with the CRC-32 of the primary GPT partition-entry array, and the
// boot sector of the operating-system disk (disk_manager::ReadOsDiskMbr). The boot disk is disk
// "\\.\PhysicalDriveN" of the machine when its profile has a storage section; otherwise the profile's
// short form "boot_disk": {"image": path (absolute or under the machine root), "unavailable": bool,
// "unreadable": bool}, a blank 64 MiB MBR disk without an image. Values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/volumes/os_disk_mbr.h"
#include "agent/volumes/volume_records.h"

class CBootRecordDumps {
 public:
  // Empty when the boot disk cannot be opened.
  static std::optional<CBootRecordDumps> Create(const InstallationLayout& layout, const std::wstring& osName,
                                                bool dumpsMayBeTransferred);
  // Empty when the boot disk has no GPT (or its header cannot be read).
  std::optional<std::uint32_t> GetGptArrayCrc() const;

  const std::wstring& osName() const { return osName_; }
  bool dumpsMayBeTransferred() const { return transfer_; }

 private:
  std::uint32_t diskNumber_ = 0;
  std::wstring osName_;
  bool transfer_ = false;
};

namespace disk_manager {
// Sector 0 of the OS disk as it is and patched to boot the Windows volume alone (os_disk_mbr.h);
// `keepSystemEntry` is true when the system partition is a GPT partition, which keeps every entry.
// Empty when the disk cannot be opened or read (logged).
std::optional<OsDiskMbr> ReadOsDiskMbr(std::uint32_t bootDiskId, std::uint64_t bootStartOffset, bool keepSystemEntry);
}  // namespace disk_manager
