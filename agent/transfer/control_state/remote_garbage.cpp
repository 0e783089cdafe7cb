/*
 * Frees space in the remote image by punching holes where the volume no longer uses a block but
 * the compared hash file still has a digest for it. CleanRemoteGarbage collects such blocks in a
 * bitmap, merges neighbours into ranges and sends them in batches whose size follows the measured
 * time. For each batch SendBatch first clears the digests on disk and then sends the request. The
 * blocks that went out are remembered, and their zero digests are written to the hash write file
 * at the end, whatever the outcome of the sends.
 */
#include "agent/transfer/control_state/remote_garbage.h"

#include <algorithm>
#include <chrono>

#include "agent/transfer/control_state/transmitter_control_files.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "protocol/buffers/buffer_manager.h"
#include "winsim/clock/clock.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// One bitmap bit, one hash record and the smallest hole all stand for a block of this many bytes.
constexpr std::int64_t kBlockSize = 65536;

bool IsZero(const CHash& hash) {
  return std::all_of(hash.bytes.begin(), hash.bytes.end(), [](unsigned char b) { return b == 0; });
}

}  // namespace

// A batch that took less than 30 seconds doubles the limit, one over 120 seconds halves it, and 30
// to 120 inclusive leave it alone. Within the bounds, 1000 blocks become 2000 after 10 seconds and
// 500 after 121. The doubling is done in 64 bits so that a large limit cannot wrap before it is
// capped.
std::uint32_t NextPunchBatchLimit(std::uint32_t limit, std::int64_t elapsedSeconds) {
  if (elapsedSeconds < 30)
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{limit} * 2, RemoteGarbageCleaner::kMaxBatchLimit));
  if (elapsedSeconds > 120) return std::max(limit / 2, RemoteGarbageCleaner::kMinBatchLimit);
  return limit;
}

RemoteGarbageCleaner::RemoteGarbageCleaner(TransmitterControlFiles& files, std::function<bool()> isCancelled,
                                           IBufferOwner* owner)
    : files_(files), isCancelled_(std::move(isCancelled)), owner_(owner) {}

int RemoteGarbageCleaner::CleanRemoteGarbage(const CChunkBitmap& used, std::int64_t blocks) {
  Log().LogInfo(kLogToFile, L"Cleaning remote garbage blocks for volume %s\r\n", files_.baseName());
  // The bitmap is sized in bytes, so the bit count is rounded up: 13 bits need 2 bytes.
  CChunkBitmap garbage((used.GetSize() + 7) / 8, false);
  const std::uint64_t start = files_.startOffset();
  if (start % kBlockSize != 0) Log().LogWarning(kLogToFile, L"Offset of system volume is not aligned by block_size. \r\n");
  CHashFile* compared = files_.comparedHashFile();
  if (compared == nullptr) return 1;
  // Blocks beyond the end of the used bitmap are left out, since nothing tells whether they are in
  // use.
  const std::int64_t last = std::min(blocks, used.GetSize());
  for (std::int64_t i = 0; i < last; ++i) {
    if (isCancelled_()) break;
    if (used.Get(i)) continue;
    CHash stored;
    if (!compared->ReadRecord(i, stored)) {
      Log().LogError(kLogToFile, L"Hash file read error for block %lld\r\n", i);
      // Without its digest the block cannot be judged, so it is left in the remote image and the
      // scan goes on.
      continue;
    }
    // A zero digest on an unused block means there is nothing to clear, and this also keeps blocks
    // cleared by an earlier run from being punched again.
    if (!IsZero(stored)) garbage.BitmapSet(i);
  }
  if (garbage.Count() == 0) {
    Log().LogInfo(kLogToFile, L"No garbage blocks found\r\n");
    return 0;
  }
  Log().LogInfo(kLogToFile, L"Found %lld garbage blocks\r\n", garbage.Count());

  BufferManager& pool = files_.pool();
  // One buffer serves all batches. It goes back to the pool after the last send, and no return
  // lies in between, so a failed batch cannot keep it.
  AsyncOverLapped* taken = pool.GetBuffer();
  taken->transmitter = owner_;
  rezeze::PunchMany request;
  request.volumeId = files_.baseNameNarrow();
  // The blocks of every batch that went out: punched, or maybe punched by a call that failed.
  CChunkBitmap sent(garbage.GetSize() / 8, false);
  std::uint32_t limit = kFirstBatchLimit;
  std::uint64_t inBatch = 0;
  int result = 0;
  bool stopped = false;
  garbage.ForEachSet([&](std::int64_t block) {
    // The flag turns the remaining calls into no-ops once a batch failed or a cancel was seen.
    if (stopped || isCancelled_()) {
      stopped = true;
      return;
    }
    ++inBatch;
    const std::int64_t offset = block * kBlockSize + static_cast<std::int64_t>(start);
    // A block that starts where the last range ends extends it. With a start offset of 1048576,
    // blocks 5 and 6 become one range at 1376256 of length 131072, and block 9 opens a new one at
    // 1638400. The batch limit counts blocks, not ranges, so this makes three.
    if (!request.elements.empty() && request.elements.back().offset + request.elements.back().length == offset) {
      request.elements.back().length += kBlockSize;
    } else {
      rezeze::PunchElement element;
      element.offset = offset;
      element.length = kBlockSize;
      request.elements.push_back(element);
    }
    if (inBatch < limit) return;
    // The measured time includes clearing and flushing the digests as well as the remote call.
    const auto began = winsim::SteadyClock::now();
    result = SendBatch(*taken, request, inBatch, sent);
    if (result != 0) {
      stopped = true;
      return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(winsim::SteadyClock::now() - began);
    limit = NextPunchBatchLimit(limit, elapsed.count());
  });
  // Sends what has gathered since the last full batch, also after a cancel. After a failure
  // nothing more is sent.
  if (result == 0) result = SendBatch(*taken, request, inBatch, sent);
  pool.PutBuffer(taken);

  // Every block that went out gets its zero digest in the hash write file too, also after a failed
  // or cancelled batch: the scratch copy is committed over the main hash file, and an old digest
  // there would match the block's old content once the volume uses it again.
  Log().LogInfo(kLogToFile, L"Start clean hash file\r\n");
  CHashFile& writeFile = files_.hashWriteFile();
  bool queued = true;
  sent.ForEachSet([&](std::int64_t block) {
    if (!queued) return;
    bool full = false;
    if (!writeFile.QueueRecord(block, CHash{}, full)) {
      Log().LogError(kLogToFile, L"Hash file write error for block %lld\r\n", block);
      queued = false;
    } else if (full && !FlushHashWriteFile()) {
      // A full queue is flushed at once to make room for the next record; the flush after the loop
      // takes the rest.
      queued = false;
    }
  });
  // A failure here gives 1 even when a punch failed before it, so that punch's own code is not
  // returned.
  if (!queued || !FlushHashWriteFile()) return 1;
  if (result != 0) return result;
  Log().LogInfo(kLogToFile, L"Garbage blocks successfully cleaned\r\n");
  return 0;
}

// The digests are cleared first: if a hole were punched while its old digest stayed, the block
// could later pass as unchanged and never be sent again. The blocks are marked in `sent` before
// the call because a failed call may still have punched some. If clearing fails, nothing is sent
// or marked.
int RemoteGarbageCleaner::SendBatch(AsyncOverLapped& buffer, rezeze::PunchMany& request, std::uint64_t& blocksInBatch,
                                    CChunkBitmap& sent) {
  if (!ZeroBatchDigests(request)) return 1;
  const auto start = static_cast<std::int64_t>(files_.startOffset());
  for (const rezeze::PunchElement& element : request.elements) {
    // Reverses the offset calculation. Taking off the start offset first keeps the division exact
    // even when that offset is not aligned: (1376256 - 1048576) / 65536 is 5, and a length of
    // 131072 marks blocks 5 and 6.
    const std::int64_t first = (element.offset - start) / kBlockSize;
    sent.SetRange(first, first + element.length / kBlockSize);
  }
  return SendPunchBatch(buffer, request, blocksInBatch);
}

int RemoteGarbageCleaner::SendPunchBatch(AsyncOverLapped& buffer, rezeze::PunchMany& request,
                                         std::uint64_t& blocksInBatch) {
  Log().LogVerbose(kLogToFile, L"Perform \"punchMany\" call for %d holes, covered %d blocks\r\n",
                   static_cast<std::int32_t>(request.elements.size()), static_cast<std::int32_t>(blocksInBatch));
  const std::int32_t result = buffer.sendPunchMany(request);
  if (result != 0) {
    Log().LogError(kLogToFile, L"punchMany call error\r\n");
    return result;
  }
  // The request and the block count are reset for the next batch on success alone; after a failure
  // they keep the batch that failed.
  request.elements.clear();
  blocksInBatch = 0;
  return 0;
}

bool RemoteGarbageCleaner::ZeroBatchDigests(const rezeze::PunchMany& request) {
  if (request.elements.empty()) return true;
  // CleanRemoteGarbage has already returned if this pointer is null, so a new caller must make the
  // same test.
  CHashFile& compared = *files_.comparedHashFile();
  const auto start = static_cast<std::int64_t>(files_.startOffset());
  for (const rezeze::PunchElement& element : request.elements) {
    const std::int64_t first = (element.offset - start) / kBlockSize;
    for (std::int64_t block = first; block < first + element.length / kBlockSize; ++block) {
      try {
        files_.ResetBlockHash(compared, block);
      } catch (const std::exception& e) {
        Log().LogError(kLogToFile, L"%S \r\n", std::string(e.what()));
        return false;
      }
    }
  }
  // The lock is held across both halves of the flush, so that another flush under the same lock
  // cannot come between them. The digests above are reset without it.
  std::lock_guard<std::mutex> hold(files_.flushLock());
  if (compared.BeginFlush() && compared.CompleteFlush(nullptr, nullptr)) return true;
  Log().LogError(kLogToFile, L"Hash file flush error\r\n");
  return false;
}

bool RemoteGarbageCleaner::FlushHashWriteFile() {
  CHashFile& writeFile = files_.hashWriteFile();
  // Takes the same lock as the flush of the compared file, so the two cannot overlap.
  std::lock_guard<std::mutex> hold(files_.flushLock());
  if (writeFile.BeginFlush() && writeFile.CompleteFlush(nullptr, nullptr)) return true;
  Log().LogError(kLogToFile, L"Hash file flush error\r\n");
  return false;
}
