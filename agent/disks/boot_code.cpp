/*
 * Picks the boot code for a disk's boot record by reading sectors from the start of the disk until
 * one passes both tests: a plausible partition table and the messages of a standard boot code. The
 * search works on two buffers, the sector under test and a copy of sector 0. The copy is what gets
 * returned, so its partition table and signature survive whichever code is chosen. An explicitly
 * named sector bypasses both tests and the scan.
 */
#include "agent/disks/boot_code.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/logging/log_manager.h"
#include "winsim/storage/byte_layout.h"

using winsim::storage::GetLe;

namespace disk_manager {
namespace {

constexpr std::size_t kEntryTable = 446;
constexpr std::size_t kWindowEnd = 447;

// Counts the consecutive non-empty NUL-terminated texts from `start` inside [start, kWindowEnd).
int TextsInWindow(const std::vector<std::uint8_t>& sector, std::size_t start) {
  int count = 0;
  std::size_t at = start;
  while (at < kWindowEnd) {
    std::size_t end = at;
    while (end < kWindowEnd && sector[end] != 0) ++end;
    // Stops at an empty text or at one with no NUL before the window ends. The bytes "ab", 0, "c",
    // 0, 0 count as 2: the third text starts on a NUL.
    if (end == at || end >= kWindowEnd) break;
    ++count;
    at = end + 1;
  }
  return count;
}

}  // namespace

bool IsUsableMbr(const std::vector<std::uint8_t>& sector, std::uint32_t sectorSize, std::uint64_t diskSize,
                 bool expectBootable) {
  if (sector.size() < 512 || sector[510] != 0x55 || sector[511] != 0xAA) return false;
  bool active = false;
  for (int e = 0; e < 4; ++e) {
    const std::uint8_t* entry = sector.data() + kEntryTable + e * 16;
    if (entry[0] == 0) continue;
    // Start and length are 32-bit sector counts, so they are added in 64 bits to avoid wrapping.
    // Start 2048 with 204800 sectors ends at 206848, or 105906176 bytes at 512 per sector; a
    // partition that ends exactly at the disk's end passes.
    const std::uint64_t end = static_cast<std::uint64_t>(GetLe<std::uint32_t>(entry, 8)) + GetLe<std::uint32_t>(entry, 12);
    if (end * sectorSize > diskSize) return false;
    if (entry[0] >= 0x80) active = true;
  }
  return active || !expectBootable;
}

bool HasBootMessages(const std::vector<std::uint8_t>& sector) {
  if (sector.size() < 512) return false;
  const std::string_view text(reinterpret_cast<const char*>(sector.data()), 512);
  if (text.find("Invalid partition table") != std::string_view::npos &&
      text.find("Error loading operating system") != std::string_view::npos &&
      text.find("Missing operating system") != std::string_view::npos)
    return true;
  // Boot code with other wording is recognised by shape: exactly three texts in a row from one of
  // these offsets. The size check above keeps the window inside the sector.
  for (std::size_t start : {355u, 354u, 300u})
    if (TextsInWindow(sector, start) == 3) return true;
  return false;
}

std::optional<MbrBootCode> FindMbrBootCode(const DiskIOBaseIf& disk, bool expectBootable,
                                           std::uint64_t explicitSector) {
  CLogManager& log = CLogManager::GetInstance();
  const std::wstring name = disk.GetName();
  std::vector<std::uint8_t> head = disk.ReadSector(0);
  if (head.size() < 512) {
    log.LogError(kLogToFile, L"%s: Cannot read valid head MBR\r\n", name);
    return std::nullopt;
  }
  std::uint64_t found = 0;
  std::vector<std::uint8_t> candidate;
  if (explicitSector != 0) {
    candidate = disk.ReadSector(explicitSector);
    if (candidate.size() < 512) {
      log.LogError(kLogToFile, L"%s: Cannot read boot code sector %llu\r\n", name,
                   static_cast<unsigned long long>(explicitSector));
      return std::nullopt;
    }
    found = explicitSector;
  } else {
    const std::uint32_t sectorSize = disk.GetSectorSize();
    const std::uint64_t diskSize = disk.GetDiskSize();
    if (diskSize == 0) {
      log.LogError(kLogToFile, L"%s: Drive size is zero\r\n", name);
      return std::nullopt;
    }
    std::uint64_t limit = 0xFFFFFFFFu;
    for (int e = 0; e < 4; ++e) {
      const std::uint8_t* entry = head.data() + kEntryTable + e * 16;
      if (entry[0] != 0) limit = std::min<std::uint64_t>(limit, GetLe<std::uint32_t>(entry, 8));
    }
    // The scan stays below the first partition start collected above and below the fixed cap: a
    // start of 63 scans sectors 0 to 62, a start of 1000000 scans 0 to 2047.
    limit = std::min(limit, kBootCodeScanLimit);
    bool done = false;
    std::uint64_t i = 0;
    for (; i < limit && !done; ++i) {
      candidate = i == 0 ? head : disk.ReadSector(i);
      if (candidate.size() < 512) continue;  // never take code from a sector that cannot be read
      if (IsUsableMbr(candidate, sectorSize, diskSize, expectBootable) && HasBootMessages(candidate)) {
        log.LogRaw(kLogToFile, L"%s: Microsoft MBR found at sector %lu\r\n", name, static_cast<std::uint32_t>(i));
        found = i;
        done = true;
      } else if (std::memcmp(candidate.data() + 2, "DESlock", 7) == 0) {
        log.LogRaw(kLogToFile, L"%s: DesLock MBR found at sector %lu. Overwriting\r\n", name,
                   static_cast<std::uint32_t>(i));
        // Both buffers get the bootstrap because the copy at the end is skipped when this match is
        // sector 0 itself.
        std::copy(BuiltInBootstrap().begin(), BuiltInBootstrap().end(), candidate.begin());
        std::copy(BuiltInBootstrap().begin(), BuiltInBootstrap().end(), head.begin());
        found = i;
        done = true;
      } else if (i == 0) {
        log.LogRaw(kLogToFile, L"%s: Scanning alternative boot code in sectors 1 to %lu (Sector size: %lu , Drive size: %lld)\r\n",
                   name, static_cast<std::uint32_t>(limit - 1), sectorSize, static_cast<long long>(diskSize));
      }
    }
    if (!done) {
      log.LogWarning(kLogToFile, L"%s: No suitable MBR found\r\n", name);
      if (expectBootable) {
        log.LogWarning(kLogToFile, L"%s: Use boot code from sector #0, because expect bootable\r\n", name);
        return std::nullopt;
      }
      log.LogWarning(kLogToFile, L"%s: Clean boot code\r\n", name);
      candidate.assign(512, 0);
      // Zeroed here as well as in the candidate, since a limit of 0 makes the found sector 0 and
      // skips the final copy.
      std::fill(head.begin(), head.begin() + kBootCodeSize, 0);
      found = limit;
    }
  }
  // Only the first 440 bytes move, so the disk signature and partition table of sector 0 stay as
  // read.
  if (found != 0) {
    log.LogRaw(kLogToFile, L"Overwriting MBR bootstrap code with MBR at %ld \r\n", static_cast<std::int32_t>(found));
    std::copy(candidate.begin(), candidate.begin() + kBootCodeSize, head.begin());
  }
  return MbrBootCode{found, std::move(head)};
}

}  // namespace disk_manager
