// VolumeGeometry: the cluster layout of a snapshot device that the read path converts bitmaps with
// and sends by: from the Windows queries on the device, or from the NTFS reader's boot-sector facts.
// Plain values and functions; the queries may run on any thread with their own handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "winsim/iocp/overlapped_device.h"

class newNTFS;

struct VolumeGeometry {
  std::uint32_t sectorsPerCluster = 0;
  std::uint64_t dataOffset = 0;  // bytes from the volume start to cluster 0
  std::uint32_t bytesPerCluster = 0;
  std::uint64_t freeClusters = 0;
  std::uint64_t totalClusters = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint64_t totalSectors = 0;  // data offset in sectors + total clusters x sectors per cluster
  std::uint32_t blockSize = 0;
  std::uint64_t blockCount = 0;  // ceil(bytes per sector x total sectors / block size)
};

// The geometry of what GetDiskFreeSpaceW, the volume length and the retrieval-pointer base gave
// (`offsetSectors` absent: the base could not be read and the offset is worked out from the length).
// None, after its log line, when the volume is shorter than its data; also none when the layout has
// no sector, no cluster or no block, which no later step could use without wrapping around.
std::optional<VolumeGeometry> MakeVolumeGeometry(const std::wstring& path, std::uint32_t sectorsPerCluster,
                                                 std::uint32_t bytesPerSector, std::uint64_t freeClusters,
                                                 std::uint64_t totalClusters, std::uint64_t volumeLength,
                                                 std::optional<std::uint64_t> offsetSectors, std::uint32_t blockSize);

// IOCTL_DISK_GET_LENGTH_INFO; none after its log line.
std::optional<std::uint64_t> GetVolumeLength(const winsim::OverlappedDevice& handle);
// FSCTL_GET_RETRIEVAL_POINTER_BASE in sectors; none after its log line.
std::optional<std::uint64_t> GetDataOffset(const winsim::OverlappedDevice& handle);

// From the device's Windows queries: GetDiskFreeSpaceW on `path` with a backslash appended, the
// length and the data offset of `handle`.
std::optional<VolumeGeometry> GetVolumeGeometryFromWindows(const std::wstring& path,
                                                           const winsim::OverlappedDevice& handle,
                                                           std::uint32_t blockSize);
// From what the NTFS reader read of the boot sector; data offset 0. None when the reader has no
// layout (its NTFS data could not be read).
std::optional<VolumeGeometry> GetVolumeGeometryFromNtfs(const newNTFS& reader, std::uint32_t blockSize);

// PROCESS_BAD_CLUSTERS of rezeze.cfg is not "false".
bool IsBadClusterProcessingEnabled();
