/*
 * Answers two questions about the boot disk: the CRC-32 of its primary GPT entry array, and the
 * boot sector that ReadOsDiskMbrFrom works on. BootDisk settles in its constructor whether bytes
 * come from a disk of the storage section or from the profile's short form, and its readers need
 * not know which. CBootRecordDumps::Create opens the disk just to test it and keeps its number, so
 * a later CRC query builds a new BootDisk and sees the disk as it is then. ReadOsDiskMbr passes
 * either a PhysicalDisk or a ShortFormDisk over BootDisk to the same function.
 */
#include "agent/volumes/boot_records.h"

#include <cstring>
#include <fstream>
#include <memory>

#include "agent/volumes/disk_io_base.h"
#include "agent/volumes/gpt_patcher.h"
#include "agent/volumes/physical_disk.h"
#include "common/logging/log_manager.h"
#include "winsim/paths/machine_root.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/storage_profile.h"

namespace {

constexpr std::size_t kMbrSize = 512;
constexpr std::uint64_t kBlankDiskSize = 64ull << 20;

// The boot disk: a disk of the storage machine, or the profile's short form.
class BootDisk {
 public:
  // With a storage section the constructor returns before the "boot_disk" keys are read, so the
  // two sources never mix. A failed open throws nothing: it leaves disk_ null, which Openable
  // reports.
  explicit BootDisk(std::uint32_t number) {
    if (winsim::storage::ReadStorageSection().section) {
      const std::wstring name = L"\\\\.\\PhysicalDrive" + std::to_wstring(number);
      volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(name);
      if (handle.IsValid()) disk_ = std::make_unique<disk_manager::DiskIOBase>(static_cast<std::int32_t>(number), name, handle);
      storage_ = true;
      return;
    }
    unavailable_ = winsim::profile::Boolean({"boot_disk", "unavailable"}).value_or(false);
    unreadable_ = winsim::profile::Boolean({"boot_disk", "unreadable"}).value_or(false);
    if (std::optional<std::string> image = winsim::profile::Text({"boot_disk", "image"})) {
      std::filesystem::path p = *image;
      image_ = p.is_absolute() ? p : winsim::MachineRoot() / p;
    }
  }

  bool Openable() const {
    if (storage_) return disk_ != nullptr;
    return !unavailable_ && (!image_ || std::filesystem::exists(*image_));
  }
  std::uint32_t SectorSize() const { return disk_ ? disk_->GetSectorSize() : 512; }
  // The short form's size: its image's, or kBlankDiskSize.
  std::uint64_t Size() const {
    // The error_code overload keeps a missing image from throwing here. Disks of the storage
    // section are not measured by this method.
    std::error_code error;
    return image_ ? std::filesystem::file_size(*image_, error) : kBlankDiskSize;
  }

  // `size` bytes from `offset`; a disk device is read in whole sectors around them.
  bool Read(std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>* out) const {
    // The byte range is widened to whole sectors and then cut back. With 512-byte sectors, offset
    // 1000 and size 100, first is 1, count is 1611 / 512 - 1 = 2 and skip is 488, so bytes 488 to
    // 587 of the two sectors are returned.
    if (disk_) {
      const std::uint64_t sector = disk_->GetSectorSize();
      const std::uint64_t first = offset / sector;
      const std::uint64_t count = (offset + size + sector - 1) / sector - first;
      // ReadSectors takes a 32-bit count; a larger one is refused, since the cast would cut it
      // down.
      if (count > 0xFFFFFFFFull) return false;
      std::vector<std::uint8_t> sectors = disk_->ReadSectors(first, static_cast<std::uint32_t>(count));
      if (sectors.empty()) return false;
      const std::size_t skip = static_cast<std::size_t>(offset - first * sector);
      out->assign(sectors.begin() + static_cast<std::ptrdiff_t>(skip),
                  sectors.begin() + static_cast<std::ptrdiff_t>(skip + size));
      return true;
    }
    if (unreadable_) return false;
    if (!image_) {  // a blank MBR disk
      out->assign(size, 0);
      // The boot signature appears when the read starts at byte 0 and covers the whole sector.
      // Other reads give zeros, so the GPT header check at sector 1 finds no "EFI PART" on a blank
      // disk.
      if (offset == 0 && size >= kMbrSize) {
        (*out)[510] = 0x55;
        (*out)[511] = 0xAA;
      }
      return true;
    }
    std::ifstream in(*image_, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    out->assign(size, 0);
    in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(size));
    // A read that runs past the image's end counts as failed, although `out` then already has its
    // full size with zeros at the tail.
    return static_cast<std::size_t>(in.gcount()) == size;
  }

 private:
  bool storage_ = false;
  std::unique_ptr<disk_manager::DiskIOBase> disk_;
  bool unavailable_ = false;
  bool unreadable_ = false;
  std::optional<std::filesystem::path> image_;
};

// Copies the bytes because a field need not be aligned for T. The value is right on a
// little-endian host, and the caller must have read at least `at` + sizeof(T) bytes.
template <typename T>
T Le(const std::vector<std::uint8_t>& b, std::size_t at) {
  T v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

}  // namespace

std::optional<CBootRecordDumps> CBootRecordDumps::Create(const InstallationLayout& layout, const std::wstring& osName,
                                                         bool dumpsMayBeTransferred) {
  if (!BootDisk(layout.bootDiskId).Openable()) return std::nullopt;
  CBootRecordDumps dumps;
  dumps.shortForm_ = true;
  dumps.diskNumber_ = layout.bootDiskId;
  dumps.osName_ = osName;
  dumps.transfer_ = dumpsMayBeTransferred;
  return dumps;
}

std::optional<std::uint32_t> CBootRecordDumps::GetGptArrayCrc() const {
  if (!shortForm_) {
    if (!patcher_) return std::nullopt;
    return patcher_->GetCrc();
  }
  BootDisk disk(diskNumber_);
  if (!disk.Openable()) return std::nullopt;
  const std::uint64_t sector = disk.SectorSize();
  std::vector<std::uint8_t> header;
  // The primary header lies in sector 1, so its byte offset equals the sector size. Read comes
  // first in the condition, which keeps memcmp off an empty buffer.
  if (!disk.Read(sector, 92, &header) || std::memcmp(header.data(), "EFI PART", 8) != 0) return std::nullopt;
  const std::uint64_t entriesLba = Le<std::uint64_t>(header, 72);
  const std::uint32_t count = Le<std::uint32_t>(header, 80);
  const std::uint32_t entrySize = Le<std::uint32_t>(header, 84);
  // Both factors are 32-bit, so the 64-bit product cannot overflow. 128 entries of 128 bytes give
  // 16384 bytes; with the array at sector 2 they are read from byte 1024.
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * entrySize;
  // These values come from the disk. The limits keep the allocation to 16 MiB and the product of
  // entriesLba and the sector size within 64 bits.
  if (bytes == 0 || bytes > 16 * 1024 * 1024 || entriesLba > (1ull << 40)) return std::nullopt;
  std::vector<std::uint8_t> entries;
  if (!disk.Read(entriesLba * sector, static_cast<std::size_t>(bytes), &entries)) return std::nullopt;
  return GptPatcher::Crc32(entries.data(), entries.size());
}

namespace {

// The short form's disk as sector reads, for the boot-code search.
class ShortFormDisk : public disk_manager::DiskIOBaseIf {
 public:
  // Keeps a reference, so the BootDisk must outlive this object.
  ShortFormDisk(const BootDisk& disk, std::uint64_t size) : disk_(disk), size_(size) {}
  std::vector<std::uint8_t> ReadSector(std::uint64_t sector) const override { return ReadSectors(sector, 1); }
  std::vector<std::uint8_t> ReadSectors(std::uint64_t first, std::uint32_t count) const override {
    std::vector<std::uint8_t> bytes;
    const std::uint64_t size = static_cast<std::uint64_t>(count) * kMbrSize;
    // The blank disk would answer zeros at any offset, so the end is enforced here. At 64 MiB
    // sector 131071 is the last one readable; 131072 gives an empty vector.
    if (first * kMbrSize + size > size_ || !disk_.Read(first * kMbrSize, static_cast<std::size_t>(size), &bytes))
      return {};
    return bytes;
  }
  std::uint32_t GetSectorSize() const override { return kMbrSize; }
  std::uint64_t GetDiskSize() const override { return size_; }
  std::wstring GetName() const override { return L"\\\\.\\PhysicalDrive0"; }

 private:
  const BootDisk& disk_;
  std::uint64_t size_;
};

}  // namespace

namespace disk_manager {

std::optional<OsDiskMbr> ReadOsDiskMbr(std::uint32_t bootDiskId, std::uint64_t bootStartOffset, bool keepSystemEntry) {
  CLogManager& log = CLogManager::GetInstance();
  if (winsim::storage::ReadStorageSection().section) {
    winsim::WinError error = winsim::kErrorSuccess;
    const std::shared_ptr<PhysicalDisk> disk = OpenPhysicalDisk(static_cast<std::int32_t>(bootDiskId), &error);
    if (!disk) {
      log.LogError(kLogToFile, L"Unable to open OS disk for reading MBR: (0x%08lx) \r\n", error);
      return std::nullopt;
    }
    return ReadOsDiskMbrFrom(*disk, keepSystemEntry, bootStartOffset);
  }
  BootDisk disk(bootDiskId);
  if (!disk.Openable()) {
    log.LogError(kLogToFile, L"Unable to open OS disk for reading MBR: (0x%08lx) \r\n", winsim::kErrorFileNotFound);
    return std::nullopt;
  }
  // The ShortFormDisk temporary lives until ReadOsDiskMbrFrom returns, and `disk` outlives it.
  return ReadOsDiskMbrFrom(ShortFormDisk(disk, disk.Size()), keepSystemEntry, bootStartOffset);
}

}  // namespace disk_manager
