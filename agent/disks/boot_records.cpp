/*
 * Supplies sector 0 of the operating-system disk to ReadOsDiskMbrFrom, which makes the result.
 * With a storage section in the profile, the source is the physical disk numbered bootDiskId.
 * Otherwise BootDisk answers from an image file or as a blank disk, and ShortFormDisk wraps it in
 * the DiskIOBaseIf interface, so one function serves both. A disk that cannot be opened is logged
 * here and gives an empty result.
 */
#include "agent/disks/boot_records.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include "agent/disks/disk_io_base.h"
#include "agent/disks/physical_disk.h"
#include "common/logging/log_manager.h"
#include "winsim/paths/machine_root.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/storage_profile.h"

namespace {

constexpr std::size_t kMbrSize = 512;
constexpr std::uint64_t kBlankDiskSize = 64ull << 20;

// The OS disk of a machine without a storage section: the profile's short form.
class BootDisk {
 public:
  BootDisk() {
    unavailable_ = winsim::profile::Boolean({"boot_disk", "unavailable"}).value_or(false);
    unreadable_ = winsim::profile::Boolean({"boot_disk", "unreadable"}).value_or(false);
    if (std::optional<std::string> image = winsim::profile::Text({"boot_disk", "image"})) {
      std::filesystem::path p = *image;
      image_ = p.is_absolute() ? p : winsim::MachineRoot() / p;
    }
  }

  // An unreadable disk still counts as openable; its failure shows later, in Read. A missing image
  // file counts as a disk that cannot be opened.
  bool Openable() const { return !unavailable_ && (!image_ || std::filesystem::exists(*image_)); }
  // The short form's size: its image's, or kBlankDiskSize.
  std::uint64_t Size() const {
    std::error_code error;
    return image_ ? std::filesystem::file_size(*image_, error) : kBlankDiskSize;
  }

  // `size` bytes from `offset`.
  bool Read(std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>* out) const {
    if (unreadable_) return false;
    if (!image_) {  // a blank MBR disk
      out->assign(size, 0);
      // The 55 AA signature ends sector 0, so it is set just when the range starts at 0 and covers
      // that whole sector.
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
    // A range that runs past the end of the image is a failure, although out then keeps its full
    // size with zeros behind the bytes read.
    return static_cast<std::size_t>(in.gcount()) == size;
  }

 private:
  bool unavailable_ = false;
  bool unreadable_ = false;
  std::optional<std::filesystem::path> image_;
};

// The short form's disk as sector reads, for the boot-code search.
class ShortFormDisk : public disk_manager::DiskIOBaseIf {
 public:
  ShortFormDisk(const BootDisk& disk, std::uint64_t size) : disk_(disk), size_(size) {}
  std::vector<std::uint8_t> ReadSector(std::uint64_t sector) const override { return ReadSectors(sector, 1); }
  std::vector<std::uint8_t> ReadSectors(std::uint64_t first, std::uint32_t count) const override {
    std::vector<std::uint8_t> bytes;
    const std::uint64_t size = static_cast<std::uint64_t>(count) * kMbrSize;
    // The bound is checked here because a blank BootDisk answers zeros at any offset. On the blank
    // disk of 67108864 bytes, sector 131071 is the last that can be read and 131072 gives an empty
    // vector.
    if (first * kMbrSize + size > size_ || !disk_.Read(first * kMbrSize, static_cast<std::size_t>(size), &bytes))
      return {};
    return bytes;
  }
  std::uint32_t GetSectorSize() const override { return kMbrSize; }
  std::uint64_t GetDiskSize() const override { return size_; }
  std::wstring GetName() const override { return L"\\\\.\\PhysicalDrive0"; }

 private:
  // Held by reference, so the BootDisk must outlive this adapter; ReadOsDiskMbr keeps it as a
  // local for the whole call.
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
  BootDisk disk;
  if (!disk.Openable()) {
    log.LogError(kLogToFile, L"Unable to open OS disk for reading MBR: (0x%08lx) \r\n", winsim::kErrorFileNotFound);
    return std::nullopt;
  }
  return ReadOsDiskMbrFrom(ShortFormDisk(disk, disk.Size()), keepSystemEntry, bootStartOffset);
}

}  // namespace disk_manager
