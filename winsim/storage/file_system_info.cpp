/*
 * Reads what a volume image records about itself: boot sectors, FATs and the first MFT record
 * straight from its bytes, the NTFS bitmap and label through libfsntfs. The boot sector is decoded
 * first, and its facts give the offsets, sizes and cluster count that later reads depend on, so
 * facts passed in must come from the same image. A decoder that rejects a value leaves the facts
 * at their defaults with kind unknown, and calls that need cluster allocation then answer
 * kErrorInvalidFunction. Nothing is cached between calls.
 */
#include "winsim/storage/file_system_info.h"

#include <fcntl.h>
#include <libfsntfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "winsim/files/unique_fd.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/fsntfs_volume.h"
#include "winsim/storage/ntfs_mft.h"
#include "winsim/text/utf.h"

namespace winsim::storage {
namespace {

bool ReadAt(int fd, std::uint64_t offset, std::size_t size, std::string* out) {
  // Offsets and sizes come from the image's own structures: a range past its end is not read, nor
  // is a buffer sized for it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an offset
  // + size that could overflow. With a length of 1000 and an offset of 900, a size of 200 is
  // refused because only 100 bytes remain.
  if (offset > length || size > length - offset) return false;
  out->assign(size, '\0');
  std::size_t done = 0;
  // pread may return fewer bytes than asked for, so it is repeated until the range is full; an end
  // of file before that is a failure.
  while (done < size) {
    ssize_t n = ::pread(fd, out->data() + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadFileAt(const std::filesystem::path& image, std::uint64_t offset, std::size_t size, std::string* out) {
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && ReadAt(fd.get(), offset, size, out);
}

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, 6 & 5 is 4. Zero would
// pass that test too, hence the separate check.
bool IsPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::wstring TrimmedLabel(const char* raw, std::size_t size) {
  std::string text(raw, size);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  // FAT's placeholder for a volume without a label. It is compared after trimming because the
  // field is padded to 11 bytes.
  if (text == "NO NAME") text.clear();
  std::wstring out;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into wrong wide
  // characters.
  for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));  // OEM bytes, ASCII in practice
  return out;
}

// Checks every size before it writes to *f, so a rejected sector leaves kind unknown. The nonzero
// sector and cluster sizes this ensures are relied on by later divisions.
void DecodeNtfs(const std::string& b, BootSectorFacts* f) {
  const std::uint32_t bps = GetLe<std::uint16_t>(b.data(), 0x0B);
  const std::uint8_t spcCode = static_cast<std::uint8_t>(b[0x0D]);
  // Codes past 0x80 are shifts; a shift or a size past 32 bits is no NTFS the answers could describe.
  constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 31;
  if (spcCode > 0x80 && 256 - spcCode > 31) return;
  // Up to 0x80 the byte is the count itself, so 8 means 8 sectors; above that it is a negated
  // exponent, so 0xF4 (244) gives 1 << 12, or 4096 sectors.
  const std::uint64_t spc = spcCode <= 0x80 ? spcCode : (std::uint64_t{1} << (256 - spcCode));
  if (!IsPowerOfTwo(bps) || bps < 256 || !IsPowerOfTwo(spc) || bps * spc > kSizeLimit) return;
  // Signed on purpose: a positive value counts clusters per file record, a negative one is an
  // exponent in bytes. 0xF6 reads as -10 and gives 1 << 10, or 1024 bytes.
  const auto record = static_cast<std::int8_t>(b[0x40]);
  if (record <= 0 && -record > 31) return;
  const std::uint64_t recordBytes = record > 0 ? static_cast<std::uint64_t>(record) * bps * spc : (std::uint64_t{1} << (-record));
  if (recordBytes > kSizeLimit) return;
  f->kind = FileSystemKind::ntfs;
  f->bytesPerSector = bps;
  f->bytesPerCluster = static_cast<std::uint32_t>(bps * spc);
  f->totalSectors = GetLe<std::uint64_t>(b.data(), 0x28);
  f->totalClusters = f->totalSectors / spc;
  f->mftLcn = GetLe<std::uint64_t>(b.data(), 0x30);
  f->mftMirrorLcn = GetLe<std::uint64_t>(b.data(), 0x38);
  f->bytesPerFileRecord = static_cast<std::uint32_t>(recordBytes);
  f->serial = GetLe<std::uint64_t>(b.data(), 0x48);
}

// Works out the area in front of the data clusters, then derives the kind from the cluster count.
// For a floppy with 2880 sectors of 512 bytes, 1 reserved sector, 2 FATs of 9 sectors and 224 root
// entries, that area is 1 + 18 + 14 = 33 sectors; at one sector per cluster 2847 clusters remain,
// which makes it FAT12.
void DecodeFat(const std::string& b, BootSectorFacts* f) {
  const std::uint32_t bps = GetLe<std::uint16_t>(b.data(), 0x0B);
  const std::uint32_t spc = static_cast<std::uint8_t>(b[0x0D]);
  const std::uint32_t reserved = GetLe<std::uint16_t>(b.data(), 0x0E);
  const std::uint32_t fats = static_cast<std::uint8_t>(b[0x10]);
  const std::uint32_t rootEntries = GetLe<std::uint16_t>(b.data(), 0x11);
  std::uint64_t total = GetLe<std::uint16_t>(b.data(), 0x13);
  // The 16-bit count is 0 when the volume is too large for it or is FAT32; the 32-bit field then
  // holds the total.
  if (total == 0) total = GetLe<std::uint32_t>(b.data(), 0x20);
  std::uint64_t fatSectors = GetLe<std::uint16_t>(b.data(), 0x16);
  // FAT32 leaves the 16-bit FAT size at 0 and stores a 32-bit one, so this also tells where the
  // extended boot record lies.
  const bool fat32Layout = fatSectors == 0;
  if (fat32Layout) fatSectors = GetLe<std::uint32_t>(b.data(), 0x24);
  if (!IsPowerOfTwo(bps) || bps < 512 || !IsPowerOfTwo(spc) || fats == 0 || reserved == 0 || fatSectors == 0) return;
  // Root entries take 32 bytes each, rounded up to whole sectors; 224 entries fill 14 sectors of
  // 512 bytes. FAT32 has no fixed root area, and 0 entries give 0 sectors.
  const std::uint64_t rootSectors = (rootEntries * 32ull + bps - 1) / bps;
  const std::uint64_t meta = reserved + fats * fatSectors + rootSectors;
  // Leaves at least one sector for data and keeps the subtraction below from wrapping.
  if (total <= meta) return;
  f->bytesPerSector = bps;
  f->bytesPerCluster = bps * spc;
  f->totalSectors = total;
  f->totalClusters = (total - meta) / spc;
  // The FAT type is defined by the cluster count alone, whatever type text the boot sector
  // carries.
  f->kind = f->totalClusters < 4085 ? FileSystemKind::fat12
            : f->totalClusters < 65525 ? FileSystemKind::fat16 : FileSystemKind::fat32;
  f->fatOffset = static_cast<std::uint64_t>(reserved) * bps;
  f->fatBytes = fatSectors * bps;
  f->dataSectors = meta;
  const std::size_t ext = fat32Layout ? 0x40 : 0x24;  // the extended boot record
  // 0x29 marks the serial and label fields as present; without it serial stays 0 and the label
  // empty.
  if (static_cast<std::uint8_t>(b[ext + 2]) == 0x29) {
    f->serial = GetLe<std::uint32_t>(b.data(), ext + 3);
    f->bootLabel = TrimmedLabel(b.data() + ext + 7, 11);
  }
}

void DecodeExfat(const std::string& b, BootSectorFacts* f) {
  const std::uint32_t bpsShift = static_cast<std::uint8_t>(b[0x6C]);
  const std::uint32_t spcShift = static_cast<std::uint8_t>(b[0x6D]);
  // Allows sectors of 512 to 4096 bytes and clusters up to 1 << 25 bytes (32 MiB), so the shifts
  // below stay within 32 bits. Shifts of 9 and 8 give 512-byte sectors and 128 KiB clusters.
  if (bpsShift < 9 || bpsShift > 12 || bpsShift + spcShift > 25) return;
  f->kind = FileSystemKind::exfat;
  f->bytesPerSector = 1u << bpsShift;
  f->bytesPerCluster = 1u << (bpsShift + spcShift);
  f->totalSectors = GetLe<std::uint64_t>(b.data(), 0x48);
  f->totalClusters = GetLe<std::uint32_t>(b.data(), 0x5C);
  f->serial = GetLe<std::uint32_t>(b.data(), 0x64);
}

WinError ReadNtfsBitmapBits(const std::filesystem::path& image, const BootSectorFacts& facts,
                            std::vector<std::uint8_t>* out) {
  NtfsVolume ntfs;
  if (!ntfs.Open(image)) return kErrorInvalidData;
  libfsntfs_file_entry_t* bitmap = nullptr;
  // MFT record 6 is $Bitmap on every NTFS volume, so no lookup by name is needed.
  if (libfsntfs_volume_get_file_entry_by_index(ntfs.volume, 6, &bitmap, nullptr) != 1) return kErrorInvalidData;
  // Declared after ntfs, so the entry is freed before the volume it came from is destroyed, on the
  // error returns as well.
  std::unique_ptr<libfsntfs_file_entry_t*, void (*)(libfsntfs_file_entry_t**)> owner(
      &bitmap, [](libfsntfs_file_entry_t** e) { libfsntfs_file_entry_free(e, nullptr); });
  // One bit per cluster, rounded up to whole bytes: 1001 clusters need 126 bytes.
  const std::uint64_t bytes = (facts.totalClusters + 7) / 8;
  // A boot sector may claim any count; a bitmap larger than the image holding it is not its own.
  if (!FitsInImage(image, bytes)) return kErrorInvalidData;
  std::vector<std::uint8_t>& bits = *out;
  bits.assign(bytes, 0);
  std::uint64_t done = 0;
  while (done < bytes) {
    ssize_t n = libfsntfs_file_entry_read_buffer_at_offset(bitmap, bits.data() + done, bytes - done,
                                                           static_cast<off64_t>(done), nullptr);
    // A $Bitmap shorter than the cluster count needs is an error; bytes beyond that need are never
    // asked for.
    if (n <= 0) return kErrorInvalidData;
    done += static_cast<std::uint64_t>(n);
  }
  return kErrorSuccess;
}

WinError CountNtfsFree(const std::filesystem::path& image, const BootSectorFacts& facts, std::uint64_t* free) {
  std::vector<std::uint8_t> bits;
  if (WinError error = ReadNtfsBitmapBits(image, facts, &bits); error != kErrorSuccess) return error;
  std::uint64_t used = 0;
  // Counts bit by bit up to totalClusters because the last byte may hold padding bits that stand
  // for no cluster. The lowest bit comes first: cluster 10 is bit 2 of byte 1.
  for (std::uint64_t c = 0; c < facts.totalClusters; ++c) used += (bits[c / 8] >> (c % 8)) & 1;
  *free = facts.totalClusters - used;
  return kErrorSuccess;
}

// Bit i set where the FAT entry of data cluster i + 2 is not 0 (allocated, bad or end of chain).
WinError ReadFatBits(const std::filesystem::path& image, const BootSectorFacts& facts, std::vector<std::uint8_t>* bits) {
  std::string fat;
  if (!ReadFileAt(image, facts.fatOffset, facts.fatBytes, &fat)) return kErrorInvalidData;
  // The FAT must hold an entry for every cluster the boot sector claims before the bitmap is sized
  // by that claim.
  const std::uint64_t entries = facts.totalClusters + 2;
  // Entries take 4 bytes in FAT32, 2 in FAT16 and 12 bits in FAT12, where the sum rounds up: 2849
  // entries need 4274 bytes.
  const std::uint64_t needed = facts.kind == FileSystemKind::fat32   ? entries * 4
                               : facts.kind == FileSystemKind::fat16 ? entries * 2
                                                                     : (entries * 3 + 1) / 2;
  if (fat.size() < needed) return kErrorInvalidData;
  bits->assign((facts.totalClusters + 7) / 8, 0);
  // FAT entries 0 and 1 are reserved, so data clusters are numbered from 2.
  for (std::uint64_t c = 2; c < facts.totalClusters + 2; ++c) {
    std::uint32_t entry = 0;
    if (facts.kind == FileSystemKind::fat32) {
      if (c * 4 + 4 > fat.size()) return kErrorInvalidData;
      // Only the low 28 bits of a FAT32 entry belong to the cluster value; the top 4 are reserved
      // and must not make a free cluster look used.
      entry = GetLe<std::uint32_t>(fat.data(), c * 4) & 0x0FFFFFFF;
    } else if (facts.kind == FileSystemKind::fat16) {
      if (c * 2 + 2 > fat.size()) return kErrorInvalidData;
      entry = GetLe<std::uint16_t>(fat.data(), c * 2);
    } else {
      // Two FAT12 entries share 3 bytes, so entry c starts at byte c * 1.5. Entry 2 is the low 12
      // bits of the pair at byte 3, entry 3 the high 12 bits of the pair at byte 4; byte 4 serves
      // both.
      const std::uint64_t at = c + c / 2;
      if (at + 2 > fat.size()) return kErrorInvalidData;
      const std::uint32_t pair = GetLe<std::uint16_t>(fat.data(), at);
      entry = (c & 1) ? pair >> 4 : pair & 0xFFF;
    }
    // Shifted down by 2 so that bit 0 is the first data cluster: cluster 11 becomes bit 9, which
    // is bit 1 of byte 1.
    if (entry != 0) (*bits)[(c - 2) / 8] |= static_cast<std::uint8_t>(1u << ((c - 2) % 8));
  }
  return kErrorSuccess;
}

WinError CountFatFree(const std::filesystem::path& image, const BootSectorFacts& facts, std::uint64_t* free) {
  std::vector<std::uint8_t> bits;
  if (WinError error = ReadFatBits(image, facts, &bits); error != kErrorSuccess) return error;
  std::uint64_t used = 0;
  // Whole bytes can be counted here, unlike for NTFS, because ReadFatBits starts from zeroed bytes
  // and sets bits for real clusters only.
  for (std::uint8_t byte : bits) used += static_cast<std::uint64_t>(__builtin_popcount(byte));
  *free = facts.totalClusters - used;
  return kErrorSuccess;
}

// The $DATA attribute's valid data length in MFT record 0 (its update sequence applied).
bool MftValidDataLength(const std::filesystem::path& image, const BootSectorFacts& facts, std::uint64_t* length) {
  std::string record;
  if (!ReadFileAt(image, facts.mftLcn * facts.bytesPerCluster, facts.bytesPerFileRecord, &record)) return false;
  if (record.compare(0, 4, "FILE") != 0) return false;
  // NTFS replaces the last two bytes of each sector of a record with a check value. The real bytes
  // must be put back before the attributes are walked, or a field across a sector end would read
  // wrong.
  if (!ApplyRecordFixups(&record)) return false;
  std::size_t at = GetLe<std::uint16_t>(record.data(), 0x14);
  while (at + 16 <= record.size()) {
    const std::uint32_t type = GetLe<std::uint32_t>(record.data(), at);
    const std::uint32_t size = GetLe<std::uint32_t>(record.data(), at + 4);
    // 0xFFFFFFFF ends the attribute list. Sizes under 16 are refused because a size of 0 would
    // keep the walk in place forever.
    if (type == 0xFFFFFFFF || size < 16 || at + size > record.size()) break;
    const bool nonResident = record[at + 8] != 0;
    const bool unnamed = record[at + 9] == 0;
    // Only a non-resident attribute stores a valid data length. It occupies bytes 0x38 to 0x3F, so
    // the attribute must be at least 0x40 bytes long.
    if (type == 0x80 && unnamed && nonResident && size >= 0x40) {
      *length = GetLe<std::uint64_t>(record.data(), at + 0x38);
      return true;
    }
    at += size;
  }
  return false;
}

}  // namespace

bool FitsInImage(const std::filesystem::path& image, std::uint64_t bytes) {
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(image, error);
  // On failure file_size returns the largest possible value, which any size would fit, so the
  // error must be tested as well.
  return !error && bytes <= size;
}

BootSectorFacts ReadBootSector(const std::filesystem::path& image) {
  BootSectorFacts facts;
  std::string b;
  if (!ReadFileAt(image, 0, 512, &b)) return facts;
  // NTFS and exFAT are known by the fixed text at offset 3. FAT formatters write varying text
  // there, so FAT is tried last, by the 0x55 0xAA signature together with its type text.
  if (b.compare(3, 8, "NTFS    ") == 0) {
    DecodeNtfs(b, &facts);
  } else if (b.compare(3, 8, "EXFAT   ") == 0) {
    DecodeExfat(b, &facts);
  } else if (static_cast<std::uint8_t>(b[510]) == 0x55 && static_cast<std::uint8_t>(b[511]) == 0xAA &&
             (b.compare(0x52, 5, "FAT32") == 0 || b.compare(0x36, 3, "FAT") == 0)) {
    DecodeFat(b, &facts);
  }
  return facts;
}

std::wstring FileSystemName(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::ntfs: return L"NTFS";
    case FileSystemKind::fat32: return L"FAT32";
    // Windows reports both kinds under the one name "FAT".
    case FileSystemKind::fat12: case FileSystemKind::fat16: return L"FAT";
    case FileSystemKind::exfat: return L"exFAT";
    default: return {};
  }
}

std::uint32_t DefaultFileSystemFlags(FileSystemKind kind) {
  // NTFS: case-sensitive search, case-preserved and Unicode names, ACLs, compression, quotas, sparse
  // files, reparse points, object ids, encryption, named streams, transactions, hard links, extended
  // attributes, open by id and the USN journal. FAT kinds: case-preserved and Unicode names.
  return kind == FileSystemKind::ntfs ? 0x03E700FFu : 0x00000006u;
}

// For exFAT and unknown kinds this succeeds with an empty label, since only DecodeFat fills
// bootLabel.
WinError ReadVolumeLabel(const std::filesystem::path& image, const BootSectorFacts& facts, std::wstring* label) {
  label->clear();
  if (facts.kind != FileSystemKind::ntfs) {
    *label = facts.bootLabel;
    return kErrorSuccess;
  }
  NtfsVolume ntfs;
  if (!ntfs.Open(image)) return kErrorInvalidData;
  std::size_t size = 0;
  // The size counts the terminating NUL, which is cut off again after the read.
  if (libfsntfs_volume_get_utf8_name_size(ntfs.volume, &size, nullptr) != 1) return kErrorSuccess;  // no name
  std::string name(size, '\0');
  if (size > 0 && libfsntfs_volume_get_utf8_name(ntfs.volume, reinterpret_cast<uint8_t*>(name.data()), size, nullptr) != 1)
    return kErrorSuccess;
  while (!name.empty() && name.back() == '\0') name.pop_back();
  try {
    *label = Utf8ToWide(name);
  } catch (const TextCodecError&) {
    return kErrorInvalidData;
  }
  return kErrorSuccess;
}

WinError CountFreeClusters(const std::filesystem::path& image, const BootSectorFacts& facts, std::uint64_t* free) {
  switch (facts.kind) {
    case FileSystemKind::ntfs: return CountNtfsFree(image, facts, free);
    case FileSystemKind::fat12: case FileSystemKind::fat16: case FileSystemKind::fat32:
      return CountFatFree(image, facts, free);
    default: return kErrorInvalidFunction;
  }
}

// Reads the boot sector itself, so no facts are passed in. *totalClusters is set even when the
// kind is then refused.
WinError ReadAllocationBitmap(const std::filesystem::path& image, std::vector<std::uint8_t>* bits,
                              std::uint64_t* totalClusters) {
  const BootSectorFacts facts = ReadBootSector(image);
  *totalClusters = facts.totalClusters;
  switch (facts.kind) {
    case FileSystemKind::ntfs: return ReadNtfsBitmapBits(image, facts, bits);
    case FileSystemKind::fat12: case FileSystemKind::fat16: case FileSystemKind::fat32:
      return ReadFatBits(image, facts, bits);
    default: return kErrorInvalidFunction;
  }
}

WinError ReadNtfsVolumeData(const std::filesystem::path& image, std::string* answer) {
  const BootSectorFacts facts = ReadBootSector(image);
  if (facts.kind != FileSystemKind::ntfs) return kErrorInvalidFunction;
  std::uint64_t free = 0;
  if (WinError error = CountNtfsFree(image, facts, &free); error != kErrorSuccess) return error;
  std::uint64_t mftValid = 0;
  if (!MftValidDataLength(image, facts, &mftValid)) return kErrorInvalidData;
  std::string& out = *answer;
  // *answer is first touched here, after every read has succeeded, so a failed call leaves it as
  // it was.
  out.assign(kNtfsVolumeDataSize, '\0');
  PutLe<std::uint64_t>(out, 0, facts.serial);
  PutLe<std::uint64_t>(out, 8, facts.totalSectors);
  PutLe<std::uint64_t>(out, 16, facts.totalClusters);
  PutLe<std::uint64_t>(out, 24, free);
  PutLe<std::uint64_t>(out, 32, 0);  // TotalReserved
  PutLe<std::uint32_t>(out, 40, facts.bytesPerSector);
  PutLe<std::uint32_t>(out, 44, facts.bytesPerCluster);
  PutLe<std::uint32_t>(out, 48, facts.bytesPerFileRecord);
  // Integer division gives 0 when a record is smaller than a cluster, as with 1024-byte records in
  // 4096-byte clusters.
  PutLe<std::uint32_t>(out, 52, facts.bytesPerFileRecord / facts.bytesPerCluster);
  PutLe<std::uint64_t>(out, 56, mftValid);
  PutLe<std::uint64_t>(out, 64, facts.mftLcn);
  PutLe<std::uint64_t>(out, 72, facts.mftMirrorLcn);
  // Cut off at the end of the volume: with 1,000,000 clusters an MFT at 786,432 gives 911,432,
  // while one at 950,000 would give 1,075,000 and is held to 1,000,000.
  const std::uint64_t zoneEnd = std::min(facts.totalClusters, facts.mftLcn + facts.totalClusters / 8);
  PutLe<std::uint64_t>(out, 80, facts.mftLcn);
  PutLe<std::uint64_t>(out, 88, zoneEnd);
  return kErrorSuccess;
}

}  // namespace winsim::storage
