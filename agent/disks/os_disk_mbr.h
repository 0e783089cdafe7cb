// The OS disk's boot record as the system information records it: sector 0 as it is, and a patched
// copy that boots the Windows volume alone (a standard boot code, and on MBR systems only the entries
// that starting Windows needs). Functions over one disk's reads; safe from any thread when those are.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "agent/disks/disk_io_base.h"

namespace disk_manager {

struct OsDiskMbr {
  std::vector<std::uint8_t> unchanged;  // sector 0 (512 bytes)
  std::vector<std::uint8_t> patched;
  bool takenElsewhere = false;  // the boot code came from a sector other than 0
};

// Reads sector 0 of `disk` and builds both copies; empty (logged) when sector 0 cannot be read.
std::optional<OsDiskMbr> ReadOsDiskMbrFrom(const DiskIOBaseIf& disk, bool gptSystem, std::uint64_t bootOffset);
// Takes the boot code from the BOOT_SECTOR setting's sector, or searches for it; true when it came
// from a sector other than 0.
bool ApplyBootSectorSetting(std::vector<std::uint8_t>& record, const DiskIOBaseIf& disk, bool gptSystem);
// Zeroes every entry that neither starts at `bootOffset`, nor has type 0xDE, nor is active.
void ClearOtherEntries(std::vector<std::uint8_t>& record, std::uint32_t sectorSize, std::uint64_t bootOffset);

}  // namespace disk_manager
