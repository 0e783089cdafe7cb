/*
 * Reads the primary and backup GUID partition tables of a disk, or of two dump files, and builds
 * copies for a disk that ends at a given last sector, without the basic data partitions that the
 * filter drops. The Load methods check a table and keep its raw bytes; Patch copies these, moves
 * the header fields, filters the entries and renews the CRCs. Loading must come before Patch, and
 * a damaged backup does not stop the work on the primary. From a disk the result stays in memory;
 * from dumps it is written back to the same files.
 */
#include "agent/disks/gpt_patcher.h"

#include <boost/crc.hpp>
#include <cstring>

#include "common/logging/log_manager.h"
#include "winsim/memory/aligned_buffer.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device_control.h"

using winsim::storage::GetLe;

namespace {

constexpr std::size_t kMinHeaderSize = 92;
constexpr std::uint64_t kPrimaryArrayLimit = 10485760;  // the primary array starts within 10 MiB
constexpr std::uint64_t kBackupGapLimit = 16384;
constexpr std::uint8_t kBasicDataType[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                             0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};

template <typename T>
void PutLe(std::uint8_t* bytes, T value) {
  // The lowest byte goes first whatever the byte order of the host: a 32-bit 0x1234 is stored as
  // 34 12 00 00.
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) { PutLe(bytes.data() + at, value); }

bool ValidHeader(const std::uint8_t* header) {
  return GetLe<std::uint32_t>(header, 12) != 0 && std::memcmp(header, "EFI PART", 8) == 0;
}

// The header's entry count when its entries are 128 bytes and the array stays within bounds.
bool SaneArray(const std::uint8_t* header, std::uint64_t* arrayBytes) {
  const std::uint64_t count = GetLe<std::uint32_t>(header, 80);
  const std::uint32_t entrySize = GetLe<std::uint32_t>(header, 84);
  // arrayBytes is set just on success: 128 entries of 128 bytes give 16384. The entry size has to
  // be fixed because FilterEntries steps through the array by kEntrySize.
  if (entrySize != GptPatcher::kEntrySize || count > GptPatcher::kMaxEntryArrayBytes / GptPatcher::kEntrySize) {
    CLogManager::GetInstance().LogRaw(kLogToFile, L"[GptPatcher] Strange size GPT partitions:%llu x %lu \r\n",
                                      static_cast<unsigned long long>(count), static_cast<unsigned long>(entrySize));
    return false;
  }
  *arrayBytes = count * entrySize;
  return true;
}

// Closes its handle at the end of the scope, so an early return in LoadAndPatchFromDumps also
// releases what was opened; an invalid handle is skipped.
struct OpenedFile {
  winsim::StorageHandle handle;
  ~OpenedFile() {
    if (handle.valid()) winsim::CloseHandle(handle);
  }
};

}  // namespace

// A sector size of 0 becomes 512 because limits are divided by it later. The reserved space fits a
// usual table: 2 x 512 + 16384 = 17408 bytes for the primary.
GptPatcher::GptPatcher(std::uint32_t sectorSize) : sectorSize_(sectorSize == 0 ? 512 : sectorSize) {
  primary_.reserve(2 * sectorSize_ + kBackupGapLimit);
  backup_.reserve(sectorSize_ + kBackupGapLimit);
}

std::uint32_t GptPatcher::Crc32(const std::uint8_t* data, std::size_t size) {
  boost::crc_32_type crc;
  crc.process_bytes(data, size);
  return crc.checksum();
}

bool GptPatcher::UpdateCrcs(std::vector<std::uint8_t>& header, const std::vector<std::uint8_t>& array) {
  if (header.size() < kMinHeaderSize) return false;
  const std::uint32_t headerSize = GetLe<std::uint32_t>(header.data(), 12);
  const std::uint64_t arrayBytes = static_cast<std::uint64_t>(GetLe<std::uint32_t>(header.data(), 80)) *
                                   GetLe<std::uint32_t>(header.data(), 84);
  // The header is still unchanged when this returns false. The product above is made in 64 bits,
  // so two large 32-bit factors cannot wrap and pass as a small array.
  if (headerSize < kMinHeaderSize || headerSize > header.size() || arrayBytes > array.size()) return false;
  CLogManager& log = CLogManager::GetInstance();
  const std::uint32_t oldArrayCrc = GetLe<std::uint32_t>(header.data(), 88);
  const std::uint32_t arrayCrc = Crc32(array.data(), static_cast<std::size_t>(arrayBytes));
  log.LogRaw(kLogToFile, L"[GptPatcher] Update partitions CRC32 0x%X --> 0x%X\r\n", oldArrayCrc, arrayCrc);
  // The array CRC lies inside the bytes that the header CRC covers, so it must be stored first.
  PutLe32(header, 88, arrayCrc);
  const std::uint32_t oldHeaderCrc = GetLe<std::uint32_t>(header.data(), 16);
  // The header CRC is defined over a header whose own CRC field is zero, so the field is cleared
  // before the sum is made.
  PutLe32(header, 16, 0);
  const std::uint32_t headerCrc = Crc32(header.data(), headerSize);
  PutLe32(header, 16, headerCrc);
  log.LogRaw(kLogToFile, L"[GptPatcher] Update header CRC32 0x%X --> 0x%X\r\n", oldHeaderCrc, headerCrc);
  return true;
}

bool GptPatcher::UpdateCrcsIn(std::vector<std::uint8_t>& image, std::size_t headerAt, std::size_t arrayAt,
                              std::uint32_t sectorSize) {
  // Works on copies, and the header goes back into the image only after success. The caller must
  // have checked that the header's sector and arrayAt lie inside the image. The array copy runs to
  // the image's end, and UpdateCrcs uses as much of it as the header claims.
  std::vector<std::uint8_t> header(image.begin() + static_cast<std::ptrdiff_t>(headerAt),
                                   image.begin() + static_cast<std::ptrdiff_t>(headerAt + sectorSize));
  const std::vector<std::uint8_t> array(image.begin() + static_cast<std::ptrdiff_t>(arrayAt), image.end());
  if (!UpdateCrcs(header, array)) return false;
  std::memcpy(image.data() + headerAt, header.data(), header.size());
  return true;
}

std::uint64_t GptPatcher::GetLength(const winsim::StorageHandle& handle) {
  if (!handle.valid()) return 0;
  std::uint64_t size = 0;
  // A dump file answers the file size query; a disk device is asked through its length control
  // instead. If both fail the result is 0, which LoadBackup refuses as shorter than a sector.
  if (winsim::GetFileSizeEx(handle, &size) == winsim::kErrorSuccess) return size;
  std::uint32_t returned = 0;
  const winsim::WinError error =
      winsim::DeviceIoControl(handle, winsim::kIoctlDiskGetLengthInfo, nullptr, 0, &size, sizeof size, &returned);
  if (error != winsim::kErrorSuccess || returned < sizeof size) {
    CLogManager::GetInstance().LogRaw(kLogToFile, L"[GptPatcher] Cannot get length of disk (0x%08lx) \r\n",
                                      static_cast<unsigned long>(error));
    return 0;
  }
  return size;
}

namespace {

// Seeks to `offset` and moves `count` bytes with `move` (ReadFile, or WriteFile when `write`).
template <class Move>
bool MoveAt(winsim::StorageHandle& handle, std::uint64_t offset, std::uint32_t count, Move move, bool write) {
  CLogManager& log = CLogManager::GetInstance();
  // The seek sets the handle's own file position, so two calls on one handle must not overlap in
  // time.
  winsim::WinError error = winsim::SetFilePointerEx(handle, static_cast<std::int64_t>(offset), winsim::kFileBegin, nullptr);
  if (error != winsim::kErrorSuccess) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Cannot seek (0x%08lx) \r\n", static_cast<unsigned long>(error));
    return false;
  }
  std::uint32_t done = 0;
  error = move(&done);
  // A short transfer is a failure even when the call reports success, so true means that the whole
  // range was moved.
  if (error != winsim::kErrorSuccess || done != count) {
    if (write)
      log.LogRaw(kLogToFile, L"[GptPatcher] Cannot write data. Request=%d, wrote:%d (0x%08lx) \r\n",
                 static_cast<int>(count), static_cast<int>(done), static_cast<unsigned long>(error));
    else
      log.LogRaw(kLogToFile, L"[GptPatcher] Cannot read data. Request=%d, readed:%d (0x%08lx) \r\n",
                 static_cast<int>(count), static_cast<int>(done), static_cast<unsigned long>(error));
    return false;
  }
  return true;
}

}  // namespace

bool GptPatcher::ReadAt(winsim::StorageHandle& handle, std::uint64_t offset, std::uint8_t* buffer,
                        std::uint32_t count) {
  // The handle may be the disk, which reads only into an area that starts on a sector.
  winsim::AlignedBuffer area(count);
  const bool read = MoveAt(
      handle, offset, count,
      [&](std::uint32_t* done) { return area.empty() ? area.error() : winsim::ReadFile(handle, area.data(), count, done); },
      false);
  if (read && count != 0) std::memcpy(buffer, area.data(), count);
  return read;
}

bool GptPatcher::WriteAt(winsim::StorageHandle& handle, std::uint64_t offset, const std::uint8_t* buffer,
                         std::uint32_t count) {
  return MoveAt(handle, offset, count,
                [&](std::uint32_t* done) { return winsim::WriteFile(handle, buffer, count, done); },
                true);
}

bool GptPatcher::LoadPrimary(winsim::StorageHandle& handle) {
  CLogManager& log = CLogManager::GetInstance();
  // Sector 0 and the header in sector 1 are read together, so the image starts at offset 0 and can
  // be written back there as it is. The failures below empty primary_, which marks the table as
  // not loaded.
  primary_.assign(2 * static_cast<std::size_t>(sectorSize_), 0);
  if (!ReadAt(handle, 0, primary_.data(), 2 * sectorSize_)) {
    primary_.clear();
    return false;
  }
  const std::uint8_t* header = primary_.data() + sectorSize_;
  if (!ValidHeader(header)) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Primary have not valid GPT header \r\n");
    primary_.clear();
    return false;
  }
  const std::uint64_t entriesLba = GetLe<std::uint64_t>(header, 72);
  if (entriesLba >= (1ull << 32) || entriesLba >= kPrimaryArrayLimit / sectorSize_) {
    // The product cannot overflow: entriesLba < 2^32 is checked first, a sector is below 2^32.
    const unsigned long long offset = entriesLba < (1ull << 32) ? entriesLba * sectorSize_ : entriesLba;
    log.LogRaw(kLogToFile, L"[GptPatcher] Strange offset GPT primary partitions:%llu \r\n", offset);
    primary_.clear();
    return false;
  }
  std::uint64_t arrayBytes = 0;
  if (!SaneArray(header, &arrayBytes)) {
    primary_.clear();
    return false;
  }
  // header points into primary_ and may dangle after the resize, so its fields are taken out
  // before. A usual table with its array at LBA 2 needs 1024 + 16384 = 17408 bytes.
  const std::uint64_t entriesOffset = entriesLba * sectorSize_;
  // The array may overlap the two sectors read (an entry LBA of 0 or 1); the read then lays over them.
  primary_.resize(static_cast<std::size_t>(std::max<std::uint64_t>(primary_.size(), entriesOffset + arrayBytes)), 0);
  if (arrayBytes > 0 &&
      !ReadAt(handle, entriesOffset, primary_.data() + entriesOffset, static_cast<std::uint32_t>(arrayBytes))) {
    primary_.clear();
    return false;
  }
  return true;
}

bool GptPatcher::LoadBackup(winsim::StorageHandle& handle, std::uint64_t length) {
  CLogManager& log = CLogManager::GetInstance();
  backup_.clear();
  if (length < sectorSize_) return false;
  std::vector<std::uint8_t> header(sectorSize_, 0);
  // The header is sought in the last sector counted from the end of the handle, not at an LBA, so
  // the same code serves a disk and a tail dump.
  if (!ReadAt(handle, length - sectorSize_, header.data(), sectorSize_)) return false;
  if (!ValidHeader(header.data())) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Secondary have not valid GPT header \r\n");
    return false;
  }
  const std::uint64_t myLba = GetLe<std::uint64_t>(header.data(), 24);
  const std::uint64_t entriesLba = GetLe<std::uint64_t>(header.data(), 72);
  const std::uint64_t gap = myLba > entriesLba ? myLba - entriesLba : 0;
  const std::uint64_t distance = gap < (1ull << 32) ? gap * sectorSize_ : gap;
  // With 512-byte sectors the distance must stay below 512 + 16384 = 16896 bytes: a gap of 32
  // sectors, 16384 bytes, passes and one of 33 does not. A gap of 2^32 or more was not multiplied
  // above, so it is refused by its own test.
  if (myLba <= entriesLba || gap >= (1ull << 32) || distance >= (1ull << 32) ||
      distance >= sectorSize_ + kBackupGapLimit) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Strange offset GPT backup partitions:%llu \r\n",
               static_cast<unsigned long long>(distance));
    return false;
  }
  std::uint64_t arrayBytes = 0;
  if (!SaneArray(header.data(), &arrayBytes)) return false;
  if (length < distance + sectorSize_) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Strange offset GPT backup partitions:%llu \r\n",
               static_cast<unsigned long long>(distance));
    return false;
  }
  // The image is the array at byte 0 followed by the header sector at the end, and PatchBackup
  // depends on this layout. backup_ is set only after the last read has succeeded.
  std::vector<std::uint8_t> image(static_cast<std::size_t>(distance + sectorSize_), 0);
  std::memcpy(image.data() + distance, header.data(), sectorSize_);
  if (!ReadAt(handle, length - distance - sectorSize_, image.data(), static_cast<std::uint32_t>(distance))) return false;
  backup_ = std::move(image);
  return true;
}

bool GptPatcher::Patch(std::uint64_t boundary, std::uint64_t lastLba) {
  // Patching is done on copies, so GetCrc still gives the value as loaded. A copy that cannot be
  // patched is cleared, and the getters then fall back to the loaded bytes. The backup has no part
  // in the return value.
  patchedPrimary_ = primary_;
  if (!PatchPrimary(boundary, lastLba)) patchedPrimary_.clear();
  patchedBackup_ = backup_;
  if (!PatchBackup(boundary, lastLba)) patchedBackup_.clear();
  return !patchedPrimary_.empty();
}

bool GptPatcher::PatchPrimary(std::uint64_t boundary, std::uint64_t lastLba) {
  CLogManager& log = CLogManager::GetInstance();
  std::vector<std::uint8_t>& image = patchedPrimary_;
  if (image.empty()) return true;
  if (image.size() < 2ull * sectorSize_) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Primary GPT did not read enough for header\r\n");
    return false;
  }
  std::uint8_t* header = image.data() + sectorSize_;
  if (!ValidHeader(header)) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Primary patched have not valid GPT header \r\n");
    return false;
  }
  // The last usable sector moves by the same distance as the backup header. Unsigned wrap makes
  // this work downwards too: from 1000 to 900 delta is -100 modulo 2^64, and a last usable sector
  // of 967 becomes 867.
  const std::uint64_t delta = lastLba - GetLe<std::uint64_t>(header, 32);
  PutLe<std::uint64_t>(header + 32, lastLba);
  PutLe<std::uint64_t>(header + 48, GetLe<std::uint64_t>(header, 48) + delta);
  const std::uint64_t entriesLba = GetLe<std::uint64_t>(header, 72);
  const std::uint64_t count = GetLe<std::uint32_t>(header, 80);
  const std::uint64_t arrayAt = entriesLba < (1ull << 32) ? entriesLba * sectorSize_ : ~0ull;
  // FilterEntries has no bounds of its own and depends on this test; arrayAt is compared first so
  // that the subtraction cannot wrap.
  if (arrayAt == ~0ull || image.size() < arrayAt || image.size() - arrayAt < count * kEntrySize) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Primary GPT did not read enough for partitions\r\n");
    return false;
  }
  FilterEntries(image.data() + arrayAt, static_cast<std::uint32_t>(count), boundary);
  return UpdateCrcsIn(image, sectorSize_, static_cast<std::size_t>(arrayAt), sectorSize_);
}

bool GptPatcher::PatchBackup(std::uint64_t boundary, std::uint64_t lastLba) {
  CLogManager& log = CLogManager::GetInstance();
  std::vector<std::uint8_t>& image = patchedBackup_;
  if (image.empty()) return true;
  if (image.size() < sectorSize_) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Secondary GPT did not read enough for header\r\n");
    return false;
  }
  const std::size_t headerAt = image.size() - sectorSize_;
  std::uint8_t* header = image.data() + headerAt;
  if (!ValidHeader(header)) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Secondary patched have not valid GPT header \r\n");
    return false;
  }
  const std::uint64_t count = GetLe<std::uint32_t>(header, 80);
  // The entries have to fit in front of the header, or FilterEntries would clear and move bytes of
  // the header itself.
  if (image.size() < sectorSize_ + count * kEntrySize) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Secondary GPT did not read enough for partitions\r\n");
    return false;
  }
  // The header's own sector, the last usable one and the array's start move together, which keeps
  // the gap between array and header: a header moved from 1000 to 900 takes its array from 968 to
  // 868.
  const std::uint64_t delta = GetLe<std::uint64_t>(header, 24) - lastLba;
  PutLe<std::uint64_t>(header + 24, lastLba);
  PutLe<std::uint64_t>(header + 48, GetLe<std::uint64_t>(header, 48) - delta);
  PutLe<std::uint64_t>(header + 72, GetLe<std::uint64_t>(header, 72) - delta);
  FilterEntries(image.data(), static_cast<std::uint32_t>(count), boundary);
  // The array is the bytes before the header.
  std::vector<std::uint8_t> headerBytes(header, header + sectorSize_);
  const std::vector<std::uint8_t> array(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(headerAt));
  if (!UpdateCrcs(headerBytes, array)) return false;
  std::memcpy(image.data() + headerAt, headerBytes.data(), sectorSize_);
  return true;
}

// Clears the dropped entries and closes the gaps in place, so the kept ones retain their order and
// zeros fill the end. The header's entry count stays as it is.
void GptPatcher::FilterEntries(std::uint8_t* array, std::uint32_t count, std::uint64_t boundary) const {
  const auto contains = [&](const std::uint8_t* entry) {
    const std::uint64_t first = GetLe<std::uint64_t>(entry, 32), last = GetLe<std::uint64_t>(entry, 40);
    // first x size <= boundary <= last x size, compared in sectors so no product can overflow.
    const std::uint64_t floorSector = boundary / sectorSize_;
    // With 512-byte sectors a boundary of 1048576 gives 2048 for both values; 1048577 gives 2048
    // and 2049, so an entry must then reach at least sector 2049 to contain it.
    const std::uint64_t ceilSector = floorSector + (boundary % sectorSize_ != 0 ? 1 : 0);
    return first <= floorSector && last >= ceilSector;
  };
  // If no entry contains the boundary, this stays at the largest value, and the rule for attribute
  // bit 63 below then keeps every entry with that bit.
  std::uint64_t bootEnd = ~0ull;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (contains(array + i * kEntrySize)) {
      bootEnd = GetLe<std::uint64_t>(array + i * kEntrySize, 40);
      break;
    }
  }
  std::uint32_t write = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* entry = array + static_cast<std::size_t>(i) * kEntrySize;
    const std::uint64_t attributes = GetLe<std::uint64_t>(entry, 48);
    // A basic data entry goes unless one of these rules saves it. An unused entry has a zero type,
    // which is not basic data, so it counts as kept and holds its place: when the second of three
    // used entries is dropped, the third moves to index 1 and an empty one behind it to index 2.
    const bool keep = (attributes & ((1ull << 0) | (1ull << 1) | (1ull << 2) | (1ull << 62))) != 0 ||
                      std::memcmp(entry, kBasicDataType, sizeof kBasicDataType) != 0 ||
                      ((attributes & (1ull << 63)) != 0 && GetLe<std::uint64_t>(entry, 32) <= bootEnd) ||
                      contains(entry);
    if (!keep) {
      std::memset(entry, 0, kEntrySize);
      continue;
    }
    // write is below i here, so source and target are different 128-byte slots and cannot overlap.
    if (write != i) {
      std::memcpy(array + static_cast<std::size_t>(write) * kEntrySize, entry, kEntrySize);
      std::memset(entry, 0, kEntrySize);
    }
    ++write;
  }
}

bool GptPatcher::LoadAndPatchFromDisk(winsim::StorageHandle& disk, std::uint64_t boundary, std::uint64_t lastLba,
                                      const std::wstring& diskName) {
  CLogManager& log = CLogManager::GetInstance();
  const std::uint64_t length = GetLength(disk);
  // A damaged backup is reported and left empty, and the work goes on, because PatchBackup takes
  // an empty image as done. Nothing is written to the disk in this method.
  if (!LoadBackup(disk, length)) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Cannot parse secondary GPT header\r\n");
    log.LogWarning(kLogToFile, L"Damaged GPT secondary partition table detected. Errors detected in GPT table for disk %s\r\n",
                   diskName);
    log.LogEvent(317, L"Damaged GPT secondary partition table detected\r\n", L"Errors detected in GPT table for disk %s\r\n",
                 diskName);
  }
  if (LoadPrimary(disk)) return Patch(boundary, lastLba);
  log.LogRaw(kLogToFile, L"[GptPatcher] Cannot parse primary GPT header\r\n");
  log.LogWarning(kLogToFile, L"Damaged GPT primary partition table detected. Errors detected in GPT table for disk %s\r\n",
                 diskName);
  log.LogEvent(317, L"Damaged GPT primary partition table detected\r\n", L"Errors detected in GPT table for disk %s\r\n",
               diskName);
  return false;
}

bool GptPatcher::LoadAndPatchFromDumps(const std::wstring& headPath, const std::wstring& tailPath,
                                       std::uint64_t boundary, std::uint64_t lastLba) {
  CLogManager& log = CLogManager::GetInstance();
  const std::uint32_t access = winsim::kGenericRead | winsim::kGenericWrite;
  const std::uint32_t share = winsim::kFileShareRead | winsim::kFileShareWrite;
  OpenedFile head, tail;
  winsim::WinError error = winsim::CreateFileW(headPath, access, share, winsim::kOpenExisting, 0, &head.handle);
  if (error != winsim::kErrorSuccess) {
    log.LogRaw(kLogToFile, L"[GptPatcher] Cannot open %s (0x%08lx) \r\n", headPath, static_cast<unsigned long>(error));
    return false;
  }
  error = winsim::CreateFileW(tailPath, access, share, winsim::kOpenExisting, 0, &tail.handle);
  // A tail that cannot be opened is logged but does not end the call: the backup is left empty and
  // the head can still be patched. Without the head the method has already returned.
  if (error != winsim::kErrorSuccess)
    log.LogRaw(kLogToFile, L"[GptPatcher] Cannot open %s (0x%08lx) \r\n", tailPath, static_cast<unsigned long>(error));
  const std::uint64_t length = GetLength(tail.handle);
  if (length < sectorSize_)
    log.LogRaw(kLogToFile, L"[GptPatcher] Size of secondary(%llu) less than sector(%lu)\r\n",
               static_cast<unsigned long long>(length), static_cast<unsigned long>(sectorSize_));
  if (!tail.handle.valid() || !LoadBackup(tail.handle, length)) {
    backup_.clear();
    log.LogRaw(kLogToFile, L"[GptPatcher] Cannot parse secondary\r\n");
  }
  bool result = false;
  // The write starts at offset 0 because the primary image does too. The result tells whether the
  // head was loaded, patched and written in full.
  if (LoadPrimary(head.handle) && Patch(boundary, lastLba)) {
    const std::vector<std::uint8_t> image = GetPrimaryImage();
    result = WriteAt(head.handle, 0, image.data(), static_cast<std::uint32_t>(image.size()));
  }
  const std::vector<std::uint8_t> backupImage = GetBackupImage();
  // The backup image belongs at the end of the tail file, and the length test keeps the offset
  // from wrapping. A failed write here is logged by MoveAt but does not change the result.
  if (!backupImage.empty() && tail.handle.valid() && length >= backupImage.size())
    WriteAt(tail.handle, length - backupImage.size(), backupImage.data(), static_cast<std::uint32_t>(backupImage.size()));
  return result;
}

std::uint32_t GptPatcher::GetCrc() const {
  // Taken from the loaded table, not the patched one. With 512-byte sectors the image must exceed
  // 1024 bytes, so one without array bytes past the first two sectors also gets 0xFFFFFFFF.
  if (primary_.size() > static_cast<std::size_t>(sectorSize_) + 512)
    return GetLe<std::uint32_t>(primary_.data() + sectorSize_, 88);
  CLogManager::GetInstance().LogRaw(kLogToFile, L"[GptPatcher] Cannot get CRC, because primary is invalid. \r\n");
  return 0xFFFFFFFFu;
}

std::vector<std::uint8_t> GptPatcher::GetPrimaryImage() const {
  return patchedPrimary_.empty() ? primary_ : patchedPrimary_;
}

std::vector<std::uint8_t> GptPatcher::GetBackupImage() const {
  return patchedBackup_.empty() ? backup_ : patchedBackup_;
}
