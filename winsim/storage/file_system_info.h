// What a volume image's own file system says of itself: the kind, label, serial and allocation read
// from its boot sector, and for NTFS the FSCTL_GET_NTFS_VOLUME_DATA answer, with the free clusters
// counted from $Bitmap through libfsntfs and the $MFT valid data length from MFT record 0. Images are
// read as they are at each call. Functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::storage {

enum class FileSystemKind : std::uint8_t { unknown, ntfs, fat12, fat16, fat32, exfat };

struct BootSectorFacts {
  FileSystemKind kind = FileSystemKind::unknown;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t bytesPerCluster = 0;
  std::uint64_t totalSectors = 0;   // NTFS: the boot sector's count (the backup boot sector excluded)
  std::uint64_t totalClusters = 0;
  std::uint64_t serial = 0;         // NTFS: 64 bits; FAT and exFAT: 32 bits
  std::wstring bootLabel;           // FAT: the boot sector's label, trailing blanks cut
  // NTFS
  std::uint64_t mftLcn = 0;
  std::uint64_t mftMirrorLcn = 0;
  std::uint32_t bytesPerFileRecord = 0;
  // FAT
  std::uint64_t fatOffset = 0;      // bytes
  std::uint64_t fatBytes = 0;       // one FAT
  std::uint64_t dataSectors = 0;    // sectors before cluster 2, the first cluster of the data area
};

// Decodes the boot sector at the start of `image`; kind unknown when it is none of these.
BootSectorFacts ReadBootSector(const std::filesystem::path& image);

// Whether a structure of `bytes` that a damaged image may state at any size can lie inside the image
// (no larger than it); false when the image's size cannot be read. Checked before such a size sizes
// a read.
bool FitsInImage(const std::filesystem::path& image, std::uint64_t bytes);

// "NTFS", "FAT32", "FAT" or "exFAT"; empty for an unknown kind.
std::wstring FileSystemName(FileSystemKind kind);
// The file-system flags GetVolumeInformationW reports by default for the kind.
std::uint32_t DefaultFileSystemFlags(FileSystemKind kind);

// The volume label (NTFS through libfsntfs, FAT from the boot sector).
WinError ReadVolumeLabel(const std::filesystem::path& image, const BootSectorFacts& facts, std::wstring* label);

// Free clusters from the file system's own allocation data ($Bitmap, the FAT).
WinError CountFreeClusters(const std::filesystem::path& image, const BootSectorFacts& facts, std::uint64_t* free);

inline constexpr std::uint32_t kNtfsVolumeDataSize = 96;
// NTFS_VOLUME_DATA_BUFFER (96 bytes). The MFT zone is reported as the first eighth of the volume after
// the MFT's start. Non-NTFS images fail with kErrorInvalidFunction.
WinError ReadNtfsVolumeData(const std::filesystem::path& image, std::string* answer);
// The volume's cluster allocation bitmap ((total clusters + 7) / 8 bytes) and its total cluster count:
// NTFS from $Bitmap; FAT from the FAT, bit i for data cluster i + 2, set where its entry is not 0.
// Other kinds fail with kErrorInvalidFunction.
WinError ReadAllocationBitmap(const std::filesystem::path& image, std::vector<std::uint8_t>* bits,
                              std::uint64_t* totalClusters);

}  // namespace winsim::storage
