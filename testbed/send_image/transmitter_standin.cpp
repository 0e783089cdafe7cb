/*
 * Reads the volume's geometry and cluster bitmap, folds the clusters into blocks and gives that
 * block map to the inherited read loop, while blocks are hashed without a comparison. A failure
 * before the loop leaves an error text and returns 1 at once. After the loop, control stays here
 * until the pool has its buffers back, because workers may still be using them.
 */
#include "testbed/send_image/transmitter_standin.h"

#include <blake3.h>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "agent/volume_model/windows_bitmap.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/clock/clock.h"

namespace testbed {

bool TransmitterStandIn::IsBlockChanged(std::int64_t, const unsigned char* data, std::uint32_t length,
                                        BlockDigest& digest) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, length);
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return true;
}

int TransmitterStandIn::SendUsedBlocks(const std::wstring& device) {
  CLogManager& log = CLogManager::GetInstance();
  const std::string narrow = WideToUtf8(device);
  newNTFS reader(device);
  if (OpenVolume(device)) {
    AppendError(VolumeName() + ": could not open snapshot : " + narrow + "\r\n");
    return 1;
  }
  std::optional<VolumeGeometry> geometry = GetVolumeGeometryFromNtfs(reader, blockSize());
  if (!geometry) geometry = GetVolumeGeometryFromWindows(device, *syncHandle(), blockSize());
  if (!geometry) {
    AppendError(VolumeName() + ": no geometry for " + narrow + "\r\n");
    return 1;
  }
  // One bit per cluster, rounded up to whole bytes: 9 clusters ask for (9 + 7) / 8 = 2 bytes.
  std::unique_ptr<CChunkBitmap> used = GetWindowsBitmap(
      syncHandle()->handle(), static_cast<std::int64_t>((geometry->totalClusters + 7) / 8), 1);
  if (!used) {
    log.LogError(kLogToFile, L"Cannot get bitmap for %s\r\n", device);
    AppendError("Cannot get bitmap for " + narrow + "\r\n");
    return 1;
  }
  std::unique_ptr<CChunkBitmap> blocks = ClusterToBlockBitmap(*used, *geometry);
  log.LogChunkBitmap(L"Transfer bitmap", device, *blocks);
  // The last block goes on its own, changed or not.
  blocks->ClearRange(static_cast<std::int64_t>(geometry->blockCount) - 1, blocks->GetSize());
  // A failed truncation is logged and the pass goes on.
  if (Truncate(*geometry) != 0) log.LogWarning(kLogToFile, L"%s: error while truncating volume.\r\n", displayName());
  // Cancellation skips the loop but not the wait for buffers. The check after the wait then turns
  // this 0 into 2 for an interrupted state and 1 otherwise.
  int result = IsCancelled() ? 0 : TransmitBlocks(*blocks, *geometry, &reader);
  // The workers still hold the last reads: the pass ends when every buffer is back.
  BufferManager& buffers = pool();
  while (buffers.freeCount() != buffers.bufferCount()) winsim::Sleep(10);
  if (result == 0 && IsCancelled()) result = GetState() == kStateInterrupted ? 2 : 1;
  if (result != 0) AppendError("Error transmitting volume: " + VolumeName() + "\r\n");
  return result;
}

}  // namespace testbed
