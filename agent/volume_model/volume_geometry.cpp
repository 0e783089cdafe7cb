/*
 * Builds a VolumeGeometry in one of two ways, from queries on a Windows volume or from facts the
 * NTFS reader already holds. The Windows way reads cluster counts by path and the length and data
 * offset by handle, then hands these raw numbers to MakeVolumeGeometry, which does the arithmetic
 * without touching a device. Both ways refuse a layout with a zero sector, cluster or block
 * figure, so a returned geometry can be divided by.
 */
#include "agent/volume_model/volume_geometry.h"

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/volume_queries.h"

namespace {

// Rounds up from the remainder instead of adding b - 1 to a first, which could wrap for an a near
// the 64-bit limit. b must not be zero.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// Example for the fallback: 512-byte sectors, 8 sectors per cluster, 1000 clusters and a length of
// 4100001 bytes give 8000 data sectors and 8008 volume sectors. The offset is then 8 sectors or
// 4096 bytes, and with 65536-byte blocks the 8008 sectors fill 63 blocks, the last one partly.
std::optional<VolumeGeometry> MakeVolumeGeometry(const std::wstring& path, std::uint32_t sectorsPerCluster,
                                                 std::uint32_t bytesPerSector, std::uint64_t freeClusters,
                                                 std::uint64_t totalClusters, std::uint64_t volumeLength,
                                                 std::optional<std::uint64_t> offsetSectors, std::uint32_t blockSize) {
  CLogManager& log = CLogManager::GetInstance();
  // This has to come before the divisions below, since bytesPerSector and blockSize both serve as
  // divisors.
  if (bytesPerSector == 0 || sectorsPerCluster == 0 || blockSize == 0) {
    log.LogError(kLogToFile, L"Cannot get clusters info for %s (0x%08lx)\r\n", path, 13ul);
    return std::nullopt;
  }
  const std::uint64_t dataSectors = std::uint64_t{sectorsPerCluster} * totalClusters;
  if (!offsetSectors) {
    log.LogWarning(kLogToFile, L"Fallback detect data offset\r\n");
    const std::uint64_t volumeSectors = CeilDiv(volumeLength, bytesPerSector);
    // The subtraction below is unsigned, so a volume shorter than its data would otherwise wrap to
    // a huge offset.
    if (volumeSectors < dataSectors) {
      log.LogError(kLogToFile, L"Volume size %llu less than data %llu\r\n", volumeSectors, dataSectors);
      return std::nullopt;
    }
    // The fallback counts every sector not taken by clusters as lying before cluster 0, so space
    // behind the last cluster would end up in the offset as well.
    offsetSectors = volumeSectors - dataSectors;
  }
  VolumeGeometry g;
  g.sectorsPerCluster = sectorsPerCluster;
  g.dataOffset = std::uint64_t{bytesPerSector} * *offsetSectors;
  g.bytesPerCluster = bytesPerSector * sectorsPerCluster;
  g.freeClusters = freeClusters;
  g.totalClusters = totalClusters;
  g.bytesPerSector = bytesPerSector;
  g.totalSectors = *offsetSectors + dataSectors;
  g.blockSize = blockSize;
  g.blockCount = CeilDiv(std::uint64_t{bytesPerSector} * g.totalSectors, blockSize);
  // Nonzero inputs can still yield nothing: with no clusters and an offset of 0 there are no
  // sectors to divide into blocks.
  if (g.totalSectors == 0 || g.blockCount == 0) {
    log.LogError(kLogToFile, L"Cannot get clusters info for %s (0x%08lx)\r\n", path, 13ul);
    return std::nullopt;
  }
  log.LogInfo(kLogToFile, L"Clusters info for volume %s: bytes_per_sector:%u, bytes_per_cluster:%u at offset %llu\r\n",
              path, g.bytesPerSector, g.bytesPerCluster, g.dataOffset);
  return g;
}

std::optional<std::uint64_t> GetVolumeLength(const winsim::OverlappedDevice& handle) {
  unsigned char out[8] = {};
  std::uint32_t returned = 0;
  winsim::WinError error =
      winsim::DeviceIoControl(handle.handle(), winsim::kIoctlDiskGetLengthInfo, nullptr, 0, out, sizeof out, &returned);
  // A success that delivered fewer than 8 bytes is turned into an error, so a partly filled length
  // is not used.
  if (error == winsim::kErrorSuccess && returned < 8) error = winsim::kErrorInsufficientBuffer;
  if (error != winsim::kErrorSuccess) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Cannot get volume size (0x%08lx)\r\n",
                                        static_cast<unsigned long>(error));
    return std::nullopt;
  }
  std::uint64_t length = 0;
  // The answer is little-endian, so the loop starts at the highest byte: 00 10 followed by six
  // zero bytes gives 0x1000, or 4096.
  for (int i = 7; i >= 0; --i) length = (length << 8) | out[i];
  return length;
}

std::optional<std::uint64_t> GetDataOffset(const winsim::OverlappedDevice& handle) {
  unsigned char out[8] = {};
  std::uint32_t returned = 0;
  winsim::WinError error = winsim::DeviceIoControl(handle.handle(), winsim::kFsctlGetRetrievalPointerBase, nullptr, 0,
                                                   out, sizeof out, &returned);
  if (error == winsim::kErrorSuccess && returned < 8) error = winsim::kErrorInsufficientBuffer;
  if (error != winsim::kErrorSuccess) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Cannot get data offset (0x%08lx)\r\n",
                                        static_cast<unsigned long>(error));
    return std::nullopt;
  }
  std::uint64_t sectors = 0;
  for (int i = 7; i >= 0; --i) sectors = (sectors << 8) | out[i];
  return sectors;
}

std::optional<VolumeGeometry> GetVolumeGeometryFromWindows(const std::wstring& path,
                                                           const winsim::OverlappedDevice& handle,
                                                           std::uint32_t blockSize) {
  CLogManager& log = CLogManager::GetInstance();
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint64_t freeClusters = 0;
  std::uint64_t totalClusters = 0;
  if (winsim::WinError error =
          winsim::GetDiskFreeSpaceW(path + L"\\", &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters);
      error != winsim::kErrorSuccess) {
    log.LogError(kLogToFile, L"Cannot get clusters info for %s (0x%08lx)\r\n", path, static_cast<unsigned long>(error));
    return std::nullopt;
  }
  const std::optional<std::uint64_t> length = GetVolumeLength(handle);
  // The length is required even when the data offset can be read and the length plays no part in
  // the result.
  if (!length) {
    log.LogError(kLogToFile, L"Cannot get volume size for %s\r\n", path);
    return std::nullopt;
  }
  // A failed GetDataOffset does not end the query: its empty result goes straight in as
  // offsetSectors and selects the fallback.
  return MakeVolumeGeometry(path, sectorsPerCluster, bytesPerSector, freeClusters, totalClusters, *length,
                            GetDataOffset(handle), blockSize);
}

// Takes the block count from the reader instead of working it out, so blockSize must be the size
// the reader counted its blocks with.
std::optional<VolumeGeometry> GetVolumeGeometryFromNtfs(const newNTFS& reader, std::uint32_t blockSize) {
  const NtfsVolumeData& data = reader.volumeData();
  VolumeGeometry g;
  g.sectorsPerCluster = reader.sectorsPerCluster();
  g.dataOffset = 0;
  g.bytesPerCluster = data.BytesPerCluster;
  g.freeClusters = static_cast<std::uint64_t>(data.FreeClusters);
  g.totalClusters = reader.clusterCount();
  g.bytesPerSector = data.BytesPerSector;
  g.totalSectors = reader.totalSectors();
  g.blockSize = blockSize;
  g.blockCount = reader.blockCount();
  if (g.bytesPerSector == 0 || g.bytesPerCluster == 0 || g.totalSectors == 0 || g.blockCount == 0 || blockSize == 0)
    return std::nullopt;
  return g;
}

// The comparison is exact: "False" or an empty value leaves processing enabled.
bool IsBadClusterProcessingEnabled() {
  return CConfigFile::GetInstance("default", "rezeze.cfg").GetValue("PROCESS_BAD_CLUSTERS") != "false";
}
