#include "agent/volumes/boot_records.h"

#include <zlib.h>

#include <cstring>
#include <fstream>

#include "common/logging/log_manager.h"
#include "winsim/paths/machine_root.h"
#include "winsim/profile/profile.h"

namespace {

constexpr std::size_t kSector = 512;

struct BootDisk {
  bool unavailable = false;
  bool unreadable = false;
  std::optional<std::filesystem::path> image;
};

BootDisk ProfileBootDisk() {
  BootDisk disk;
  disk.unavailable = winsim::profile::Boolean({"boot_disk", "unavailable"}).value_or(false);
  disk.unreadable = winsim::profile::Boolean({"boot_disk", "unreadable"}).value_or(false);
  if (std::optional<std::string> image = winsim::profile::Text({"boot_disk", "image"})) {
    std::filesystem::path p = *image;
    disk.image = p.is_absolute() ? p : winsim::MachineRoot() / p;
  }
  return disk;
}

bool ReadAt(const std::filesystem::path& path, std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  out->assign(size, 0);
  in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

template <typename T>
T Le(const std::vector<std::uint8_t>& b, std::size_t at) {
  T v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

}  // namespace

std::optional<CBootRecordDumps> CBootRecordDumps::Create(const InstallationLayout&, const std::wstring& osName,
                                                         bool dumpsMayBeTransferred) {
  BootDisk disk = ProfileBootDisk();
  if (disk.unavailable) return std::nullopt;
  if (disk.image && !std::filesystem::exists(*disk.image)) return std::nullopt;
  CBootRecordDumps dumps;
  dumps.image_ = disk.image;
  dumps.osName_ = osName;
  dumps.transfer_ = dumpsMayBeTransferred;
  return dumps;
}

std::optional<std::uint32_t> CBootRecordDumps::GetGptArrayCrc() const {
  if (!image_) return std::nullopt;
  std::vector<std::uint8_t> header;
  if (!ReadAt(*image_, kSector, 92, &header) || std::memcmp(header.data(), "EFI PART", 8) != 0) return std::nullopt;
  const std::uint64_t entriesLba = Le<std::uint64_t>(header, 72);
  const std::uint32_t count = Le<std::uint32_t>(header, 80);
  const std::uint32_t entrySize = Le<std::uint32_t>(header, 84);
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * entrySize;
  if (bytes == 0 || bytes > 16 * 1024 * 1024) return std::nullopt;
  std::vector<std::uint8_t> entries;
  if (!ReadAt(*image_, entriesLba * kSector, static_cast<std::size_t>(bytes), &entries)) return std::nullopt;
  return static_cast<std::uint32_t>(crc32(0L, entries.data(), static_cast<uInt>(entries.size())));
}

namespace disk_manager {

std::optional<std::vector<std::uint8_t>> ReadOsDiskMbr(std::uint32_t, std::uint64_t bootStartOffset, bool) {
  CLogManager& log = CLogManager::GetInstance();
  BootDisk disk = ProfileBootDisk();
  if (disk.unavailable || (disk.image && !std::filesystem::exists(*disk.image))) {
    log.LogError(kLogToFile, L"Unable to open OS disk for reading MBR\r\n");
    return std::nullopt;
  }
  std::vector<std::uint8_t> sector(kSector, 0);
  if (disk.unreadable || (disk.image && !ReadAt(*disk.image, 0, kSector, &sector))) {
    log.LogError(kLogToFile, L"Error Reading MBR\r\n");
    return std::nullopt;
  }
  if (!disk.image) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
  }
  for (std::size_t entry = 0; entry < 4; ++entry) {
    const std::size_t at = 446 + entry * 16;
    const bool active = sector[at] == 0x80;
    const bool recovery = sector[at + 4] == 0xDE;
    const std::uint64_t start = static_cast<std::uint64_t>(Le<std::uint32_t>(sector, at + 8)) * kSector;
    const bool boot = sector[at + 4] != 0 && start == bootStartOffset;
    if (!active && !recovery && !boot) std::memset(sector.data() + at, 0, 16);
  }
  return sector;
}

}  // namespace disk_manager
