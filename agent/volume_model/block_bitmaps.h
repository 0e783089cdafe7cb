// The conversion of cluster bitmaps into 64 KiB block bitmaps for the read path: ChangeSampling
// between any two power-of-two units, run by run, and ClusterToBlockBitmap over a volume geometry,
// which also covers a data offset in front of cluster 0. Pure functions over bitmaps the caller owns
// and does not share while they run.
#pragma once

#include <cstdint>
#include <memory>

#include "agent/volume_model/volume_geometry.h"
#include "common/chunk_bitmap/chunk_bitmap.h"

// Sets every unit of `target` (units of `targetUnit` bytes) that a set unit of `source` (units of
// `sourceUnit` bytes) overlaps, clipped to the target's size. It works run by run and empties
// `source` over every range it processed: the caller hands it a bitmap it no longer needs (a copy
// when the bits are still wanted). Both units are powers of two.
void ChangeSampling(std::uint32_t targetUnit, CChunkBitmap& target, std::uint32_t sourceUnit, CChunkBitmap& source);

// A new bitmap of ceil(block count / 8) bytes with every block set that holds a set cluster of
// `clusters`, and with a data offset also the blocks in front of cluster 0. With no data offset the
// cluster bitmap is emptied (ChangeSampling); otherwise it is left as it was.
std::unique_ptr<CChunkBitmap> ClusterToBlockBitmap(CChunkBitmap& clusters, const VolumeGeometry& geometry);
