/*
 * Reads sector 0 of a disk and derives from it a second record with replaced boot code and, on MBR
 * systems, a reduced partition table. ReadOsDiskMbrFrom drives the other two functions, which edit
 * the record passed to them in place; the disk is only read.
 */
#include "agent/disks/os_disk_mbr.h"

#include <algorithm>
#include <cstring>

#include "agent/disks/boot_code.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "winsim/errors/win_error.h"
#include "winsim/storage/byte_layout.h"

namespace disk_manager {

std::optional<OsDiskMbr> ReadOsDiskMbrFrom(const DiskIOBaseIf& disk, bool gptSystem, std::uint64_t bootOffset) {
  std::vector<std::uint8_t> sector = disk.ReadSector(0);
  if (sector.size() < 512) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Error Reading MBR: (0x%08lx)\r\n", winsim::kErrorReadFault);
    return std::nullopt;
  }
  // Disks with larger sectors return more than 512 bytes; the boot record is the first 512.
  sector.resize(512);
  OsDiskMbr mbr{sector, sector, false};
  mbr.takenElsewhere = ApplyBootSectorSetting(mbr.patched, disk, gptSystem);
  // On a GPT system the table holds the protective entry, so it is left alone.
  if (!gptSystem) ClearOtherEntries(mbr.patched, disk.GetSectorSize(), bootOffset);
  return mbr;
}

bool ApplyBootSectorSetting(std::vector<std::uint8_t>& record, const DiskIOBaseIf& disk, bool gptSystem) {
  const std::int64_t sector =
      ParseBootSectorSetting(CConfigFile::GetInstance("default", "rezeze.cfg").GetValue(setting::kBootSector));
  const std::optional<MbrBootCode> code = FindMbrBootCode(disk, !gptSystem, static_cast<std::uint64_t>(sector));
  // Only code actually taken counts: a named sector that gave nothing leaves the disk's code.
  if (!code || code->record.size() < kBootCodeSize || record.size() < kBootCodeSize) return false;
  std::copy(code->record.begin(), code->record.begin() + kBootCodeSize, record.begin());
  return code->sector > 0;
}

// `record` must reach at least to byte 510, the end of the fourth entry; the size is not checked
// here. An entry starting at sector 2048 with 512-byte sectors matches a `bootOffset` of 1048576.
void ClearOtherEntries(std::vector<std::uint8_t>& record, std::uint32_t sectorSize, std::uint64_t bootOffset) {
  for (std::size_t entry = 0; entry < 4; ++entry) {
    std::uint8_t* at = record.data() + 446 + entry * 16;
    const std::uint64_t start = static_cast<std::uint64_t>(winsim::storage::GetLe<std::uint32_t>(at, 8)) * sectorSize;
    if (start == bootOffset || at[4] == 0xDE || at[0] >= 0x80) continue;
    std::memset(at, 0, 16);
  }
}

}  // namespace disk_manager
