// The partition layout of a disk's base image as IOCTL_DISK_GET_DRIVE_LAYOUT_EX reports it, read with
// libfdisk (the EBR chain's link entries from the EBR sectors themselves), and the Windows byte layouts
// of DRIVE_LAYOUT_INFORMATION_EX and PARTITION_INFORMATION_EX. Values only; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::storage {

inline constexpr std::uint32_t kPartitionStyleMbr = 0;
inline constexpr std::uint32_t kPartitionStyleGpt = 1;
inline constexpr std::uint32_t kPartitionStyleRaw = 2;

inline constexpr std::uint32_t kDriveLayoutHeaderSize = 48;
inline constexpr std::uint32_t kPartitionInformationSize = 144;

// A GUID in its Windows memory layout (Data1..Data3 little-endian, then Data4).
using GuidBytes = std::array<std::uint8_t, 16>;

// "01234567-89ab-cdef-0123-456789abcdef", braces and case allowed; false when it is not one.
bool ParseGuid(std::string_view text, GuidBytes* guid);
// "{01234567-89ab-cdef-0123-456789abcdef}" in lower case.
std::wstring GuidText(const GuidBytes& guid);

// Entries are what Windows lists: on MBR disks four per MBR and EBR sector in slot order, empty slots,
// the extended container and the EBR links included (those with number 0); on GPT disks the defined
// partitions in entry-array order; none on RAW disks. Numbers count the partitions (neither empty nor
// containers) from 1 in that order; a volume's "partition" member names one by it.

struct LayoutEntry {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t number = 0;
  // MBR
  std::uint8_t mbrType = 0;
  bool boot = false;
  bool recognized = false;
  std::uint32_t hiddenSectors = 0;
  // GPT
  GuidBytes gptType{};
  GuidBytes gptId{};
  std::uint64_t attributes = 0;
  std::u16string name;  // at most 36 characters
};

struct DiskLayout {
  std::uint32_t style = kPartitionStyleRaw;
  std::uint32_t mbrSignature = 0;
  std::uint32_t mbrChecksum = 0;
  GuidBytes gptDiskId{};
  std::uint64_t usableOffset = 0;
  std::uint64_t usableLength = 0;
  std::uint32_t maxPartitionCount = 0;
  std::vector<LayoutEntry> entries;

  // The entry of partition `number`, or null.
  const LayoutEntry* FindPartition(std::uint32_t number) const;
};

// Reads the tables of `image` with `sectorSize`-byte sectors. A disk without a table is RAW; a file
// that cannot be read gives kErrorReadFault with `*why`.
WinError ReadDiskLayout(const std::filesystem::path& image, std::uint32_t sectorSize, DiskLayout* layout,
                        std::string* why);

// DRIVE_LAYOUT_INFORMATION_EX: the 48-byte header, then one PARTITION_INFORMATION_EX per entry.
std::string EncodeDriveLayout(const DiskLayout& layout);
// One PARTITION_INFORMATION_EX (144 bytes) of a disk of `style`.
std::string EncodePartitionInformation(std::uint32_t style, const LayoutEntry& entry);

}  // namespace winsim::storage
