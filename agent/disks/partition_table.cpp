/*
 * Reads MBR and GPT partition tables into memory and produces copies in which the partitions of
 * excluded volumes are hidden. The constructors do all the reading and keep the raw sectors as
 * Here blocks (byte offset, size, optional bytes) next to the parsed partitions. GetPatchedSectors
 * and GetPatchedBlocks then work on copies of those blocks, so they can be called repeatedly with
 * different exclusions. Entries are changed, not removed, so the partition numbering stays the
 * same.
 */
#include "agent/disks/partition_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "agent/disks/gpt_patcher.h"
#include "common/logging/log_manager.h"
#include "winsim/storage/byte_layout.h"

using winsim::storage::GetLe;

namespace disk_manager {
namespace {

constexpr std::size_t kEntryTable = 446;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kGptEntrySize = 128;
constexpr std::uint8_t kTypeNtfs = 0x07;
constexpr std::uint8_t kTypeHiddenNtfs = 0x17;

// A GUID's text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in its on-disk byte order.
Guid GuidFromText(const char* text) {
  unsigned d1, d2, d3, b[8];
  std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
              &b[6], &b[7]);
  Guid g{};
  // The first three fields are stored little-endian, so "C12A7328" becomes the bytes 28 73 2A C1.
  // The last eight bytes keep the order of the text.
  for (int i = 0; i < 4; ++i) g[i] = static_cast<std::uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<std::uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<std::uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<std::uint8_t>(b[i]);
  return g;
}

const Guid& EfiSystemGuid() {
  static const Guid g = GuidFromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  return g;
}
const Guid& MsReservedGuid() {
  static const Guid g = GuidFromText("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  return g;
}
const Guid& RecoveryGuid() {
  static const Guid g = GuidFromText("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
  return g;
}
const Guid& BasicDataGuid() {
  static const Guid g = GuidFromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  return g;
}
const Guid& LdmMetadataGuid() {
  static const Guid g = GuidFromText("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
  return g;
}

Guid GuidAt(const std::uint8_t* bytes) {
  Guid g;
  std::memcpy(g.data(), bytes, g.size());
  return g;
}

// Both types are links to an extended boot record, one for CHS and one for LBA addressing, and are
// followed instead of being listed as partitions.
bool IsExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F; }

// Must hold before `bytes` is dereferenced. It is false for the empty block of a failed read and
// for a region recorded without bytes.
bool HasData(const Here& here) { return here.size > 0 && here.bytes && !here.bytes->empty(); }

// The GPT header at `lba` as a block, or a zero block (with its WARN line).
Here ReadGptHeader(const DiskIOBaseIf& disk, std::uint64_t lba) {
  CLogManager& log = CLogManager::GetInstance();
  std::vector<std::uint8_t> data = disk.ReadSector(lba);
  if (data.size() < 512) {
    log.LogWarning(kLogToFile, L"Cannot read GPT header at sector %lli, readed:%d\r\n", static_cast<long long>(lba),
                   static_cast<int>(data.size()));
    return {};
  }
  // Offset 12 holds the header size, and a header announcing 0 is refused along with one lacking
  // the signature. The CRCs are not compared here.
  if (GetLe<std::uint32_t>(data.data(), 12) == 0 || std::memcmp(data.data(), "EFI PART", 8) != 0) {
    log.LogWarning(kLogToFile, L"Readed GPT header at sector %lli is invalid\r\n", static_cast<long long>(lba));
    return {};
  }
  const std::uint32_t count = GetLe<std::uint32_t>(data.data(), 80);
  // A large count is logged but the header is still accepted; the loops over the entries apply
  // their own limit.
  if (count > GPTPartitionTable::kMaxEntries) log.LogWarning(kLogToFile, L"Count of partitions too big: %u\r\n", count);
  const std::uint32_t sectorSize = disk.GetSectorSize();
  return Here{static_cast<std::int64_t>(lba * sectorSize), sectorSize, std::move(data)};
}

// `header` must have passed HasData. The array position comes from that header's own field at
// offset 72, so the primary and the backup header each lead to their own array.
Here ReadGptArray(const DiskIOBaseIf& disk, const Here& header) {
  const std::uint64_t lba = GetLe<std::uint64_t>(header.bytes->data(), 72);
  const std::uint32_t sectorSize = disk.GetSectorSize();
  // At least one sector is read, which matters when a sector is larger than the whole array. The
  // surplus is cut off after the read.
  const std::uint32_t sectors = std::max<std::uint32_t>(1, GPTPartitionTable::kArrayBytes / sectorSize);
  std::vector<std::uint8_t> data = disk.ReadSectors(lba, sectors);
  // A short read is dropped entirely, so an array block is either complete or empty.
  if (data.size() < static_cast<std::uint64_t>(sectors) * sectorSize) {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"Cannot read GPT table at sector %lli, readed:%d\r\n",
                                          static_cast<long long>(lba), static_cast<int>(data.size()));
    return {};
  }
  data.resize(std::min<std::size_t>(data.size(), GPTPartitionTable::kArrayBytes));
  return Here{static_cast<std::int64_t>(lba * sectorSize), static_cast<std::int64_t>(data.size()), std::move(data)};
}

// Hides the qualifying entries of one header/array pair and recomputes its CRCs; a pair whose
// announced array does not fit in the bytes read is left as read.
void PatchGptPair(Here& header, Here& array, const VolumeLayoutMap& excludedVolumes) {
  CLogManager& log = CLogManager::GetInstance();
  std::vector<std::uint8_t>& h = *header.bytes;
  std::vector<std::uint8_t>& a = *array.bytes;
  const std::uint32_t count = GetLe<std::uint32_t>(h.data(), 80);
  const std::uint32_t entrySize = GetLe<std::uint32_t>(h.data(), 84);
  // The product is formed in 64 bits, since a damaged count could wrap around in 32 bits and pass
  // the comparison.
  if (entrySize != kGptEntrySize || static_cast<std::uint64_t>(count) * entrySize > a.size()) {
    log.LogWarning(kLogToFile,
                   L"GPT header at offset %lli is not patched: %u entries of %u bytes exceed the %u bytes read\r\n",
                   static_cast<long long>(header.skip), count, entrySize, static_cast<unsigned>(a.size()));
    return;
  }
  for (std::uint32_t i = 0; i < std::min(count, GPTPartitionTable::kMaxEntries); ++i) {
    std::uint8_t* entry = a.data() + i * kGptEntrySize;
    const Guid type = GuidAt(entry);
    const std::uint64_t attrs = GetLe<std::uint64_t>(entry, 48);
    // What remains is a plain basic data partition. Left alone are unused entries, the reserved,
    // recovery and EFI system types, entries with one of the attribute bits 0 to 2 set, and those
    // already hidden (bit 62) or without a drive letter (bit 63).
    if (GetLe<std::uint32_t>(entry, 0) == 0 || type == MsReservedGuid() || type == RecoveryGuid() ||
        type == EfiSystemGuid() || (attrs & 0x7) != 0 || (attrs & (1ull << 62)) != 0 || (attrs & (1ull << 63)) != 0 ||
        type != BasicDataGuid())
      continue;
    // The unique GUID at offset 16 is turned into the same text form as the map's keys, so the
    // lookup depends on VolumeKeyOf keeping its exact format.
    const std::string key = GPTPartitionTable::VolumeKeyOf(GuidAt(entry + 16));
    if (excludedVolumes.find(key) == excludedVolumes.end()) continue;
    // Bit 62 is the hidden attribute of basic data partitions. Attributes of 0 become
    // 0x4000000000000000, so byte 55 of the entry changes to 0x40.
    const std::uint64_t hidden = attrs | (1ull << 62);
    for (int b = 0; b < 8; ++b) entry[48 + b] = static_cast<std::uint8_t>(hidden >> (8 * b));
    log.LogInfo(kLogToFile, L"Exclude partition %S from GPT table\r\n", key);
  }
  // Must follow the loop, because the array CRC covers the attributes just changed and the header
  // CRC in turn covers the stored array CRC.
  GptPatcher::UpdateCrcs(h, a);
}

}  // namespace

bool GPTPartition::IsEfiSystemPartition() const { return type_ == EfiSystemGuid(); }

std::vector<std::pair<std::uint64_t, std::uint64_t>> PartitionTable::GetPartitionRanges(std::uint32_t sectorSize) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& partition : partitions_) ranges.push_back(partition->GetExtent(sectorSize));
  return ranges;
}

MBRPartitionTable::MBRPartitionTable(const DiskIOBaseIf& disk) : sectorSize_(disk.GetSectorSize()) {
  ReadTable(disk, 0, 0);
}

// Reads one boot record and follows its extended entries recursively. Links inside the chain count
// from the first extended record, `extendedBase`, while logical partitions count from the record
// that lists them. With the extended partition at sector 1000, a logical entry of 63 there starts
// at 1063, and a link of 5000 leads to sector 6000, whose own entry of 63 starts at 6063.
void MBRPartitionTable::ReadTable(const DiskIOBaseIf& disk, std::uint64_t sector, std::uint64_t extendedBase) {
  CLogManager& log = CLogManager::GetInstance();
  // Each sector is read once and the chain is bounded, so a damaged or crafted chain ends.
  if (std::find(visited_.begin(), visited_.end(), sector) != visited_.end()) {
    log.LogWarning(kLogToFile, L"Extended boot record at sector %llu was already read; chain ends\r\n",
                   static_cast<unsigned long long>(sector));
    return;
  }
  // `visited_` also holds sector 0, so the comparison admits that sector plus
  // kMaxLogicalPartitions extended records.
  if (visited_.size() > kMaxLogicalPartitions) {
    log.LogWarning(kLogToFile, L"Extended boot record at sector %llu exceeds %u logical partitions; chain ends\r\n",
                   static_cast<unsigned long long>(sector), static_cast<unsigned>(kMaxLogicalPartitions));
    return;
  }
  // Noted before the read, so a sector that cannot be read counts too and is not tried again.
  visited_.push_back(sector);
  std::vector<std::uint8_t> data = disk.ReadSector(sector);
  if (data.size() < 512) {
    log.LogWarning(kLogToFile, L"Cannot read MBR sector at %lld\r\n", static_cast<long long>(sector));
    return;
  }
  // `data` is copied, not moved: the loop below still points into it, and the recursive calls
  // append to `regions_`, which may relocate its elements.
  regions_.push_back(
      Here{static_cast<std::int64_t>(sector * sectorSize_), static_cast<std::int64_t>(sectorSize_), data});
  for (int e = 0; e < 4; ++e) {
    const std::uint8_t* entry = data.data() + kEntryTable + e * kEntrySize;
    const std::uint8_t type = entry[4];
    const std::uint64_t field = GetLe<std::uint32_t>(entry, 8);
    const std::uint64_t count = GetLe<std::uint32_t>(entry, 12);
    const bool extended = IsExtended(type);
    const std::uint64_t first = (extended && sector != 0 ? extendedBase : sector) + field;
    if (first == 0 || count == 0) continue;
    if (extended) {
      // A link found in sector 0 becomes the base for its whole chain; deeper records pass the
      // same base on.
      ReadTable(disk, first, sector == 0 ? first : extendedBase);
    } else {
      partitions_.push_back(std::make_unique<MBRPartition>(first, count, entry[0], type));
    }
  }
}

std::vector<Here> MBRPartitionTable::GetPatchedSectors(const VolumeLayoutMap& excludedVolumes) const {
  CLogManager& log = CLogManager::GetInstance();
  std::vector<Here> sectors = regions_;
  for (Here& region : sectors) {
    if (!HasData(region) || region.bytes->size() < 512) continue;
    for (int e = 0; e < 4; ++e) {
      std::uint8_t* entry = region.bytes->data() + kEntryTable + e * kEntrySize;
      const std::uint64_t count = GetLe<std::uint32_t>(entry, 12);
      // Candidates are NTFS-type entries (0x07) that are in use and not marked active, so an
      // active partition stays visible even if its volume is excluded.
      if (count == 0 || entry[4] != kTypeNtfs || entry[0] >= 0x80) continue;
      // An entry of this type counts from the record that holds it, in sector 0 as in an extended
      // record, so the region's own offset is the base. With 512-byte sectors, start 2048 and
      // count 204800 in sector 0 span bytes 1048576 to 105906176, the end being exclusive.
      const std::uint64_t start =
          static_cast<std::uint64_t>(region.skip) + static_cast<std::uint64_t>(GetLe<std::uint32_t>(entry, 8)) * sectorSize_;
      const std::uint64_t end = start + count * sectorSize_;
      for (const auto& [key, layout] : excludedVolumes) {
        if (layout.extents.empty()) continue;
        const VolumeDiskExtent& extent = layout.extents.front();
        const auto offset = static_cast<std::uint64_t>(extent.diskOffset);
        // The volume must lie completely inside the partition; ending exactly at `end` is allowed.
        // Negative values are tested first, because their unsigned forms would make the range
        // comparison meaningless.
        if (extent.diskOffset < 0 || extent.length < 0 || offset < start ||
            offset + static_cast<std::uint64_t>(extent.length) > end)
          continue;
        // Hiding the partition would affect a volume that also uses other extents, so such a
        // volume is skipped and the search goes on with the next one.
        if (layout.extents.size() != 1 || layout.style != kVolumeStyleSimple) {
          log.LogWarning(kLogToFile, L"Skip exclusion volume %s, because it is dynamic volume\r\n", layout.volumeName);
          continue;
        }
        entry[4] = kTypeHiddenNtfs;
        log.LogInfo(kLogToFile, L"Exclude partition for volume %S from MBR table\r\n", key);
        break;
      }
    }
  }
  return sectors;
}

// Fills `blocks_` in a fixed order: primary header, primary array, backup header, backup array.
// Without a valid primary header it stops with no partitions, as the backup's position is read
// from that header.
GPTPartitionTable::GPTPartitionTable(const DiskIOBaseIf& disk) {
  CLogManager& log = CLogManager::GetInstance();
  const std::uint32_t sectorSize = disk.GetSectorSize();
  blocks_[0] = ReadGptHeader(disk, 1);
  if (!HasData(blocks_[0])) {
    log.LogError(kLogToFile, L"disk_manager::GPTPartitionTable::GPTPartitionTable: Cannot read gpt main sector.\r\n");
    return;
  }
  const std::vector<std::uint8_t>& header = *blocks_[0].bytes;
  blocks_[1] = ReadGptArray(disk, blocks_[0]);
  if (HasData(blocks_[1])) {
    const std::vector<std::uint8_t>& array = *blocks_[1].bytes;
    const std::uint32_t count = std::min(GetLe<std::uint32_t>(header.data(), 80), kMaxEntries);
    // Bounded by the announced count, by kMaxEntries and by the bytes actually read, so a damaged
    // header cannot lead past the array.
    for (std::uint32_t i = 0; i < count && (i + 1) * kGptEntrySize <= array.size(); ++i) {
      const std::uint8_t* entry = array.data() + i * kGptEntrySize;
      const std::uint64_t first = GetLe<std::uint64_t>(entry, 32);
      const std::uint64_t last = GetLe<std::uint64_t>(entry, 40);
      if (first == 0 || last < first) continue;
      // The last sector is inclusive: 2048 to 206847 makes 204800 sectors.
      const std::uint64_t sectors = last - first + 1;
      auto partition = std::make_unique<GPTPartition>(first, sectors, GuidAt(entry), GuidAt(entry + 16));
      if (partition->GetTypeGuid() == LdmMetadataGuid()) {
        const auto [offset, length] = partition->GetExtent(sectorSize);
        // Recorded with position and length but without bytes, so the contents of the LDM metadata
        // partition are not loaded here.
        regions_.push_back(Here{static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length), std::nullopt});
      }
      partitions_.push_back(std::move(partition));
    }
  }
  // Reached even when the primary array could not be read, so the backup blocks may be present
  // while the partition list is empty.
  const std::uint64_t alternate = GetLe<std::uint64_t>(header.data(), 32);
  blocks_[2] = ReadGptHeader(disk, alternate);
  if (!HasData(blocks_[2])) {
    log.LogError(kLogToFile, L"disk_manager::GPTPartitionTable::GPTPartitionTable: Cannot read gpt backup sector %lld.\r\n",
                 static_cast<long long>(alternate));
    return;
  }
  blocks_[3] = ReadGptArray(disk, blocks_[2]);
}

std::array<Here, 4> GPTPartitionTable::GetPatchedBlocks(const VolumeLayoutMap& excludedVolumes) const {
  std::array<Here, 4> blocks = blocks_;
  // With nothing to exclude, the blocks go out exactly as read, including their stored CRCs.
  if (excludedVolumes.empty()) return blocks;
  // The indexes are those of the two headers, each followed by its array. The pairs are patched
  // independently, so a missing backup does not keep the primary from being patched.
  for (int pair : {0, 2}) {
    if (HasData(blocks[pair]) && HasData(blocks[pair + 1])) PatchGptPair(blocks[pair], blocks[pair + 1], excludedVolumes);
  }
  return blocks;
}

// Gives lowercase hex digits with the first three fields read as little-endian; changing the
// format would break the lookup of excluded volumes.
std::string GPTPartitionTable::VolumeKeyOf(const Guid& g) {
  char text[64];
  std::snprintf(text, sizeof text, "\\\\?\\Volume{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                GetLe<std::uint32_t>(g.data(), 0), GetLe<std::uint16_t>(g.data(), 4), GetLe<std::uint16_t>(g.data(), 6),
                g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

}  // namespace disk_manager
