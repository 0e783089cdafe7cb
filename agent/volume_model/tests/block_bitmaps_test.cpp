// ChangeSampling and ClusterToBlockBitmap against a per-bit reference, over random sparse and dense
// bitmaps and the documented vectors.
#include "agent/volume_model/block_bitmaps.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The tests compare these vectors as ordered lists, so they also depend on ForEachSet visiting the
// bits in ascending order.
std::vector<std::int64_t> SetBits(const CChunkBitmap& b) {
  std::vector<std::int64_t> out;
  b.ForEachSet([&](std::int64_t i) { out.push_back(i); });
  return out;
}

// Every target unit that a set source unit overlaps, bit by bit.
std::vector<std::int64_t> ReferenceSampling(std::uint32_t targetUnit, std::int64_t targetSize, std::uint32_t sourceUnit,
                                            const std::vector<std::int64_t>& source) {
  std::vector<bool> hit(static_cast<std::size_t>(targetSize), false);
  for (std::int64_t s : source) {
    // First and last target unit touched, both inclusive. Source unit 3 of 131072 bytes covers
    // bytes 393216 to 524287, which is target units 6 to 7 at 65536 bytes. Subtracting 1 keeps a
    // unit that ends on a boundary from claiming the next target unit.
    const std::int64_t first = s * sourceUnit / targetUnit;
    const std::int64_t last = (s * sourceUnit + sourceUnit - 1) / targetUnit;
    for (std::int64_t t = first; t <= last && t < targetSize; ++t) hit[static_cast<std::size_t>(t)] = true;
  }
  std::vector<std::int64_t> out;
  for (std::int64_t t = 0; t < targetSize; ++t)
    if (hit[static_cast<std::size_t>(t)]) out.push_back(t);
  return out;
}

// The blocks a cluster bitmap's set clusters (and the area in front of cluster 0) cover.
std::vector<std::int64_t> ReferenceBlocks(const VolumeGeometry& g, std::int64_t blockBits,
                                          const std::vector<std::int64_t>& clusters) {
  std::vector<bool> hit(static_cast<std::size_t>(blockBits), false);
  // These blocks are hit even when no cluster is set. With a data offset of 0 the loop does
  // nothing.
  for (std::uint64_t byte = 0; byte < g.dataOffset; byte += 512) hit[byte / g.blockSize] = true;
  for (std::int64_t c : clusters) {
    if (c >= static_cast<std::int64_t>(g.totalClusters)) continue;
    const std::uint64_t start = c * std::uint64_t{g.bytesPerCluster} + g.dataOffset;
    // Steps of one sector are enough: cluster starts, cluster lengths and the block size are all
    // multiples of 512, so no touched block is stepped over.
    for (std::uint64_t byte = start; byte < start + g.bytesPerCluster; byte += 512)
      if (byte / g.blockSize < static_cast<std::uint64_t>(blockBits)) hit[byte / g.blockSize] = true;
  }
  std::vector<std::int64_t> out;
  for (std::int64_t t = 0; t < blockBits; ++t)
    if (hit[static_cast<std::size_t>(t)]) out.push_back(t);
  return out;
}

// Builds a volume that ends exactly with its last cluster. The block count rounds up, so a partial
// last block counts: 5 sectors plus 64 clusters of 4096 bytes make 264704 bytes, which is 5
// blocks.
VolumeGeometry Geometry(std::uint32_t bytesPerCluster, std::uint64_t offsetSectors, std::uint64_t totalClusters) {
  VolumeGeometry g;
  g.bytesPerSector = 512;
  g.sectorsPerCluster = bytesPerCluster / 512;
  g.bytesPerCluster = bytesPerCluster;
  g.dataOffset = offsetSectors * 512;
  g.totalClusters = totalClusters;
  g.totalSectors = offsetSectors + totalClusters * g.sectorsPerCluster;
  g.blockSize = 65536;
  g.blockCount = (g.totalSectors * 512 + 65535) / 65536;
  return g;
}

TEST(BlockBitmapsTest, DocumentedVectors) {
  {
    CChunkBitmap source(8, false);
    // Sixteen 4 KiB units fill one 64 KiB block, so a run starting at bit 15 has its first bit in
    // block 0 and its next in block 1.
    source.SetRange(15, std::int64_t{17});
    CChunkBitmap target(1, false);
    ChangeSampling(65536, target, 4096, source);
    EXPECT_EQ(SetBits(target), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(source.Count(), 0);
  }
  {
    CChunkBitmap source(1, false);
    source.BitmapSet(3);
    CChunkBitmap target(2, false);
    ChangeSampling(65536, target, 131072, source);
    EXPECT_EQ(SetBits(target), (std::vector<std::int64_t>{6, 7}));
    EXPECT_EQ(source.Count(), 0);
  }
  {
    // 5 sectors in front of 4 KiB clusters: cluster 0 covers bytes 2560 to 6655, block 0 only.
    const VolumeGeometry g = Geometry(4096, 5, 64);
    CChunkBitmap clusters(8, false);
    clusters.BitmapSet(0);
    std::unique_ptr<CChunkBitmap> blocks = ClusterToBlockBitmap(clusters, g);
    EXPECT_EQ(SetBits(*blocks), (std::vector<std::int64_t>{0}));
    // The 5 blocks of this volume are rounded up to whole bytes, which gives 8 bits.
    EXPECT_EQ(blocks->GetSize(), 8);
  }
}

TEST(BlockBitmapsTest, AgreesWithPerBitReference) {
  // The fixed seed gives the same bitmaps on each run, so the round number in a failure message
  // can be reproduced.
  std::mt19937_64 random(31);
  const std::uint32_t units[] = {512, 1024, 4096, 8192, 65536, 131072, 1u << 20, 2u << 20};
  int round = 0;
  for (std::uint32_t unit : units) {
    for (std::uint64_t offsetSectors : {std::uint64_t{0}, std::uint64_t{5}}) {
      for (int i = 0; i < 625; ++i, ++round) {
        // A multiple of 8 from 8 to 512, because the bitmap constructor takes its size in bytes.
        const std::int64_t clusterCount = 8 * static_cast<std::int64_t>(1 + random() % 64);
        const bool dense = (i % 2) == 1;
        const VolumeGeometry g = Geometry(unit, offsetSectors, static_cast<std::uint64_t>(clusterCount));
        CChunkBitmap clusters(clusterCount / 8, false);
        for (std::int64_t c = 0; c < clusterCount; ++c) {
          const std::uint64_t r = random() % 100;
          if (dense ? r < 70 : r < 4) clusters.BitmapSet(c);
        }
        if (dense && i % 4 == 1) clusters.SetRange(0, clusterCount);  // one run over everything
        // Taken before the call, since ClusterToBlockBitmap empties its source when the data
        // offset is 0 and leaves it as it was otherwise.
        const std::vector<std::int64_t> before = SetBits(clusters);
        std::unique_ptr<CChunkBitmap> blocks = ClusterToBlockBitmap(clusters, g);
        ASSERT_EQ(SetBits(*blocks), ReferenceBlocks(g, blocks->GetSize(), before))
            << "unit " << unit << " offset " << offsetSectors << " round " << round;
        if (offsetSectors == 0) {
          EXPECT_EQ(clusters.Count(), 0) << "the source is emptied";
        } else {
          EXPECT_EQ(SetBits(clusters), before) << "the source is kept";
        }
        // ChangeSampling alone, both ways round between this unit and 64 KiB.
        CChunkBitmap source(clusterCount / 8, false);
        for (std::int64_t c : before) source.BitmapSet(c);
        // Coarse units overrun this target. At 65536 bytes each source bit spans 16 target bits,
        // so the upper half of the source lies past the end. Both ChangeSampling and the reference
        // must drop that part, and the source must still end up empty.
        CChunkBitmap target(clusterCount, false);  // 8 x the source's bits
        ChangeSampling(4096, target, unit, source);
        ASSERT_EQ(SetBits(target), ReferenceSampling(4096, target.GetSize(), unit, before)) << unit;
        EXPECT_EQ(source.Count(), 0);
      }
    }
  }
  // 8 units times 2 offsets times 625 rounds; a changed loop bound shows up here.
  EXPECT_EQ(round, 10000);
}

}  // namespace
