// The search for a standard MBR boot code on a disk whose sector 0 may carry a foreign boot manager
// or encryption loader: the boot record to send is sector 0 with its first 440 bytes taken from the
// standard code found in a following sector, the built-in bootstrap, or zeros. Functions over one
// disk's reads; safe from any thread when the disk's reads are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "agent/disks/disk_io_base.h"

namespace disk_manager {

inline constexpr std::size_t kBootCodeSize = 440;
inline constexpr std::uint64_t kBootCodeScanLimit = 2048;

struct MbrBootCode {
  std::uint64_t sector = 0;           // where the boot code came from (0: sector 0's own)
  std::vector<std::uint8_t> record;   // sector 0 with the chosen boot code
};

// `explicitSector` 0 searches; another value takes that sector's code. Sectors that cannot be read
// are skipped by the search and never give code; an explicit sector that cannot be read gives none.
std::optional<MbrBootCode> FindMbrBootCode(const DiskIOBaseIf& disk, bool expectBootable,
                                           std::uint64_t explicitSector);
bool IsUsableMbr(const std::vector<std::uint8_t>& sector, std::uint32_t sectorSize, std::uint64_t diskSize,
                 bool expectBootable);
bool HasBootMessages(const std::vector<std::uint8_t>& sector);

// The agent's own bootstrap: chains to the active partition's boot sector (assembled at build time).
const std::array<std::uint8_t, kBootCodeSize>& BuiltInBootstrap();

}  // namespace disk_manager
