/*
 * Carries set bits from a bitmap in one unit size to a bitmap in another, rounding outwards so
 * that a partly covered target unit is set whole. ClusterToBlockBitmap leaves the work to
 * ChangeSampling when cluster 0 starts at byte 0. With a data offset, clusters and blocks need not
 * line up, so it converts each cluster by its byte range instead.
 */
#include "agent/volume_model/block_bitmaps.h"

#include <algorithm>

#include "common/logging/log_manager.h"

namespace {

// Adds 1 for a remainder instead of adding b - 1 first, which could overflow; meant for a >= 0 and
// b > 0. 20 / 16 gives 2.
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

void ChangeSampling(std::uint32_t targetUnit, CChunkBitmap& target, std::uint32_t sourceUnit, CChunkBitmap& source) {
  const std::int64_t sourceSize = source.GetSize();
  const std::int64_t targetSize = target.GetSize();
  // Where each run of set source bits ends: the complement's lowest set index from the run's start.
  CChunkBitmap complement(sourceSize / 8, false);
  // Or into an empty bitmap copies the source, and the flip then marks each clear bit.
  complement.Or(source);
  complement.FlipAll();
  for (;;) {
    const std::int64_t s = source.FindFirstSet();
    if (s < 0) return;
    if (s >= sourceSize) {
      CLogManager::GetInstance().LogWarning(kLogToFile, L"Warning ChangeSampling start(%lld) pos >= max(%lld)\r\n",
                                            s, sourceSize);
      return;
    }
    // Drops the gaps before this run, so the next search finds its end. Runs are taken in
    // ascending order, so the dropped bits are not needed again.
    complement.ClearRange(0, s);
    const std::int64_t found = complement.FindFirstSet();
    const std::int64_t e = found < 0 ? sourceSize : found;
    if (sourceUnit < targetUnit) {
      const std::int64_t k = targetUnit / sourceUnit;
      // With 4 KiB clusters and 64 KiB blocks k is 16: the run [5, 20) sets blocks [0, 2) and
      // clears clusters [0, 32), so other runs in those blocks are not visited again.
      target.SetRange(std::min(s / k, targetSize), std::min(CeilDiv(e, k), targetSize));
      source.ClearRange(k * (s / k), std::min(k * CeilDiv(e, k), sourceSize));
    } else {
      const std::int64_t k = sourceUnit / targetUnit;
      // Equal units come here too, with k = 1. With k = 2 the run [3, 5) sets [6, 10).
      target.SetRange(std::min(k * s, targetSize), std::min(k * e, targetSize));
      source.ClearRange(s, e);
    }
  }
}

std::unique_ptr<CChunkBitmap> ClusterToBlockBitmap(CChunkBitmap& clusters, const VolumeGeometry& geometry) {
  auto blocks = std::make_unique<CChunkBitmap>(CeilDiv(static_cast<std::int64_t>(geometry.blockCount), 8), false);
  if (geometry.dataOffset == 0) {
    ChangeSampling(geometry.blockSize, *blocks, geometry.bytesPerCluster, clusters);
    return blocks;
  }
  const std::int64_t size = blocks->GetSize();
  const std::int64_t blockSize = geometry.blockSize;
  const std::int64_t bytesPerCluster = geometry.bytesPerCluster;
  const std::int64_t offset = static_cast<std::int64_t>(geometry.dataOffset);
  // The area in front of cluster 0 is always sent.
  blocks->SetRange(0, std::min(CeilDiv(offset, blockSize), size));
  const std::int64_t totalClusters = static_cast<std::int64_t>(geometry.totalClusters);
  clusters.ForEachSet([&](std::int64_t index) {
    // Bits past the last cluster stand for no data on the volume.
    if (index >= totalClusters) return;
    const std::int64_t start = index * bytesPerCluster + offset;
    const std::int64_t first = start / blockSize;
    // The cluster's last byte decides, as a cluster may straddle two blocks: with an offset of
    // 63488, cluster 0 of 4096 bytes ends at byte 67583 and sets blocks 0 and 1 of 64 KiB.
    const std::int64_t last = (start + bytesPerCluster - 1) / blockSize;
    blocks->SetRange(std::min(first, size), std::min(last + 1, size));
  });
  return blocks;
}
