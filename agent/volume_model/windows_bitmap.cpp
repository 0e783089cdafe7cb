/*
 * Reads a volume's allocation bitmap piece by piece and merges the pieces into one CChunkBitmap.
 * Each answer carries a start cluster, a cluster count and then one bit per cluster, and the next
 * request begins where the last answer ended. Bits past the volume's end are cleared at the end.
 */
#include "agent/volume_model/windows_bitmap.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "winsim/errors/win_error.h"
#include "winsim/storage/device_control.h"

namespace {

// Two 64-bit values, the start cluster and the cluster count, precede the bits.
constexpr std::uint32_t kHeaderBytes = 16;

bool Allocate(std::vector<unsigned char>* buffer, std::size_t size) {
  try {
    buffer->assign(size, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

std::unique_ptr<CChunkBitmap> GetWindowsBitmap(const winsim::StorageHandle& volume, std::int64_t bytes, int mode,
                                               std::uint32_t answerBytes) {
  CLogManager& log = CLogManager::GetInstance();
  std::unique_ptr<CChunkBitmap> bitmap = MakeChunkBitmap(bytes, mode == 2);
  std::vector<unsigned char> buffer;
  if (!Allocate(&buffer, answerBytes + kHeaderBytes)) {
    log.LogWarning(kLogToFile, L"Cannot allocate memory to get bitmap. Reduce the buffer size\r\n");
    if (!Allocate(&buffer, kVolumeBitmapFallbackBytes + kHeaderBytes)) {
      log.LogError(kLogToFile, L"Cannot allocate memory to get bitmap\r\n");
      return nullptr;
    }
  }
  // The cluster to ask from, sent as the input of each request.
  std::int64_t lcn = 0;
  std::int64_t volumeClusters = -1;
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    std::uint32_t returned = 0;
    const winsim::WinError error =
        winsim::DeviceIoControl(volume, winsim::kFsctlGetVolumeBitmap, &lcn, sizeof lcn, buffer.data(),
                                static_cast<std::uint32_t>(buffer.size()), &returned);
    // kErrorMoreData still delivers a filled buffer, so it counts as a usable answer.
    if (error != winsim::kErrorSuccess && error != winsim::kErrorMoreData) {
      log.LogError(kLogToFile, L"GetWindowsBitmap: GetWindowsBitmap failed. (0x%08lx)\r\n",
                   static_cast<unsigned long>(error));
      return nullptr;
    }
    std::int64_t start = 0, size = 0;
    std::memcpy(&start, buffer.data(), 8);
    std::memcpy(&size, buffer.data() + 8, 8);
    // Taken from the first answer, whose count runs from its start to the end of the volume and
    // not just to the end of the buffer.
    if (volumeClusters < 0) volumeClusters = start + size;
    const std::uint32_t count = returned > kHeaderBytes ? returned - kHeaderBytes : 0;
    // Only the bytes inside the bitmap are applied.
    const std::int64_t room = std::max<std::int64_t>(0, (bitmap->GetSize() - start + 7) / 8);
    const auto applied = static_cast<std::uint32_t>(std::min<std::int64_t>(count, room));
    if (applied > 0) bitmap->InitFromMemory(buffer.data() + kHeaderBytes, applied, start, mode);
    // Each byte covers 8 clusters: 1048576 bytes from start 0 lead to cluster 8388608.
    lcn = start + 8 * static_cast<std::int64_t>(count);
    // An answer without bits ends the loop too, since lcn would not advance and the same request
    // would repeat forever.
    if (error == winsim::kErrorSuccess || count == 0 || lcn > bitmap->GetSize()) break;
  }
  // In mode 2 the bitmap began full, so clusters the volume does not have would otherwise stay
  // marked as used.
  if (volumeClusters >= 0 && volumeClusters < bitmap->GetSize()) bitmap->ClearRange(volumeClusters, bitmap->GetSize());
  return bitmap;
}
