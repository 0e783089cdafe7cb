// The boot-record facts of the machine that the system information gathers in each pass: the
// dumps object (CBootRecordDumps: the raw head and tail areas of the disk holding a GPT system
// partition as dump records, their GPT patcher, the partition text and the CRC-32 of the primary
// GPT partition-entry array), and the boot sector of the operating-system disk
// (disk_manager::ReadOsDiskMbr). Made on one thread, then only read (copies share the patcher). The
// OS disk is disk "\\.\PhysicalDriveN" of the machine when its profile has a storage section;
// otherwise the profile's short form "boot_disk": {"image": path (absolute or under the machine root),
// "unavailable": bool, "unreadable": bool}, a blank 64 MiB MBR disk without an image. Values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "agent/disks/gpt_patcher.h"
#include "agent/disks/installation_info.h"
#include "agent/disks/os_disk_mbr.h"
#include "agent/volume_model/volume_records.h"

// One raw area of the disk. Its copy is `length` bytes long; the captured disk bytes
// [sourceOffset + position, + size) sit at [position, position + size) of the appliance's copy.
struct BootRecordDump {
  std::wstring localPath;     // the module directory + the dump file name
  std::wstring sourceDevice;  // \\.\PhysicalDriveN
  std::string remoteName;     // Q + "_" + the dump file name
  std::int64_t sourceOffset = 0;
  std::int64_t position = 0;
  std::int64_t size = 0;
  std::int64_t length = 0;
};

inline constexpr wchar_t kHeadDumpName[] = L"GPTEFIDump.rbi";
inline constexpr wchar_t kTailDumpName[] = L"GPTBKPDump.rbi";

class CBootRecordDumps {
 public:
  // The dumps of the disk that holds a GPT system partition: flag files, head and tail records, the
  // partition text, the patched GPT, and the local copies (local mode) or their removal (direct
  // mode). Empty when that disk cannot be opened or is not GPT; a record without dumps for a machine
  // whose system partition is not GPT.
  static std::optional<CBootRecordDumps> Create(const disk_manager::InstallationInfo& installation,
                                                const std::wstring& osName, bool canTransferDumps);

  // Empty without a patcher.
  std::optional<std::uint32_t> GetGptArrayCrc() const;
  // Transfer is set and SEND_DUMPS_NEXT reads exactly "true".
  bool IsSendDumpsNext() const;
  std::string GetPartitionText() const { return partitionText_; }
  // Deletes every dump's local file when one of them exists ("Erasing Dumps...").
  void EraseDumps() const;

  const std::vector<BootRecordDump>& dumps() const { return dumps_; }
  const GptPatcher* patcher() const { return patcher_.get(); }
  std::int64_t tailLength() const { return tailLength_; }
  bool transfer() const { return transfer_; }
  const std::wstring& osName() const { return osName_; }
  bool dumpsMayBeTransferred() const { return transfer_; }

  // The boot volume id \\?\Volume{...} without its first 11 and its last character, '-' as '_'.
  static std::string MakeQ(const std::string& bootId);
  // The partition text of a GPT drive layout (IOCTL_DISK_GET_DRIVE_LAYOUT_EX bytes).
  static std::string MakePartitionText(const std::vector<std::uint8_t>& layout, const std::wstring& osName,
                                       std::uint32_t diskNumber, std::int64_t systemOffset, std::uint32_t sectorSize);

 private:
  std::wstring osName_;
  std::vector<BootRecordDump> dumps_;
  std::shared_ptr<const GptPatcher> patcher_;
  std::string partitionText_;
  std::int64_t tailLength_ = 0;
  bool transfer_ = false;
};

// (NumberSectors + 1) x BytesPerSector of the NTFS volume `objectName`; 0 when it cannot be asked.
std::uint64_t getVolumeFileSize(const std::wstring& objectName);

namespace disk_manager {
// Sector 0 of the OS disk as it is and patched to boot the Windows volume alone (os_disk_mbr.h);
// `keepSystemEntry` is true when the system partition is a GPT partition, which keeps every entry.
// Empty when the disk cannot be opened or read (logged).
std::optional<OsDiskMbr> ReadOsDiskMbr(std::uint32_t bootDiskId, std::uint64_t bootStartOffset, bool keepSystemEntry);
}  // namespace disk_manager
