// GetWindowsBitmap: a volume's cluster allocation as a CChunkBitmap, through FSCTL_GET_VOLUME_BITMAP
// in large answers. Functions only; the handle is the caller's, used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "winsim/storage/storage_handle.h"

class CChunkBitmap;

// The bytes of the first answer buffer asked for (bitmap bytes; the 16-byte header comes on top), and
// of the one used when that cannot be allocated.
inline constexpr std::uint32_t kVolumeBitmapAnswerBytes = 16u << 20;
inline constexpr std::uint32_t kVolumeBitmapFallbackBytes = 1u << 20;

// A bitmap of `bytes` x 8 clusters: mode 1 sets the used clusters of an empty one, mode 2 clears the
// free clusters of a full one. Bits from the volume's cluster count on are clear. Null, after an
// error line, when the control fails. `answerBytes` is the bitmap bytes one answer may carry.
std::unique_ptr<CChunkBitmap> GetWindowsBitmap(const winsim::StorageHandle& volume, std::int64_t bytes, int mode,
                                               std::uint32_t answerBytes = kVolumeBitmapAnswerBytes);
